/*
 * Joins one audio endpoint, or an input and output pair, to the signal engine: the sub-system's
 * stream callbacks carry samples to and from the engine's lanes. Opening picks a sample rate and
 * gets a stream handle, starting opens the lanes and runs the stream, and stopping lets the lanes
 * drain before both are shut down. Opening, starting and stopping hold the manager's lock, while
 * the stream callbacks do not take it themselves. The object is reference counted, and the release
 * that reaches zero stops, closes and deletes it.
 */
#include "voice/devices/DMDevice.h"

#include <sstream>

#include "voice/client/OVCL_Text.h"
#include "voice/devices/DMTasks.h"
#include "voice/devices/DeviceManager.h"
#include "voice/devices/DeviceRecords.h"
#include "voice/devices/DeviceSettings.h"
#include "voice/engine/codec_table.h"
#include "voice/engine/device_db.h"
#include "voice/engine/engine.h"

namespace OVCL {

using Filum::Util::DEBUG;
using Filum::Util::NOTICE;
using Filum::Util::WARNING;

namespace {

// Counted across every manager of the process: each holds only its own lock.
std::atomic<uint32_t> g_instances{0};

// Two lowercase digits per byte, high half first: 0x3f becomes "3f".
std::string idHex(const OVCL_DeviceId& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Copies no samples: the engine works on the sub-system's own buffers. The format is cast by
// value, so both enumerations must number their formats alike.
cdsp_channel_buffers toEngine(const SubSystem::AudioBuffers* b) {
  return cdsp_channel_buffers{b->channels, b->stride, static_cast<cdsp_sample_format>(b->format),
                              reinterpret_cast<void* const*>(b->samples)};
}

// The debug line of a lane that would not open: the lane's rate and format, and the settings
// it was opened with when there were any.
void logLaneOpenFailure(Filum::Util::LogFrontend* log, const char* call, int result, uint32_t rate, uint32_t format,
                        const cdsp_device_info* s) {
  if (s == nullptr) {
    log->Log("", DEBUG, "%s failed - %d : sample_rate:%u, format:%u", call, result, rate, format);
    return;
  }
  // A null string must not reach %s, so it is logged as empty text.
  auto text = [](const char* t) { return t != nullptr ? t : ""; };
  log->Log("", DEBUG,
           "%s failed - %d : sample_rate:%u, format:%u, device.name:%s, device.iface:%u, device.vid:%i, "
           "device.pid:%i, device.os_name:%s, device.os_version:%s, device.host_api:%u, device.mode:%u, "
           "device.type:%u, device.processing:%u, channels:%u, sample_rate:%u, block_size:%u, latency_ms:%f, "
           "switches:%u",
           call, result, rate, format, text(s->name), s->interface, s->vid, s->pid, text(s->os_name),
           text(s->os_version), s->host_api, s->mode, s->type, s->processing, s->channels, s->sample_rate,
           s->block_size, static_cast<double>(s->latency_ms), s->switches);
}

}  // namespace

// Removes pairs that lack a rate for a side in use or name a rate the engine does not support. A 0
// on an unused side is fine: for an input-only device {48000, 0} can stay while {0, 48000} goes.
void filterRatePairs(std::set<RatePair>& pairs, bool input, bool output) {
  for (auto it = pairs.begin(); it != pairs.end();) {
    bool drop = (input && it->first == 0) || (output && it->second == 0) ||
                (it->first != 0 && !cdsp_is_supported_device_rate(it->first)) ||
                (it->second != 0 && !cdsp_is_supported_device_rate(it->second));
    // erase returns the following element, so the walk goes on without touching the removed one.
    it = drop ? pairs.erase(it) : std::next(it);
  }
}

// Tries the preferred pair, then 32000 on both sides, then the last pair in set order with neither
// side above 48000. Sets order by the input rate first, so {48000, 16000} is taken before {44100,
// 48000}. The result {0, 0} means that no candidate is left.
RatePair chooseRatePair(const std::set<RatePair>& pairs, RatePair preferred) {
  if (pairs.empty()) return {0, 0};
  if (pairs.count(preferred)) return preferred;
  if (pairs.count({32000, 32000})) return {32000, 32000};
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first <= 48000 && it->second <= 48000) return *it;
  }
  // Reached when every pair has a side above 48000. {96000, 48000} alone is chosen, but {96000,
  // 48000} with {48000, 96000} gives the maxima {96000, 96000}, which is no candidate, so the
  // answer is {0, 0}.
  uint32_t in = 0, out = 0;
  for (const auto& p : pairs) in = std::max(in, p.first), out = std::max(out, p.second);
  // Only candidates are tried: a fallback the sub-system never offered would be retried for ever.
  return pairs.count({in, out}) ? RatePair{in, out} : RatePair{0, 0};
}

// At least one of the two ids must be given, because the output id is dereferenced when the input
// is null. With both present, the input's id decides the sub-system, and that one sub-system
// serves both sides.
DMDevice::DMDevice(DeviceManager* m, const OVCL_DeviceId* input, int32_t inputValue, const OVCL_DeviceId* output,
                   int32_t outputFormat)
    : manager(m),
      subsystem(m->SubSystemOf(input != nullptr ? *input : *output)),
      engine(m->GetEngine()),
      instance(g_instances++),
      hasInput_(input != nullptr),
      hasOutput_(output != nullptr) {
  if (input != nullptr) input_.id = *input, input_.format = inputValue;
  if (output != nullptr) output_.id = *output, output_.format = outputFormat;
}

DMDevice::~DMDevice() = default;

// A pair on one and the same device gives the id once; two different devices give "input:output".
std::string DMDevice::GetIdText() const {
  if (hasInput_ && hasOutput_) {
    return input_.id == output_.id ? idHex(input_.id) : idHex(input_.id) + ":" + idHex(output_.id);
  }
  return idHex(hasInput_ ? input_.id : output_.id);
}

std::string DMDevice::GetDescription() const { return std::to_string(instance) + ":" + GetIdText(); }

// A missing side counts as no device, so this is false as soon as one present side names a real
// device.
bool DMDevice::IsNoDevice() const {
  return (!hasInput_ || DeviceId::isNoDevice(input_.id)) && (!hasOutput_ || DeviceId::isNoDevice(output_.id));
}

bool DMDevice::UsesDevice(const OVCL_DeviceId& id) const {
  return (hasInput_ && input_.id == id) || (hasOutput_ && output_.id == id);
}

// Tells whether this object can serve a request. The sides asked for must be the sides it has: a
// device with both needs both to match, and a one-sided device refuses a request that names the
// other side or gives a value for it.
bool DMDevice::Matches(const OVCL_DeviceId* input, int32_t inputValue, const OVCL_DeviceId* output,
                       int32_t outputFormat) {
  auto same = [&](const OVCL_DeviceId& asked, const OVCL_DeviceId& mine, bool in) {
    // A follower id stands for a device the manager looks up, so it also matches when it currently
    // resolves to the id held here.
    return asked == mine || (DeviceId::isFollower(asked) && manager->ResolveFollower(asked, in) == mine);
  };
  auto inputMatch = [&]() { return input != nullptr && same(*input, input_.id, true); };
  auto outputMatch = [&]() {
    if (output == nullptr) return false;
    // The requested format is first reduced to what the device supports, as Open does, and then
    // compared. A device that Open forced to mono is exempt, otherwise a repeated stereo request
    // would not find it.
    if (static_cast<int32_t>(chooseOutputFormat(output_.entry.ovcl_device.supported_formats, outputFormat)) !=
            output_.format &&
        !output_.forced_mono)
      return false;
    return same(*output, output_.id, false);
  };
  if (hasInput_ && hasOutput_) return inputMatch() && outputMatch();
  if (hasInput_) return output == nullptr && outputFormat == 0 && inputMatch();
  (void)inputValue;
  return input == nullptr && inputValue == 0 && outputMatch();
}

void DMDevice::AddRef() {
  int32_t n = ++ref_count;
  manager->Log()->Log("", DEBUG, "Device (%s) incrementing ref count to %d", GetDescription().c_str(), n);
}

// The last release deletes the object, so the caller must not use it afterwards. skipWait goes
// through to Close and leaves out the draining of the lanes.
void DMDevice::Release(bool skipWait) {
  int32_t n = --ref_count;
  manager->Log()->Log("", DEBUG, "Device (%s) decrementing ref count to %d", GetDescription().c_str(), n);
  if (n == 0) {
    Stop(skipWait);
    Destroy();
  }
}

// Prepares one side for Open: finds its device entry, loads its settings and merges its rates into
// the candidates. On success the caller owns the settings, which may be null. The only failure
// comes before they are loaded, so a failed call leaves nothing to free.
bool DMDevice::OpenPart(Part& part, bool input, std::set<RatePair>& pairs, RatePair& preferred, void*& settings) {
  if (DeviceId::isFollower(part.id) && !subsystem->ManagesDefaultDevices()) {
    part.id = manager->ResolveFollower(part.id, input);
  }
  if (!manager->FindDevice(part.id, part.entry)) return false;
  std::set<RatePair> own;
  for (const auto& p : part.entry.rate_pairs) own.insert(p);
  // Plain rates become pairs with 0 on the other side: 48000 is {48000, 0} for an input and {0,
  // 48000} for an output.
  for (uint32_t r : part.entry.supported_sample_rates) own.insert(input ? RatePair{r, 0} : RatePair{0, r});
  RatePair pref{0, 0};
  if (!part.entry.supported_sample_rates.empty()) {
    uint32_t r = part.entry.supported_sample_rates.front();
    pref = input ? RatePair{r, 0} : RatePair{0, r};
  } else if (!part.entry.rate_pairs.empty()) {
    pref = part.entry.rate_pairs.front();
  }
  uint32_t dbRate = 0;
  if (input) {
    cdsp_device_key key = DeviceSettingsOf::logInputDeviceInfo(manager->Log(), subsystem, part.entry);
    auto* s = DeviceSettingsOf::applyInputOverrides(manager->Log(), key, manager->SwitchOverrides(), manager->DatabasePayload());
    if (s != nullptr) dbRate = s->sample_rate;
    settings = s;
  } else {
    cdsp_device_key key = DeviceSettingsOf::logOutputDeviceInfo(manager->Log(), subsystem, part.entry);
    auto* s = DeviceSettingsOf::applyOutputOverrides(manager->Log(), key, manager->SwitchOverrides() + 12,
                                             manager->DatabasePayload());
    if (s != nullptr) dbRate = s->sample_rate;
    settings = s;
  }
  // A rate from the settings replaces the device's first listed rate as the preferred one.
  if (dbRate != 0) (input ? pref.first : pref.second) = dbRate;
  // This also keeps the set from being empty. A device that lists no rate at all adds {0, 0},
  // which filterRatePairs removes later.
  own.insert(pref);
  if (pairs.empty()) {
    pairs = own;
    preferred = pref;
  } else {
    // A dual device: every combination of the two sides.
    std::set<RatePair> both;
    for (const auto& a : pairs)
      for (const auto& b : own) both.insert({a.first, b.second});
    // Inputs {16000, 0} and {48000, 0} with output {0, 48000} give {16000, 48000} and {48000,
    // 48000}.
    pairs = both;
    // The input's half stays: {48000, 0} followed by {0, 44100} prefers {48000, 44100}.
    preferred.second = pref.second;
  }
  return true;
}

// Settles the ids, formats and candidate rates, then asks the sub-system for a stream, one rate
// after another. No lane is opened here; Start does that with the rates and formats stored now.
bool DMDevice::Open() {
  std::lock_guard<ManagerLock> guard(manager->Mutex());
  auto* log = manager->Log();
  // Followers are resolved before the no-device checks, since a follower may turn out to stand for
  // no device. A sub-system that manages default devices itself gets the follower id unchanged.
  if (hasInput_ && DeviceId::isFollower(input_.id) && !subsystem->ManagesDefaultDevices())
    input_.id = manager->ResolveFollower(input_.id, true);
  if (hasOutput_ && DeviceId::isFollower(output_.id) && !subsystem->ManagesDefaultDevices())
    output_.id = manager->ResolveFollower(output_.id, false);
  bool inNone = hasInput_ && DeviceId::isNoDevice(input_.id);
  bool outNone = hasOutput_ && DeviceId::isNoDevice(output_.id);
  if (IsNoDevice()) {
    if (hasInput_) input_.entry = makeNoDeviceEntry();
    if (hasOutput_) output_.entry = makeNoDeviceEntry();
    // Such a device counts as open but has no handle and is not entered in the manager's list.
    // Start then succeeds without lanes or a stream.
    opened = true;
    return true;
  }
  // A real device paired with no device on the other side is refused.
  if (inNone || outNone) return false;

  std::set<RatePair> pairs;
  RatePair preferred{0, 0};
  void* inSettings = nullptr;
  void* outSettings = nullptr;
  auto freeSettings = [&] {
    auto* i = static_cast<cdsp_input_device_info*>(inSettings);
    auto* o = static_cast<cdsp_output_device_info*>(outSettings);
    if (i != nullptr) cdsp_free_input_device_info(&i);
    if (o != nullptr) cdsp_free_output_device_info(&o);
  };
  if (hasInput_ && !OpenPart(input_, true, pairs, preferred, inSettings)) return false;
  // The input's settings are already loaded at this point, so they have to be freed on this path.
  if (hasOutput_ && !OpenPart(output_, false, pairs, preferred, outSettings)) {
    freeSettings();
    return false;
  }
  filterRatePairs(pairs, hasInput_, hasOutput_);
  if (pairs.empty()) {
    log->Log("OVCLDMDEV05", WARNING, "Failed to open device because there were no valid sample rates detected");
    freeSettings();
    return false;
  }
  if (hasInput_) input_.stream_params = DeviceSettingsOf::checkEngineModes(log, static_cast<cdsp_input_device_info*>(inSettings));
  if (hasOutput_) {
    // The format is narrowed to a supported one before the stream parameters are worked out from
    // it.
    output_.format = static_cast<int32_t>(chooseOutputFormat(output_.entry.ovcl_device.supported_formats, output_.format));
    output_.stream_params = DeviceSettingsOf::checkFormatAndModes(
        log, static_cast<cdsp_output_device_info*>(outSettings), static_cast<uint32_t>(output_.format));
  }
  freeSettings();
  bool dual = hasInput_ && hasOutput_;
  if (dual ? !subsystem->SupportsDualDevices() : !subsystem->SupportsSingleDirectionDevices()) return false;

  // A direction that is not in use gets no callback. This object is the context that each callback
  // casts back, so it must outlive the stream.
  SubSystem::StreamCallbacks callbacks{hasInput_ ? &processInput : nullptr, hasOutput_ ? &pullOutput : nullptr,
                                       hasOutput_ ? &pushEcho : nullptr, &OnSubSystemError, &OnForcedDeviceChange,
                                       this};
  const auto& outEntry = output_.entry.ovcl_device;
  bool bluetoothOut = !dual && hasOutput_ && outEntry.direction == 2 &&
                      outEntry.physical_type == OVCL_DEVICE_PHYSICAL_TYPE_BLUETOOTH;
  // Each failed pair is erased, so the loop ends at the latest when the candidates run out.
  // Example: if the preferred {48000, 0} fails and {44100, 0} is the only other pair, that one is
  // tried next, and then {0, 0} ends the search.
  for (;;) {
    RatePair pair = chooseRatePair(pairs, preferred);
    if (pair == RatePair{0, 0}) {
      log->Log("OVCLDMDEV15", WARNING, "Failed to open any device (%s) at any sample rate", GetDescription().c_str());
      return false;
    }
    int32_t result;
    if (dual) {
      input_.stream_params.sample_rate = input_.sample_rate = pair.first;
      output_.stream_params.sample_rate = output_.sample_rate = pair.second;
      log->Log("", DEBUG, "Opening device (%s) with sample rate (%d, %d)", GetDescription().c_str(),
               static_cast<int>(pair.first), static_cast<int>(pair.second));
      result = subsystem->OpenDualDevice(&input_.id, input_.stream_params, &output_.id, output_.stream_params,
                                         &callbacks, &handle);
    } else if (hasInput_) {
      input_.stream_params.sample_rate = input_.sample_rate = pair.first;
      log->Log("", DEBUG, "Opening device (%s) with sample rate (%d)", GetDescription().c_str(),
               static_cast<int>(pair.first));
      result = subsystem->OpenInputDevice(&input_.id, input_.stream_params, &callbacks, &handle);
    } else {
      output_.stream_params.sample_rate = output_.sample_rate = pair.second;
      // At any other rate this Bluetooth output is opened with one channel, for example at 16000.
      // forced_mono records that the format was changed here, so Matches can still accept the
      // format first asked for.
      if (bluetoothOut && pair.second != 44100 && pair.second != 48000) {
        if (output_.format != OVCL_OUTPUT_FORMAT_MONO) output_.forced_mono = true;
        output_.stream_params.channels = 1;
        output_.format = OVCL_OUTPUT_FORMAT_MONO;
      }
      log->Log("", DEBUG, "Opening device (%s) with sample rate (%d)", GetDescription().c_str(),
               static_cast<int>(pair.second));
      result = subsystem->OpenOutputDevice(&output_.id, output_.stream_params, &callbacks, &handle);
    }
    if (result == SubSystem::NoError) {
      log->Log("", DEBUG, "Opened device (%s)", GetDescription().c_str());
      manager->AddOpenDevice(this);
      opened = true;
      return true;
    }
    // Whatever a failed call left in the handle is dropped, so that only a successful open
    // provides one.
    handle = nullptr;
    log->Log("OVCLDMDEV08", NOTICE, "Failed to open input/output device. Error: %d", result);
    pairs.erase(pair);
  }
}

// Opens the engine lane for one side at the rate Open settled on. The settings are looked up again
// because Open has freed its copy. On failure the lane id becomes -1, the mark CloseLane takes as
// nothing to close.
bool DMDevice::OpenLane(bool input) {
  auto* log = manager->Log();
  Part& part = input ? input_ : output_;
  int result;
  if (input) {
    cdsp_device_key key = DeviceSettingsOf::logInputDeviceInfo(log, subsystem, part.entry);
    auto* s = DeviceSettingsOf::applyInputOverrides(log, key, manager->SwitchOverrides(), manager->DatabasePayload());
    result = cdsp_open_input_lane(engine, &part.lane_id, part.sample_rate, 0, s);
    if (result == 0) {
      log->Log("", DEBUG, "CDSP input lane (%d) opened", part.lane_id);
      // A new lane gets the manager's current speaker state at once, as it did not exist when that
      // was last applied.
      manager->ApplySpeakerState(part.lane_id);
    } else {
      part.lane_id = -1;
      log->Log("OVCLDMDEV11", WARNING, "Internal error. Failed to open CDSP input lane. Error: %d", result);
      logLaneOpenFailure(log, "cdsp_open_input_lane", result, part.sample_rate, 0u, s);
    }
    // Freed only now because the failure log above still reads it.
    if (s != nullptr) cdsp_free_input_device_info(&s);
  } else {
    cdsp_device_key key = DeviceSettingsOf::logOutputDeviceInfo(log, subsystem, part.entry);
    auto* s = DeviceSettingsOf::applyOutputOverrides(log, key, manager->SwitchOverrides() + 12,
                                                     manager->DatabasePayload());
    uint32_t code = DeviceSettingsOf::checkFormat(log, static_cast<uint32_t>(part.format));
    result = cdsp_open_output_lane(engine, &part.lane_id, part.sample_rate, code, 5, s);
    if (result == 0) {
      log->Log("", DEBUG, "CDSP output lane (%d) opened", part.lane_id);
    } else {
      part.lane_id = -1;
      log->Log("OVCLDMDEV13", WARNING, "Internal error. Failed to open CDSP output lane. Error: %d", result);
      logLaneOpenFailure(log, "cdsp_open_output_lane", result, part.sample_rate, code, s);
    }
    if (s != nullptr) cdsp_free_output_device_info(&s);
    // The echo reference is for output-only devices whose sub-system supplies one. If it fails,
    // the output lane stays open and the result is still success.
    if (result == 0 && !(hasInput_ && hasOutput_) && subsystem->ProvidesEchoReference()) {
      int echo = cdsp_open_echo_reference(engine, part.lane_id, part.stream_params.channels, part.sample_rate);
      if (echo != 0) log->Log("OVCLDMDEV25", WARNING, "Internal error. CDSP open echo reference failed. Error: %d", echo);
    }
  }
  return result == 0;
}

// Opens both lanes or none: if the output lane fails, the input lane is closed again.
bool DMDevice::OpenLanes() {
  if (hasInput_ && !OpenLane(true)) return false;
  if (hasOutput_ && !OpenLane(false)) {
    if (hasInput_) CloseLane(true);
    return false;
  }
  if (manager->AudioLogging()) SetAudioLogging(true);
  return true;
}

// True does not always mean that a stream is running: with audio disabled, or without a handle,
// there is nothing to start and that counts as success. An open device must come first.
bool DMDevice::Start() {
  std::lock_guard<ManagerLock> guard(manager->Mutex());
  if (!opened) return false;
  if (started || !manager->AudioEnabled()) return true;
  manager->Log()->Log("", DEBUG, "Starting device (%s)", GetDescription().c_str());
  if (handle == nullptr) return true;
  // The lanes come before the stream, because the callbacks use the lane ids as soon as it runs.
  if (!OpenLanes()) return false;
  int32_t result = subsystem->StartDevice(handle);
  if (result == 0) {
    started = true;
    return true;
  }
  manager->Log()->Log("OVCLDMDEV19", NOTICE, "Failed to start device (%s). Error: %d", GetDescription().c_str(), result);
  // The lanes are already open and must be closed again. started is still false, so a later Stop
  // returns at once.
  Close(true);
  return false;
}

// Does nothing on a device that is not started, which makes repeated calls harmless.
void DMDevice::Stop(bool skipWait) {
  std::lock_guard<ManagerLock> guard(manager->Mutex());
  if (!started) return;
  manager->Log()->Log("", DEBUG, "Stopping device (%s)", GetDescription().c_str());
  Close(skipWait);
  started = false;
}

// Must be called with the manager's lock held, as the wait releases and retakes it. With skipWait
// the lanes are closed without being drained first.
void DMDevice::Close(bool skipWait) {
  auto* log = manager->Log();
  if (!skipWait) {
    lane_close_event.Reset();
    input_drained_ = false;
    output_drained_ = false;
    // The event, the flags and the count are set before the prepare calls, since a lane may report
    // from another thread before those calls return.
    pending_lane_closes.store(hasInput_ && hasOutput_ ? 2 : 1, std::memory_order_seq_cst);
    if (hasInput_) {
      log->Log("", DEBUG, "Preparing to close CDSP input lane (%d)", input_.lane_id);
      // If preparing fails, the lane is counted as finished here, so the wait does not hang on a
      // report from it. The object's address goes along as the context of the request.
      if (cdsp_input_lane_prepare_close(engine, input_.lane_id, reinterpret_cast<uintptr_t>(this)) != 0)
        OnLaneClosePrepared(false);
    }
    if (hasOutput_) {
      log->Log("", DEBUG, "Preparing to close CDSP output lane (%d)", output_.lane_id);
      if (cdsp_output_lane_prepare_close(engine, output_.lane_id, reinterpret_cast<uintptr_t>(this)) != 0)
        OnLaneClosePrepared(false);
    }
    manager->SetPendingStop(this);
    // The lock can be held several levels deep, for example when the caller of Stop has it too.
    // All levels are given up so that other threads can take it during the wait, and the same
    // depth is restored afterwards.
    int32_t depth = manager->Mutex().UnlockAll();
    // The wait is bounded: when it times out, the shutdown below goes ahead anyway.
    bool signalled = lane_close_event.Wait(3000);
    manager->Mutex().Relock(depth);
    manager->SetPendingStop(nullptr);
    if (signalled) {
      if (hasInput_) log->Log("", DEBUG, "CDSP prepare close complete on input lane (%d)", input_.lane_id);
      if (hasOutput_) log->Log("", DEBUG, "CDSP prepare close complete on output lane (%d)", output_.lane_id);
    } else {
      log->Log("OVCLDMDEV21", WARNING, "Wait for clean closure of device (%s) timed out, forcing closure",
               GetDescription().c_str());
    }
  }
  log->Log("", DEBUG, "Finishing stop on device (%s)", GetDescription().c_str());
  // The stream is stopped before the lanes are closed, because its callbacks still pass lane ids
  // to the engine.
  if (handle != nullptr) {
    int32_t result = subsystem->StopDevice(handle);
    if (result != 0)
      log->Log("OVCLDMDEV20", NOTICE, "Failed to stop device (%s). Error: %d", GetDescription().c_str(), result);
  }
  if (manager->AudioLogging()) SetAudioLogging(false);
  if (hasInput_) CloseLane(true);
  if (hasOutput_) CloseLane(false);
  // The waiter may let go of the device once signalled: the pointer is dropped first.
  Filum::Util::EventHandle* done = stop_done_event;
  stop_done_event = nullptr;
  if (done != nullptr) done->Set();
}

// Can be called again for a lane that is already closed: the id -1 returns true at once.
bool DMDevice::CloseLane(bool input) {
  Part& part = input ? input_ : output_;
  if (part.lane_id == -1) return true;
  auto* log = manager->Log();
  // Held until the id is cleared, so code under the same lock does not see a closed lane's id.
  std::lock_guard<std::mutex> stats(manager->StatsMutex());
  bool ok = true;
  if (input) {
    log->Log("", DEBUG, "Closing CDSP input lane (%d)", part.lane_id);
    int r = cdsp_close_input_lane(engine, part.lane_id);
    if (r != 0) {
      log->Log("OVCLDMDEV12", WARNING, "Internal error. Failed to close CDSP input lane (%d). Error: %d", part.lane_id, r);
      ok = false;
    }
  } else {
    // The same condition as in OpenLane. The echo reference belongs to the lane and is closed
    // before it.
    if (!(hasInput_ && hasOutput_) && subsystem->ProvidesEchoReference()) {
      int r = cdsp_close_echo_reference(engine, part.lane_id);
      if (r != 0) log->Log("OVCLDMDEV26", WARNING, "Internal error. CDSP close echo reference failed. Error: %d", r);
    }
    log->Log("", DEBUG, "Closing CDSP output lane (%d)", part.lane_id);
    int r = cdsp_close_output_lane(engine, part.lane_id);
    if (r != 0) {
      log->Log("OVCLDMDEV14", WARNING, "Internal error. Failed to close CDSP output lane (%d). Error: %d", part.lane_id,
               r);
      ok = false;
    }
  }
  // Cleared even after an error, so closing is not tried twice.
  part.lane_id = -1;
  return ok;
}

// Counts one lane as ready. fetch_sub returns the value before the subtraction, so with two lanes
// the first call sees 2 and stays silent, and the second sees 1 and wakes Close. With force the
// waiter is woken whatever is still pending.
void DMDevice::OnLaneClosePrepared(bool force) {
  int32_t before = pending_lane_closes.fetch_sub(1);
  if (before == 1 || force) lane_close_event.Set();
}

// A lane may report more than once. exchange lets only the first report since Close cleared the
// flag count, so one lane cannot use up the other's share.
void DMDevice::OnLaneDrained(bool input) {
  if (!(input ? input_drained_ : output_drained_).exchange(true)) OnLaneClosePrepared(false);
}

// Makes the open lanes the engine's primary ones. An engine error is logged, and the manager is
// told about the device all the same.
void DMDevice::SetPrimary() {
  auto* log = manager->Log();
  if (hasInput_) {
    std::lock_guard<std::mutex> stats(manager->StatsMutex());
    log->Log("", DEBUG, "Setting device (%s) lane (%d) as CDSP primary input", GetDescription().c_str(), input_.lane_id);
    int r = cdsp_set_primary_input_lane(engine, input_.lane_id);
    if (r != 0)
      log->Log("OVCLDMDEV01", WARNING, "Internal error. Setting CDSP input lane (%d) as primary lane failed. Error: %d",
               input_.lane_id, r);
  }
  // The stats lock was released with the block above, so the manager's report methods do not run
  // under it.
  if (hasInput_) NotifyCurrent();
  if (hasOutput_) {
    std::lock_guard<std::mutex> stats(manager->StatsMutex());
    log->Log("", DEBUG, "Setting device (%s) lane (%d) as CDSP primary output", GetDescription().c_str(),
             output_.lane_id);
    int r = cdsp_set_primary_output_lane(engine, output_.lane_id);
    if (r != 0)
      log->Log("OVCLDMDEV02", WARNING, "Internal error. Setting CDSP output lane (%d) as primary lane failed. Error: %d",
               output_.lane_id, r);
  }
  if (hasOutput_) NotifyCurrent();
}

// One combined report is made only if both sides are the same device and the manager's two
// selections are equal too. Otherwise each side is reported on its own.
void DMDevice::NotifyCurrent() {
  if (hasInput_ && hasOutput_ && input_.id == output_.id && manager->SelectedInput() == manager->SelectedOutput()) {
    manager->ReportDual(input_.id);
    return;
  }
  if (hasInput_) manager->ReportInput(input_.id);
  if (hasOutput_) manager->ReportOutput(output_.id);
}

// Reads the device's entry from the manager again; false means that the manager does not find the
// id.
bool DMDevice::RefreshEntry(bool input) {
  Part& part = input ? input_ : output_;
  return manager->FindDevice(part.id, part.entry);
}

// Called by the last Release, after Stop. The device leaves the manager's list first, so it is no
// longer listed while its handle is being closed. As it deletes itself, it must have been created
// with new.
void DMDevice::Destroy() {
  manager->RemoveOpenDevice(this);
  if (opened && handle != nullptr) {
    int32_t r = subsystem->CloseDevice(handle);
    if (r != 0)
      manager->Log()->Log("OVCLDMDEV16", WARNING, "Internal error. Audio subsystem failed to close device handle. Error: %d",
                          r);
  }
  opened = false;
  delete this;
}

// Hands captured samples to the input lane, stamped with the engine's current time. As in the
// other audio callbacks, an error goes to the manager's log queue and not directly to the log, and
// a null context is ignored.
void DMDevice::processInput(const SubSystem::StreamStatus*, const SubSystem::AudioBuffers* buffers, uint32_t frames,
                            void* context) {
  auto* self = static_cast<DMDevice*>(context);
  if (self == nullptr) return;
  cdsp_channel_buffers chunk = toEngine(buffers);
  int r = cdsp_process_input(self->engine, self->input_.lane_id, &chunk, frames, cdsp_now(self->engine));
  if (r != 0)
    self->manager->QueueLog("OVCLDMDEV18", WARNING, "Internal error. CDSP process input failed on lane (%d). Error: %d",
                            {self->input_.lane_id, r});
}

void DMDevice::pullOutput(const SubSystem::StreamStatus* status, const SubSystem::AudioBuffers* buffers,
                          uint32_t* frames, void* context) {
  auto* self = static_cast<DMDevice*>(context);
  if (self == nullptr) return;
  cdsp_channel_buffers out = toEngine(buffers);
  // The last argument is 0 only when a status is given and its flag1 is set; without a status it
  // is 1. The frame count is only read, so the sub-system gets back the number it asked for.
  int r = cdsp_pull_output(self->engine, self->output_.lane_id, &out, *frames, cdsp_now(self->engine),
                           status != nullptr && status->flag1 ? 0 : 1);
  if (r != 0)
    self->manager->QueueLog("OVCLDMDEV17", WARNING, "Internal error. CDSP pull output failed on lane (%d). Error: %d",
                            {self->output_.lane_id, r});
}

// The echo goes to the output lane's id, because the reference was opened for that lane.
void DMDevice::pushEcho(const SubSystem::AudioBuffers* buffers, uint32_t frames, void* context) {
  auto* self = static_cast<DMDevice*>(context);
  if (self == nullptr) return;
  cdsp_channel_buffers chunk = toEngine(buffers);
  int r = cdsp_output_lane_push_echo(self->engine, self->output_.lane_id, &chunk, frames, cdsp_now(self->engine));
  if (r != 0)
    self->manager->QueueLog("OVCLDMDEV27", WARNING, "Internal error. CDSP push echo failed on lane (%d). Error: %d",
                            {self->output_.lane_id, r});
}

// The error is not handled inside the callback but posted as a task. No reference is taken for it;
// the task carries the instance number along with the pointer.
void DMDevice::OnSubSystemError(int32_t error, void* context) {
  auto* self = static_cast<DMDevice*>(context);
  if (self == nullptr) return;
  self->manager->LogRealtimeDebug("Error reported on device (%x) with handle (%x), instance (%u). Error: %d",
                                  {static_cast<int32_t>(reinterpret_cast<uintptr_t>(self)),
                                   static_cast<int32_t>(reinterpret_cast<uintptr_t>(self->handle)),
                                   static_cast<int32_t>(self->instance), error});
  self->manager->postAsyncTask(std::make_shared<DMTask::DeviceError>(self, self->instance));
}

// A side that is not given is passed on as OVCL_NO_DEVICE. The reference is taken before the post,
// because the task may run on another thread at once and the device has to exist until then.
void DMDevice::OnForcedDeviceChange(const OVCL_DeviceId* input, const OVCL_DeviceId* output, void* context) {
  auto* self = static_cast<DMDevice*>(context);
  if (self == nullptr) return;
  self->AddRef();  // the task's count
  self->manager->postTask(std::make_shared<DMTask::ForcedDeviceChange>(
      self, self->instance, input != nullptr ? *input : OVCL_NO_DEVICE, output != nullptr ? *output : OVCL_NO_DEVICE));
}

}  // namespace OVCL
