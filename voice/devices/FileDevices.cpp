/*
 * Plays WAV files as input devices and records output streams into WAV files, behind the
 * sub-system interface. The Add calls put entries into a device list, and opening one makes a
 * stream object with its own copy of the entry, which the sub-system owns until Shutdown. Starting
 * a stream also starts a ticker thread if none runs and the clock isn't manual; the thread moves
 * 20 ms blocks between the files and the owner's callbacks. Separate locks guard the device list,
 * the opened streams and the running set; where the last two are held together, the opened lock is
 * taken first.
 */
#include "voice/devices/FileDevices.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "Filum/Util/Log.h"
#include "Filum/Util/StateDumper.h"
#include "Filum/Util/Time.h"

namespace OVCL {

using Filum::Util::NOTICE;
using Filum::Util::ScopedLock;
using Filum::Util::WARNING;

namespace {
// These two constants describe the same block and must change together: 50 blocks of 20 ms fill
// one second. Frame counts come from rate / 50, so 48000 Hz gives 960 frames a block.
constexpr uint32_t kBlocksPerSecond = 50;
constexpr int64_t kBlockMs = 20;

// Describes the same sample memory in the engine's terms. No samples are copied, so the result is
// valid only as long as the storage behind b.
cdsp_channel_buffers engineBuffers(const SubSystem::AudioBuffers& b) {
  return {b.channels, b.stride, CDSP_SAMPLE_FLOAT32_RAW, reinterpret_cast<void* const*>(b.samples)};
}
}  // namespace

// The state's number is the index, so the order of the names must follow the State values.
const char* FakeDevice::stateName(int32_t state) {
  static const char* const kNames[] = {"Created", "Opened", "Running", "InError"};
  return state >= 0 && state < 4 ? kNames[state] : "UNKNOWN STATE";
}

// Indexed by error code. A new code needs a text at its place and a higher bound than 7, or it
// prints as UNKNOWN ERROR.
const char* FakeDevice::errorToString(int32_t error) {
  static const char* const kTexts[] = {"NoError",           "InvalidFunction",    "InvalidStateForAction",
                                       "InvalidSampleRate", "InvalidNumChannels", "SysCallFailed",
                                       "FileTooSmall"};
  return error >= 0 && error < 7 ? kTexts[error] : "UNKNOWN ERROR";
}

// The entry is copied. The stream can therefore count down its own repeat value, and it keeps its
// path and name after the listed entry is renamed or removed.
FakeDevice::FakeDevice(const Entry& entry, Filum::Util::LogFrontend* log) : entry_(entry), log_(log) {}

FakeDevice::~FakeDevice() {
  CloseFile();
}

// Only compares and logs. The state stays as it was, so a call made out of order is refused
// without harming a running stream.
bool FakeDevice::CheckState(State expected, const char* action) {
  if (state_ == expected) return true;
  log_->Log("OVCLFILEDEV03", WARNING,
            "Internal error. Invalid state for action, device (%s) in function %s, expected state %s, actual "
            "state %s",
            IdText().c_str(), action, stateName(expected), stateName(state_));
  return false;
}

// Goes through the log callback that Open stored, not through log_. The argument fills the first
// of the record's five slots and the rest are zero.
void FakeDevice::OwnerLog(const char* id, const char* format, uint32_t arg) {
  if (ownerLog_ == nullptr) return;
  SubSystem::LogRecord record = {id, WARNING, format, {arg, 0, 0, 0, 0}};
  ownerLog_(&record, ownerContext_);
}

// Lays out one 20 ms block of interleaved floats. Each channel pointer starts at its own offset
// and the stride is the channel count: at 16000 Hz with 2 channels the block holds 640 floats, and
// channel 1 sits at indexes 1, 3, 5 and so on. The pointers refer into block_, so block_ must not
// be resized without setting them again.
void FakeDevice::Allocate(uint32_t rate, uint32_t channels) {
  rate_ = rate;
  channels_ = channels;
  block_.assign(size_t{channels} * (rate / kBlocksPerSecond), 0.0f);
  channelPtrs_.resize(channels);
  for (uint32_t k = 0; k < channels; ++k) channelPtrs_[k] = block_.data() + k;
  buffers_ = {channels, channels, SubSystem::kFloatFormat, channelPtrs_.data()};
}

// The buffer description is cleared along with the memory, so that it keeps no pointers into freed
// storage.
void FakeDevice::Release() {
  block_.clear();
  block_.shrink_to_fit();
  channelPtrs_.clear();
  buffers_ = {};
}

// May be called repeatedly: fileOpen_ makes sure wav_close runs once for each opened file. Error
// paths, Stop, Close and the destructor all rely on this.
void FakeDevice::CloseFile() {
  if (fileOpen_) wav_close(&file_);
  fileOpen_ = false;
}

// A running stream is stopped first, which brings it to Opened and so into the second branch. If
// that Stop ends in InError, or the stream was never opened, nothing more is done and the result
// is still NoError.
int32_t FakeDevice::Close() {
  if (state_ == Running) Stop();
  if (state_ == Opened) {
    CloseFile();
    Release();
    state_ = Created;
  }
  return NoError;
}

// ---- input ----

int32_t FakeInputDevice::Open(uint32_t rate, uint32_t channels, const SubSystem::StreamCallbacks& cb,
                              const SubSystem::OwnerCallbacks& owner) {
  // Checked before anything is stored, since Tick calls input_data without testing it again.
  if (cb.input_data == nullptr || cb.device_error == nullptr || owner.log == nullptr) {
    log_->Log("OVCLFILEDEV01", WARNING,
              "Internal error. Invalid arguments (%p %p %p) passed when opening File device",
              reinterpret_cast<void*>(cb.input_data), reinterpret_cast<void*>(cb.device_error),
              reinterpret_cast<void*>(owner.log));
    return InvalidFunction;
  }
  if (!CheckState(Created, "Open")) return InvalidStateForAction;
  inputData_ = cb.input_data;
  deviceError_ = cb.device_error;
  context_ = cb.context;
  ownerLog_ = owner.log;
  ownerContext_ = owner.context;
  int result = wav_open_read_file(&file_, entry_.path.c_str(), nullptr);
  if (result < 0) {
    log_->Log("OVCLFILEDEV07", NOTICE, "IO error. Failed to open file %s for reading audio data. Error: %d",
              entry_.path.c_str(), result);
    // CloseFile would skip this file because fileOpen_ isn't set yet, so wav_close is called
    // directly.
    wav_close(&file_);
    state_ = InError;
    return SysCallFailed;
  }
  fileOpen_ = true;
  // The samples are passed on without mixing or resampling, so the requested channels and rate
  // must equal the file's. These refusals close the file but leave the state at Created, unlike
  // the failed open above, which ends in InError.
  if (channels != file_.format.channels) {
    log_->Log("OVCLFILEDEV10", WARNING,
              "Internal error. Invalid number of channels (%u) passed when opening a file device (%s)",
              channels, IdText().c_str());
    CloseFile();
    return InvalidNumChannels;
  }
  if (rate != file_.format.sample_rate) {
    log_->Log("OVCLFILEDEV02", WARNING,
              "Internal error. Invalid sample rate (%u) passed when opening File device (%s)", rate,
              IdText().c_str());
    CloseFile();
    return InvalidSampleRate;
  }
  uint64_t frames = wav_frame_count(&file_);
  // Tick needs at least one whole block to read after a rewind. At 16000 Hz that is 320 frames; a
  // file with 100 frames is refused and logged as 6 ms. The rate is tested for zero first because
  // the message divides by it.
  if (rate == 0 || frames < rate / kBlocksPerSecond) {
    log_->Log("OVCLFILEDEV08", NOTICE,
              "Not enough samples in file %s. Need at least 20ms, but contains only %ums",
              entry_.path.c_str(), rate == 0 ? 0u : static_cast<uint32_t>(frames * 1000 / rate));
    CloseFile();
    return FileTooSmall;
  }
  Allocate(rate, channels);
  framesMoved_ = 0;
  state_ = Opened;
  return NoError;
}

int32_t FakeInputDevice::Start(int64_t nowMs) {
  if (!CheckState(Opened, "Start")) return InvalidStateForAction;
  // The first block is due at once.
  nextTick_ = nowMs;
  // A restart goes on from where the file stood.
  frameZeroMs_ = nowMs - static_cast<int64_t>(framesMoved_ * 1000 / rate_);
  // Clears the end mark of an earlier run. If the repeat count had already reached 0, Tick now
  // delivers silence instead of file data.
  finished_ = false;
  state_ = Running;
  return NoError;
}

// Only the state changes. The file stays open at its position, which lets the next Start continue
// from there.
int32_t FakeInputDevice::Stop() {
  if (!CheckState(Running, "Stop")) return InvalidStateForAction;
  state_ = Opened;
  return NoError;
}

int32_t FakeInputDevice::Close() {
  return FakeDevice::Close();
}

// Delivers at most one block per call and returns NoError when none is due. The ticker calls it
// more often than blocks fall due, so most calls at normal pace end at the time check.
int32_t FakeInputDevice::Tick(int64_t nowMs) {
  if (state_ != Running) {
    OwnerLog("OVCLFILEDEV06", "Internal error. Output FileDevive being ticked while not running");
    return InvalidStateForAction;
  }
  if (finished_ || nowMs < nextTick_) return NoError;
  // Advances from the due time, not from nowMs, so lateness doesn't add up. A stream due at 1000
  // and first ticked at 1047 is next due at 1020, and the following calls catch up one block at a
  // time.
  nextTick_ += kBlockMs;
  const uint32_t frames = rate_ / kBlocksPerSecond;
  // A repeat count of 0 means silence: the stream keeps its pace but the file isn't read.
  if (entry_.repeat == 0) {
    std::fill(block_.begin(), block_.end(), 0.0f);
  } else {
    cdsp_channel_buffers d = engineBuffers(buffers_);
    uint32_t got = 0;
    // With 1000 frames at 16000 Hz, three blocks of 320 are delivered, and the fourth read meets
    // the end with 40 frames left.
    int result = wav_read_frames(&file_, &d, frames, &got);
    if (result == WAV_END_OF_DATA) {
      // The partial last block is dropped: the block comes again from the start.
      if (wav_seek_frame(&file_, 0) != 0) {
        CloseFile();
        state_ = InError;
        return SysCallFailed;
      }
      result = wav_read_frames(&file_, &d, frames, &got);
      // Only a positive count is lowered, so a negative one loops without end. finished_ takes
      // effect from the next call on; the block just read is still delivered.
      if (result == 0 && entry_.repeat > 0 && --entry_.repeat == 0) finished_ = true;
      framesMoved_ = 0;
      // nextTick_ has already moved on, so one block is taken off to get the due time of this
      // block, which now holds frame 0.
      frameZeroMs_ = nextTick_ - kBlockMs;
    }
    framesMoved_ += frames;
    if (result != 0) {
      log_->Log("OVCLFILEDEV09", NOTICE, "IO error. Failed to read in file %s. Error: %d",
                entry_.path.c_str(), result);
      // The file is closed here because Close does nothing for a stream in InError. The error
      // result makes the ticker drop the stream and report it.
      CloseFile();
      state_ = InError;
      return SysCallFailed;
    }
  }
  SubSystem::StreamStatus status = {};
  inputData_(&status, &buffers_, frames, context_);
  return NoError;
}

// ---- output ----

int32_t FakeOutputDevice::Open(uint32_t rate, uint32_t channels, const SubSystem::StreamCallbacks& cb,
                               const SubSystem::OwnerCallbacks& owner) {
  if (cb.output_data == nullptr || cb.device_error == nullptr || owner.log == nullptr) {
    log_->Log("OVCLFILEDEV01", WARNING,
              "Internal error. Invalid arguments (%p %p %p) passed when opening File device",
              reinterpret_cast<void*>(cb.output_data), reinterpret_cast<void*>(cb.device_error),
              reinterpret_cast<void*>(owner.log));
    return InvalidFunction;
  }
  // Output runs at the single rate kRate, the one AddFileOutputDevice lists as supported.
  if (rate != kRate) {
    log_->Log("OVCLFILEDEV02", WARNING,
              "Internal error. Invalid sample rate (%u) passed when opening File device (%s)", rate,
              IdText().c_str());
    return InvalidSampleRate;
  }
  if (!CheckState(Created, "Open")) return InvalidStateForAction;
  if (channels == 0) {
    log_->Log("OVCLFILEDEV10", WARNING,
              "Internal error. Invalid number of channels (%u) passed when opening a file device (%s)",
              channels, IdText().c_str());
    return InvalidNumChannels;
  }
  outputData_ = cb.output_data;
  deviceError_ = cb.device_error;
  context_ = cb.context;
  ownerLog_ = owner.log;
  ownerContext_ = owner.context;
  // Only memory is prepared here. The file isn't opened until Start, so opening a stream and
  // closing it again doesn't touch the file.
  Allocate(rate, channels);
  state_ = Opened;
  return NoError;
}

int32_t FakeOutputDevice::Start(int64_t nowMs) {
  if (!CheckState(Opened, "Start")) return InvalidStateForAction;
  // Each Start opens the file for writing again, as Stop has closed it. Samples are written as
  // 32-bit floats with the rate and channels given to Open.
  int result = wav_open_write_file(&file_, entry_.path.c_str(), WAV_FLAG_FLOAT, rate_, channels_, 0, 32);
  if (result == 0) {
    fileOpen_ = true;
    result = wav_begin_data(&file_);
  }
  if (result != 0) {
    log_->Log("OVCLFILEDEV04", NOTICE, "IO error. Failed to write in file %s. Error: %d", entry_.path.c_str(),
              result);
    // The failure may come from the open or from wav_begin_data. In the first case fileOpen_ is
    // still false and wav_close is needed here; in the second CloseFile does it.
    if (!fileOpen_) wav_close(&file_);
    CloseFile();
    state_ = InError;
    return SysCallFailed;
  }
  nextTick_ = nowMs;
  frameZeroMs_ = nowMs;
  state_ = Running;
  return NoError;
}

int32_t FakeOutputDevice::Stop() {
  if (!CheckState(Running, "Stop")) return InvalidStateForAction;
  state_ = Opened;
  // wav_finish writes the end data and so must run before the file is closed. The file is closed
  // even if that fails, and the stream then ends in InError instead of Opened.
  int result = wav_finish(&file_);
  CloseFile();
  if (result != 0) {
    log_->Log("OVCLFILEDEV05", NOTICE, "IO error. Failed to write end-data in file %s. Error: %d",
              entry_.path.c_str(), result);
    state_ = InError;
    return SysCallFailed;
  }
  return NoError;
}

// Asks the owner for one block and writes it to the file. The due time advances as for input, so a
// late ticker catches up with one block per call.
int32_t FakeOutputDevice::Tick(int64_t nowMs) {
  if (state_ != Running) {
    OwnerLog("OVCLFILEDEV06", "Internal error. Output FileDevive being ticked while not running");
    return InvalidStateForAction;
  }
  if (nowMs < nextTick_) return NoError;
  nextTick_ += kBlockMs;
  // The callback gets a pointer to buffers_ and may change it, so the description is set afresh
  // before each call.
  buffers_ = {channels_, channels_, SubSystem::kFloatFormat, channelPtrs_.data()};
  uint32_t frames = rate_ / kBlocksPerSecond;
  SubSystem::StreamStatus status = {};
  outputData_(&status, &buffers_, &frames, context_);
  // frames goes in as the room available and comes back as the amount filled. It is capped at one
  // block so that a larger answer can't make the write read past block_; a smaller one writes just
  // that many frames.
  frames = std::min(frames, rate_ / kBlocksPerSecond);
  // Built after the callback, so that it reflects what the callback left in buffers_.
  cdsp_channel_buffers d = engineBuffers(buffers_);
  int result = wav_write_frames(&file_, &d, frames);
  if (result != 0) {
    log_->Log("OVCLFILEDEV04", NOTICE, "IO error. Failed to write in file %s. Error: %d", entry_.path.c_str(),
              result);
    CloseFile();
    state_ = InError;
    return SysCallFailed;
  }
  return NoError;
}

// ---- sub-system ----

Fake_SubSystem::Clock Fake_SubSystem::MonotonicClock() {
  // Real time and real sleeping. Passing another Clock to the constructor replaces both, and a
  // manual one also keeps the ticker thread from starting.
  return {[] { return Filum::Util::GetMonotonicMs(); },
          [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

// logger_ points at the null log from the start, so calls that log before Initialize have a valid
// target.
Fake_SubSystem::Fake_SubSystem(Clock clock) : clock_(std::move(clock)), ticker_(&TickerMain) {
  logger_ = &nullLog_;
}

Fake_SubSystem::~Fake_SubSystem() {
  if (state_ != 2) Shutdown();
  // The ticker may have ended on its own (every device failed); it is joined all the same.
  if (ticker_.IsStarted()) {
    ticker_.RequestStop();
    ticker_.Join();
  }
}

int32_t Fake_SubSystem::Initialize(uint8_t identifier, uint32_t option, Filum::Util::LogFrontend* logger,
                                   const OwnerCallbacks* callbacks) {
  // State 0 is new, 1 initialised and 2 shut down. Initialisation works once only: after Shutdown
  // it is refused as well.
  if (state_ != 0) {
    logger_->Log("CLFAKE01", NOTICE, "Subsystem initialised after already being initialised");
    return AlreadyInitialized;
  }
  SubSystem::Initialize(identifier, option, logger != nullptr ? logger : &nullLog_, callbacks);
  state_ = 1;
  return NoError;
}

void Fake_SubSystem::Shutdown() {
  state_ = 2;
  // Works on a copy, because StopDevice takes runningLock_ itself and erases from running_ while
  // this loop goes on.
  std::set<FakeDevice*> running;
  {
    ScopedLock guard(&runningLock_);
    running = running_;
  }
  for (FakeDevice* d : running) StopDevice(d);
  {
    ScopedLock guard(&openedLock_);
    // Handles become invalid here, since clearing the set destroys the stream objects. The streams
    // were stopped above, so the ticker no longer has them in its running set.
    for (auto& d : openedOwned_) d->Close();
    openedOwned_.clear();
  }
  ScopedLock guard(&devicesLock_);
  devices_.clear();
}

int32_t Fake_SubSystem::GetDeviceList(SSDevice* out, uint32_t* count) {
  // The map holds pointers to entries, so the lambda picks out the SSDevice part that the shared
  // copying routine needs.
  ScopedLock guard(&devicesLock_);
  return copyDeviceList(
      devices_, out, count,
      [](const std::unique_ptr<FakeDevice::Entry>& e) -> const SSDevice& { return e->device; });
}

// Copies the description while the lock is held, so the caller's copy stays usable after the
// device is removed. A null id counts as unknown.
int32_t Fake_SubSystem::GetDevice(const OVCL_DeviceId* id, SSDevice& out) {
  ScopedLock guard(&devicesLock_);
  auto it = id != nullptr ? devices_.find(*id) : devices_.end();
  if (it == devices_.end()) return UnknownDevice;
  out = it->second->device;
  return NoError;
}

bool Fake_SubSystem::HasDevice(const OVCL_DeviceId* id) {
  ScopedLock guard(&devicesLock_);
  return id != nullptr && devices_.count(*id) != 0;
}

// Common path for both directions. The stream is built under devicesLock_, which protects the
// entry while it is copied, but its own Open does file work and runs after that lock is released.
// *handle is written only on success.
int32_t Fake_SubSystem::Open(bool input, const OVCL_DeviceId* id, DeviceParams params,
                             const StreamCallbacks* callbacks, DeviceHandle* handle) {
  std::unique_ptr<FakeDevice> device;
  {
    ScopedLock guard(&devicesLock_);
    auto it = id != nullptr ? devices_.find(*id) : devices_.end();
    if (it == devices_.end()) {
      std::string text = id != nullptr ? deviceIdToString(*id) : "(null)";
      if (input) {
        logger_->Log("CLFAKE10", NOTICE, "Unable to open unknown input device %s", text.c_str());
      } else {
        logger_->Log("CLFAKE12", NOTICE, "Unable to open unknown output device %s", text.c_str());
      }
      return UnknownDevice;
    }
    const uint32_t direction = it->second->device.ovcl_device.direction;
    // The id may be listed yet belong to the other direction; that is answered like an unknown
    // device.
    if ((direction & (input ? OVCL_DIRECTION_INPUT : OVCL_DIRECTION_OUTPUT)) == 0) return UnknownDevice;
    if (input) {
      device = std::make_unique<FakeInputDevice>(*it->second, logger_);
    } else {
      device = std::make_unique<FakeOutputDevice>(*it->second, logger_);
    }
  }
  // Missing callbacks become an empty set, which the stream's Open refuses as InvalidFunction; the
  // caller then sees DeviceFailed.
  StreamCallbacks none = {};
  const StreamCallbacks& cb = callbacks != nullptr ? *callbacks : none;
  int32_t result = input ? static_cast<FakeInputDevice*>(device.get())
                               ->Open(params.sample_rate, params.channels, cb, callbacks_)
                         : static_cast<FakeOutputDevice*>(device.get())
                               ->Open(params.sample_rate, params.channels, cb, callbacks_);
  if (result != FakeDevice::NoError) {
    logger_->Log(
        input ? "CLFAKE11" : "CLFAKE13", NOTICE,
        input ? "Failed to open input device %s. Error: %s" : "Failed to open output device %s. Error: %s",
        device->IdText().c_str(), FakeDevice::errorToString(result));
    return DeviceFailed;
  }
  ScopedLock guard(&openedLock_);
  *handle = device.get();
  // The handle is the raw pointer, taken before the move empties device. From here on the set owns
  // the stream.
  openedOwned_.insert(std::move(device));
  return NoError;
}

int32_t Fake_SubSystem::OpenInputDevice(const OVCL_DeviceId* id, DeviceParams params,
                                        const StreamCallbacks* callbacks, DeviceHandle* handle) {
  return Open(true, id, params, callbacks, handle);
}

int32_t Fake_SubSystem::OpenOutputDevice(const OVCL_DeviceId* id, DeviceParams params,
                                         const StreamCallbacks* callbacks, DeviceHandle* handle) {
  return Open(false, id, params, callbacks, handle);
}

// The caller must hold openedLock_. The handle is only compared and not dereferenced, so a pointer
// that is no opened stream simply gives null.
FakeDevice* Fake_SubSystem::FindOpened(DeviceHandle handle) {
  for (const auto& d : openedOwned_) {
    if (d.get() == handle) return d.get();
  }
  return nullptr;
}

// Starting a running stream again is accepted as NoError. A closed stream is back in Created, so
// its Start is refused and the caller gets DeviceFailed.
int32_t Fake_SubSystem::StartDevice(DeviceHandle handle) {
  ScopedLock opened(&openedLock_);
  FakeDevice* d = handle != nullptr ? FindOpened(handle) : nullptr;
  if (d == nullptr) {
    logger_->Log("CLFAKE14", NOTICE, "Unable to start unknown device %p", handle);
    return UnknownDevice;
  }
  if (d->GetState() == FakeDevice::Running) {
    logger_->Log("CLFAKE16", NOTICE, "Device %s already running", d->IdText().c_str());
    return NoError;
  }
  // Start comes before the insertion into running_, so the ticker meets the stream only once its
  // file and due time are ready.
  int32_t result = d->Start(clock_.nowMs());
  if (result != FakeDevice::NoError) {
    logger_->Log("CLFAKE15", NOTICE, "Failed to start device %s. Error: %s", d->IdText().c_str(),
                 FakeDevice::errorToString(result));
    return DeviceFailed;
  }
  ScopedLock running(&runningLock_);
  if (!running_.insert(d).second) {
    logger_->Log("CLFAKE17", WARNING, "Internal error. Device %s already in running_devices",
                 d->IdText().c_str());
  }
  // A ticker that ended by itself (its devices all failed) is joined before it starts again.
  if (ticker_.IsStarted() && tickerEnded_) ticker_.Join();
  // A manual clock gets no thread, so the steps must then be driven from elsewhere. The flag is
  // cleared before the thread starts, as the new thread may set it itself.
  if (!ticker_.IsStarted() && !clock_.manual) {
    tickerEnded_ = false;
    if (!ticker_.Start(this)) {
      logger_->Log("CLFAKE02", WARNING, "Failed to start real-time audio thread");
      return ThreadStartError;
    }
  }
  return NoError;
}

// Takes the stream out of running_ first and stops it afterwards. The ticker holds runningLock_
// during its ticks, so the erase waits for a tick in progress, and no later tick can use the file
// that Stop is closing.
int32_t Fake_SubSystem::StopDevice(DeviceHandle handle) {
  ScopedLock opened(&openedLock_);
  FakeDevice* d = handle != nullptr ? FindOpened(handle) : nullptr;
  if (d == nullptr) {
    logger_->Log("CLFAKE18", NOTICE, "Unable to stop unknown device %p", handle);
    return UnknownDevice;
  }
  {
    ScopedLock running(&runningLock_);
    if (running_.erase(d) == 0) {
      logger_->Log("CLFAKE21", WARNING, "Internal error. Device %s not in running_devices",
                   d->IdText().c_str());
    }
    if (running_.empty() && ticker_.IsStarted()) {
      // The ticker takes runningLock_ in every round, so joining it with the lock held would
      // deadlock.
      running.Unlock();
      ticker_.RequestStop();
      ticker_.Join();
    }
  }
  // Reached also by a stream that failed while running: the ticker has already dropped it and its
  // file is closed, so there is nothing to stop.
  if (d->GetState() != FakeDevice::Running) {
    logger_->Log("CLFAKE20", NOTICE, "Device %s already stoped", d->IdText().c_str());
    return NoError;
  }
  int32_t result = d->Stop();
  if (result != FakeDevice::NoError) {
    logger_->Log("CLFAKE19", WARNING, "Failed to stop device %s. Error: %s", d->IdText().c_str(),
                 FakeDevice::errorToString(result));
    return DeviceFailed;
  }
  return NoError;
}

// Stops the stream first if it is running, and gives up if that fails. The object stays in
// openedOwned_ after closing, so the handle is still found until Shutdown.
int32_t Fake_SubSystem::CloseDevice(DeviceHandle handle) {
  ScopedLock opened(&openedLock_);
  FakeDevice* d = handle != nullptr ? FindOpened(handle) : nullptr;
  if (d == nullptr) {
    logger_->Log("CLFAKE22", NOTICE, "Unable to close unknown device %p", handle);
    return UnknownDevice;
  }
  if (d->GetState() == FakeDevice::Running) {
    int32_t result = StopDevice(handle);
    if (result != NoError) return result;
  }
  int32_t result = d->Close();
  if (result != FakeDevice::NoError) {
    logger_->Log("CLFAKE23", NOTICE, "Failed to close device %s. Error: %s", d->IdText().c_str(),
                 FakeDevice::errorToString(result));
    return DeviceFailed;
  }
  return NoError;
}

// Fills bytes 0 to 23: the value 1, five letters, then 18 digits. letters must hold at least five
// characters. A label of 42 becomes 000000000000000042; the precision pads with zeros, so 18
// digits are there to copy. No terminator is copied.
OVCL_DeviceId Fake_SubSystem::NewId(const char* letters) {
  OVCL_DeviceId id = {};
  id.bytes[0] = 1;
  std::memcpy(id.bytes + 1, letters, 5);
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.18" PRIu64, labeller_.GetLabel());
  std::memcpy(id.bytes + 6, digits, 18);
  return id;
}

namespace {
// Fills what both directions share. The callers still have to set the sample rates, and the input
// caller the repeat count.
FakeDevice::Entry fileEntry(const OVCL_DeviceId& id, const std::string& name, const std::string& path,
                            bool input) {
  FakeDevice::Entry e;
  e.path = path;
  OVCL_DeviceInfo& d = e.device.ovcl_device;
  d.id = id;
  setDeviceName(d, name);
  d.type = OVCL_DEVICE_TYPE_FILE;
  d.physical_type = OVCL_DEVICE_PHYSICAL_TYPE_UNKNOWN;
  d.direction = input ? OVCL_DIRECTION_INPUT : OVCL_DIRECTION_OUTPUT;
  d.supported_formats = input ? 0 : (OVCL_OUTPUT_FORMAT_MONO | OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE);
  return e;
}
}  // namespace

// Opens the file once to learn its format and length, then lists it. The checks run before
// devicesLock_ is taken, so slow file access doesn't hold up other users of the list.
int32_t Fake_SubSystem::AddFileInputDevice(OVCL_DeviceId* id, const std::string& name,
                                           const std::string& path, int32_t repeat) {
  auto entry = std::make_unique<FakeDevice::Entry>(fileEntry(NewId("FAKEI"), name, path, true));
  entry->repeat = repeat;
  wav_file file = {};
  int result = wav_open_read_file(&file, path.c_str(), nullptr);
  if (result < 0) {
    logger_->Log("CLFAKE24", NOTICE, "Failed to open file %s. Error: %d", path.c_str(), result);
    wav_close(&file);
    return IOError;
  }
  const uint32_t rate = file.format.sample_rate;
  // The file's own rate is the only one offered, matching the check in FakeInputDevice::Open.
  entry->device.supported_sample_rates = {rate};
  const bool mono = file.format.channels == 1;
  const uint64_t frames = wav_frame_count(&file);
  wav_close(&file);
  if (!mono) {
    logger_->Log("CLFAKE25", NOTICE,
                 "Failed to create file input device %s because it has more than 1 channel", path.c_str());
    return DeviceFailed;
  }
  // A rate below 50 would make a block of zero frames, which the length test alone would let
  // through.
  if (rate < kBlocksPerSecond || frames < rate / kBlocksPerSecond) {
    logger_->Log("CLFAKE26", NOTICE,
                 "Failed to create file input device %s because it has contains less than 20ms of audio",
                 path.c_str());
    return DeviceFailed;
  }
  ScopedLock guard(&devicesLock_);
  const OVCL_DeviceId newId = entry->device.ovcl_device.id;
  if (devices_.count(newId) != 0) {
    logger_->Log("CLFAKE27", WARNING,
                 "Internal error. Failed to create file input device %s because of duplicate GUID",
                 path.c_str());
    return DeviceFailed;
  }
  // A path can be listed only once. Adding the same input again updates the listed name and repeat
  // count and returns the old id without a report; streams already opened keep their own copies.
  for (auto& [existingId, existing] : devices_) {
    if (existing->path != path) continue;
    if (existing->device.ovcl_device.direction == OVCL_DIRECTION_INPUT) {
      logger_->Log("CLFAKE28", NOTICE, "Input file device %s already exists", path.c_str());
      existing->repeat = repeat;
      setDeviceName(existing->device.ovcl_device, name);
      *id = existingId;
      return NoError;
    }
    logger_->Log(
        "CLFAKE29", NOTICE,
        "Failed to create file input device %s because the file is already used by a created OUTPUT file "
        "device",
        path.c_str());
    return InsufficientResources;
  }
  devices_.emplace(newId, std::move(entry));
  *id = newId;
  // The owner may ask for the list while it handles the report.
  guard.Unlock();
  ReportDeviceChange(OVCL_DEVICE_CHANGE_ADDED, newId, OVCL_DIRECTION_INPUT);
  return NoError;
}

// The path is looked up before the trial open, so a file already used by a listed device isn't
// opened for writing here.
int32_t Fake_SubSystem::AddFileOutputDevice(OVCL_DeviceId* id, const std::string& name,
                                            const std::string& path) {
  ScopedLock guard(&devicesLock_);
  for (auto& [existingId, existing] : devices_) {
    if (existing->path != path) continue;
    if (existing->device.ovcl_device.direction == OVCL_DIRECTION_OUTPUT) {
      logger_->Log("CLFAKE30", NOTICE, "Output device %s already exist", path.c_str());
      setDeviceName(existing->device.ovcl_device, name);
      *id = existingId;
      return NoError;
    }
    logger_->Log(
        "CLFAKE31", NOTICE,
        "Failed to create file output device %s because the file is already used by a created INPUT file "
        "device",
        path.c_str());
    return InsufficientResources;
  }
  wav_file file = {};
  // A trial open, to find out now whether the path can be written. Its 16000 Hz mono format isn't
  // kept, as Start opens the file again with the stream's own format.
  int result = wav_open_write_file(&file, path.c_str(), WAV_FLAG_FLOAT, 16000, 1, 0, 32);
  wav_close(&file);
  if (result != 0) {
    logger_->Log("CLFAKE33", NOTICE, "Failed to open file %s. Error: %d", path.c_str(), result);
    return IOError;
  }
  auto entry = std::make_unique<FakeDevice::Entry>(fileEntry(NewId("FAKEO"), name, path, false));
  entry->device.supported_sample_rates = {FakeOutputDevice::kRate};
  const OVCL_DeviceId newId = entry->device.ovcl_device.id;
  if (devices_.count(newId) != 0) {
    logger_->Log("CLFAKE32", WARNING,
                 "Internal error. Failed to create file output device %s because of duplicate GUID",
                 path.c_str());
    return DeviceFailed;
  }
  devices_.emplace(newId, std::move(entry));
  *id = newId;
  guard.Unlock();
  ReportDeviceChange(OVCL_DEVICE_CHANGE_ADDED, newId, OVCL_DIRECTION_OUTPUT);
  return NoError;
}

// Removes only the list entry. Opened streams go on with their copy until they are stopped or
// closed.
int32_t Fake_SubSystem::RemoveDevice(const OVCL_DeviceId* id) {
  ScopedLock guard(&devicesLock_);
  auto it = id != nullptr ? devices_.find(*id) : devices_.end();
  if (it == devices_.end()) {
    logger_->Log("CLFAKE34", NOTICE, "Unable to destroy unknown device %s",
                 id != nullptr ? deviceIdToString(*id).c_str() : "(null)");
    return UnknownDevice;
  }
  // Direction and id are copied out because the report is sent after the entry has been erased.
  const int32_t direction = static_cast<int32_t>(it->second->device.ovcl_device.direction);
  const OVCL_DeviceId removed = *id;
  devices_.erase(it);
  // The owner closes the removed device's streams while it handles the report.
  guard.Unlock();
  ReportDeviceChange(OVCL_DEVICE_CHANGE_REMOVED, removed, direction);
  return NoError;
}

// Takes the two locks one after the other, not nested, so the sections may show slightly different
// moments.
std::string Fake_SubSystem::StateText() {
  std::ostringstream out;
  auto rates = [&out](const SSDevice& d) {
    out << "\tsupported sample rates: ";
    for (uint32_t r : d.supported_sample_rates) out << r << ' ';
    out << "\n\tsupported format: " << d.ovcl_device.supported_formats << "\n";
  };
  out << "Available devices:\n";
  {
    ScopedLock guard(&devicesLock_);
    if (devices_.empty()) out << "\tNo devices found\n";
    for (const auto& [id, e] : devices_) {
      out << "\tDevice name: " << e->device.ovcl_device.name << "\n\tDirection"
          << e->device.ovcl_device.direction << "\n\tFile name: " << e->path << "\n";
      rates(e->device);
      out << "\n";
    }
  }
  out << "Opened devices:\n";
  ScopedLock guard(&openedLock_);
  if (openedOwned_.empty()) out << "\tNo devices found\n";
  for (const auto& d : openedOwned_) {
    const FakeDevice::Entry& e = d->GetEntry();
    out << "\tDevice Name: " << e.device.ovcl_device.name << "\n\tFile name: " << e.path << "\n";
    rates(e.device);
    out << "\tIsRunning: " << (d->GetState() == FakeDevice::Running ? "True" : "False")
        << "\n\t\tIsInError: " << (d->GetState() == FakeDevice::InError ? "True" : "False") << "\n";
    // A negative value is treated as no known time and left out.
    if (d->FrameZeroMs() >= 0) out << "\tFrame 0 due at: " << d->FrameZeroMs() << " ms monotonic\n";
    out << "\n";
  }
  return out.str();
}

void Fake_SubSystem::StateDump(const std::string& description, Filum::Util::StateDumper* dumper) {
  if (dumper == nullptr) return;
  Filum::Util::StateDumpFile* file = dumper->Open(Filum::Util::StateDumpFile::kText, "file_audio.txt", description);
  if (file == nullptr) return;
  *file->stream << StateText();
  dumper->Close(file);
}

// Ticker messages go to the owner's log callback and are dropped if there is none.
void Fake_SubSystem::TickerLog(const char* id, const char* format, uint32_t arg) {
  if (callbacks_.log == nullptr) return;
  LogRecord record = {id, WARNING, format, {arg, 0, 0, 0, 0}};
  callbacks_.log(&record, callbacks_.context);
}

// One round of the ticker: wait for the deadline, set the next one, tick the running streams, then
// report failures. With a period of 5, a deadline of 100 and the clock at 97, it sleeps 3 ms and
// sets the next deadline to 105.
void Fake_SubSystem::TickerStep() {
  int64_t now = clock_.nowMs();
  const int64_t wait = nextDeadline_ - now;
  if (wait > 2 * period_.load()) {
    TickerLog("CLFAKE03", "Clock skew detected in FakeDevice ticker thread");
  } else if (wait > 0) {
    clock_.sleepMs(wait);
    now = clock_.nowMs();
  }
  // Within one second the deadline moves by a fixed period, so a round that is 30 ms late is
  // followed by rounds without sleep until the time is made up. Beyond that the schedule restarts
  // from the present.
  const int64_t late = now - nextDeadline_;
  if (late < -1000 || late > 1000) {
    TickerLog("CLFAKE04", "Clock skip detected in FakeDevice ticker thread");
    nextDeadline_ = now;
  } else {
    nextDeadline_ += period_;
  }
  std::vector<FakeDevice*> failed;
  {
    ScopedLock guard(&runningLock_);
    // Streams to drop are collected first, because erasing from the set inside the loop would
    // invalidate its iterator. The owner's data callbacks run in this loop with runningLock_ held.
    std::vector<FakeDevice*> drop;
    for (FakeDevice* d : running_) {
      if (d->GetState() != FakeDevice::Running) continue;
      const int32_t result = d->Tick(now);
      if (result == 0) continue;
      drop.push_back(d);
      const uint32_t arg = static_cast<uint32_t>(result);
      if (d->GetState() != FakeDevice::Running) {
        TickerLog("CLFAKE06", "Internal error. Device failed to tick and is not running. Error: %d", arg);
      } else if (result == FakeDevice::InvalidStateForAction) {
        TickerLog("CLFAKE07", "Internal error. Device failed to tick: invalid state for ticking: %d", arg);
      } else {
        TickerLog("CLFAKE05", "Device failed to tick. Error: %d", arg);
      }
      // Only streams in InError are reported to the owner; others that fail a tick are just
      // dropped from the set.
      if (d->GetState() == FakeDevice::InError) failed.push_back(d);
    }
    for (FakeDevice* d : drop) running_.erase(d);
  }
  // Done after runningLock_ is released, so the report doesn't run with the running set locked.
  for (FakeDevice* d : failed) d->ReportError();
}

void Fake_SubSystem::TickerMain(Filum::Util::Thread* thread) {
  auto* self = static_cast<Fake_SubSystem*>(thread->Argument());
  // Time-critical here is the lowest nice value the process may take.
  if (!thread->SetPriority(Filum::Util::kPriorityTimeCritical)) {
    self->logger_->Log("CLFAKE08", NOTICE, "Failed to set ticker thread priority to TIME_CRITICAL: Error: %s",
                       std::strerror(errno));
  }
  // No timer resolution to ask for here: the period sits at the low end of what is allowed.
  self->period_ = 5;
  // Set here so that time passed before this thread began doesn't count as lateness.
  self->nextDeadline_ = self->clock_.nowMs();
  while (!thread->StopRequested()) {
    self->TickerStep();
    ScopedLock guard(&self->runningLock_);
    // Every device failed: nothing is left to tick, so the thread ends (StartDevice joins it).
    if (self->running_.empty()) {
      // Set under runningLock_, which StartDevice also holds when it reads the flag. A stream
      // added before this check keeps the thread alive; one added after it finds the flag set,
      // joins this thread and starts a new one.
      self->tickerEnded_ = true;
      return;
    }
  }
}

}  // namespace OVCL
