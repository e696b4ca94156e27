// A sub-system whose devices, capabilities and answers a test scripts, and which records what
// the device manager asked of it, in order.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "voice/devices/SubSystem.h"

namespace OVCL::testing {

// Plays the audio layer below the device manager with plain containers. AddDevice fills the
// listing, public fields such as startResult decide how calls answer, and vectors keep what was
// asked. An open stores its callbacks in streams under a fresh handle, StartDevice copies them to
// running, and PumpOnce calls whatever is in running. Listing, opening, starting, stopping and
// pumping share one lock, so the manager's threads and the test's can mix. A stream has to be
// stopped before it is closed, because CloseDevice leaves running untouched.
class ScriptedSubSystem : public SubSystem {
 public:
  // A device listed for the direction(s) given (1 input, 2 output, 3 both) at these rates.
  // Unless told otherwise a device is the default of both followers for its directions; the
  // first listed one is followed.
  OVCL_DeviceId AddDevice(uint8_t n, uint32_t direction, std::vector<uint32_t> rates, uint32_t physical = 0,
                          int64_t defaults = -1) {
    SSDevice d;
    d.ovcl_device.id.bytes[0] = 9;
    // Ids made here differ only in this byte, so n must be distinct: a repeated n overwrites the
    // earlier device in the map yet adds a second entry to order.
    d.ovcl_device.id.bytes[23] = n;
    d.ovcl_device.type = OVCL_DEVICE_TYPE_PHYSICAL;
    d.ovcl_device.direction = direction;
    // With direction 3 and defaults left at -1 the device is the default both ways; passing 0
    // makes it the default for neither.
    d.ovcl_device.default_audio_device = defaults < 0 ? direction : static_cast<uint32_t>(defaults);
    d.ovcl_device.default_communication_device = d.ovcl_device.default_audio_device;
    d.ovcl_device.physical_type = physical;
    d.ovcl_device.supported_formats = 1 | 2;
    d.supported_sample_rates = std::move(rates);
    setDeviceName(d.ovcl_device, "dev" + std::to_string(n));
    std::lock_guard<std::mutex> g(lock);
    order.push_back(d.ovcl_device.id);
    devices[d.ovcl_device.id] = d;
    return d.ovcl_device.id;
  }

  int32_t Initialize(uint8_t identifier, uint32_t option, Filum::Util::LogFrontend* logger,
                     const OwnerCallbacks* callbacks) override {
    // A scripted failure returns before the base class sees the call.
    if (initResult != NoError) return initResult;
    return SubSystem::Initialize(identifier, option, logger, callbacks);
  }
  bool ManagesDefaultDevices() override { return managesDefaults; }
  bool SupportsDualDevices() override { return dual; }
  bool SupportsSingleDirectionDevices() override { return single; }
  bool SupportsMultipleOpenDevices() override { return multipleOpen; }
  int32_t GetAudioSubSystem() override { return 1; }
  int32_t GetDeviceList(SSDevice* out, uint32_t* count) override {
    std::lock_guard<std::mutex> g(lock);
    if (listResult != NoError) return listResult;
    uint32_t capacity = *count;
    *count = static_cast<uint32_t>(order.size());
    if (capacity < order.size()) return MoreData;
    // Copied by order, not by walking the map, which would sort by id and lose the sequence in
    // which the test added the devices.
    for (size_t i = 0; i < order.size(); ++i) out[i] = devices[order[i]];
    return NoError;
  }
  int32_t GetDevice(const OVCL_DeviceId* id, SSDevice& out) override {
    std::lock_guard<std::mutex> g(lock);
    auto it = devices.find(*id);
    if (it == devices.end()) return UnknownDevice;
    out = it->second;
    return NoError;
  }
  bool HasDevice(const OVCL_DeviceId* id) override {
    std::lock_guard<std::mutex> g(lock);
    return devices.count(*id) != 0;
  }
  int32_t OpenInputDevice(const OVCL_DeviceId* id, DeviceParams params, const StreamCallbacks* cb,
                          DeviceHandle* handle) override {
    return Open(*id, params, cb, handle);
  }
  int32_t OpenOutputDevice(const OVCL_DeviceId* id, DeviceParams params, const StreamCallbacks* cb,
                           DeviceHandle* handle) override {
    return Open(*id, params, cb, handle);
  }
  int32_t OpenDualDevice(const OVCL_DeviceId* input, DeviceParams params, const OVCL_DeviceId*, DeviceParams out,
                         const StreamCallbacks* cb, DeviceHandle* handle) override {
    // The output side is only recorded here. The single handle is opened with the input's
    // parameters, so triedRates and openedParams show nothing of the output's rate.
    lastOutputParams = out;
    return Open(*input, params, cb, handle);
  }
  int32_t GetInputNativeDeviceInfo(const OVCL_DeviceId*, DeviceParams params, NativeDeviceInfo* out) override {
    nativeAsked.push_back("input");
    // Carries the asked channel count back in the answer, so a test can tell which parameters the
    // query was made with.
    out->product = static_cast<uint16_t>(params.channels);
    return nativeResult;
  }
  int32_t GetDualNativeDeviceInfo(const OVCL_DeviceId*, DeviceParams, DeviceParams, NativeDeviceInfo*) override {
    nativeAsked.push_back("dual");
    return nativeResult;
  }
  int32_t StartDevice(DeviceHandle handle) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("start");
    // Only a successful start enters running, so a device that refused to start is open but gets
    // no blocks from PumpOnce.
    if (startResult == NoError) running[handle] = streams[handle];
    return startResult;
  }
  int32_t StopDevice(DeviceHandle handle) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("stop");
    running.erase(handle);
    return NoError;
  }
  // What every running microphone hears from now on, over and over; empty for silence.
  void Speak(std::vector<float> samples) {
    std::lock_guard<std::mutex> g(lock);
    microphone_ = std::move(samples);
    spoken_ = 0;
  }
  // One block through every running stream, as their device threads would; the microphone's
  // next samples when it speaks, else silence.
  void PumpOnce() {
    // Held while the callbacks run, so StopDevice returns only after a block in progress has ended
    // and no further one reaches that handle. A callback must therefore not call back into a
    // method that takes this lock, which is not recursive.
    std::lock_guard<std::mutex> g(lock);
    float samples[640 * 2] = {};
    // The samples are interleaved: left starts at index 0 and right at index 1, each stepping by
    // 2.
    float* channels[2] = {samples, samples + 1};
    AudioBuffers buffers{2, 2, kFloatFormat, channels};
    StreamStatus status{};
    for (auto& [handle, cb] : running) {
      if (cb.input_data != nullptr) {
        if (!microphone_.empty()) {
          for (size_t i = 0; i < 640; ++i) {
            // The script loops: with 1000 samples the first block takes 0 to 639, the second takes
            // 640 to 999 and then 0 to 279, leaving spoken_ at 280.
            samples[2 * i] = samples[2 * i + 1] = microphone_[(spoken_ + i) % microphone_.size()];
          }
          spoken_ = (spoken_ + 640) % microphone_.size();
        }
        cb.input_data(&status, &buffers, 640, cb.context);
      }
      // Handed over by address, so the count is set anew for each stream.
      uint32_t frames = 640;
      if (cb.output_data != nullptr) cb.output_data(&status, &buffers, &frames, cb.context);
    }
  }
  int32_t CloseDevice(DeviceHandle handle) override {
    std::lock_guard<std::mutex> g(lock);
    streams.erase(handle);
    calls.push_back("close");
    return NoError;
  }
  void StateDump(const std::string&, Filum::Util::StateDumper*) override {}

  void SetDefaults(const OVCL_DeviceId& id, uint32_t audio, uint32_t communications) {
    std::lock_guard<std::mutex> g(lock);
    // The id must come from AddDevice. The subscript would otherwise create a blank entry that
    // GetDevice finds but GetDeviceList does not list.
    devices[id].ovcl_device.default_audio_device = audio;
    devices[id].ovcl_device.default_communication_device = communications;
  }
  // Changes the listing only: open streams stay, and the manager hears of it only if the test also
  // calls Notify.
  void Remove(const OVCL_DeviceId& id) {
    std::lock_guard<std::mutex> g(lock);
    devices.erase(id);
    std::erase(order, id);
  }
  // Reports as the sub-system's notification threads would, outside the script's lock.
  void Notify(int32_t kind, const OVCL_DeviceId& id, int32_t direction) { ReportDeviceChange(kind, id, direction); }
  void Volume(int32_t kind, float value, bool muted) {
    callbacks_.volume_change(kind, value, muted ? 1 : 0, callbacks_.context);
  }
  void Interrupt(bool interrupted) { callbacks_.audio_interruption(interrupted ? 1 : 0, callbacks_.context); }
  // The stream callbacks handed to the open of the device object given as their context.
  StreamCallbacks StreamOf(const void* device) {
    std::lock_guard<std::mutex> g(lock);
    // Searches the opened streams, not just the running ones, so a device that has not started is
    // found too. Empty callbacks mean no open stream has that context.
    for (const auto& [handle, cb] : streams) {
      if (cb.context == device) return cb;
    }
    return {};
  }

  std::mutex lock;
  std::map<OVCL_DeviceId, SSDevice> devices;
  std::vector<OVCL_DeviceId> order;
  int32_t initResult = NoError;
  int32_t listResult = NoError;
  int32_t startResult = NoError;
  bool managesDefaults = false;
  bool dual = false;
  bool single = true;
  bool multipleOpen = true;
  int32_t nativeResult = NoError;
  std::vector<std::string> nativeAsked;
  std::set<uint32_t> refusedRates;
  std::vector<uint32_t> triedRates;
  // Holds successful opens only, whereas triedRates also has the refused attempts.
  std::vector<DeviceParams> openedParams;
  DeviceParams lastOutputParams{};
  std::vector<std::string> calls;
  std::map<DeviceHandle, StreamCallbacks> streams, running;
  // Starts at 1 so that no handle handed out is null.
  uintptr_t nextHandle = 1;

 private:
  std::vector<float> microphone_;
  size_t spoken_ = 0;

  int32_t Open(const OVCL_DeviceId&, DeviceParams params, const StreamCallbacks* cb, DeviceHandle* handle) {
    std::lock_guard<std::mutex> g(lock);
    // Recorded before the refusal check, so a test can follow the manager from a refused rate to
    // its next try. A refused open writes no handle and adds nothing to calls.
    triedRates.push_back(params.sample_rate);
    if (refusedRates.count(params.sample_rate)) return DeviceFailed;
    openedParams.push_back(params);
    *handle = reinterpret_cast<DeviceHandle>(nextHandle++);
    streams[*handle] = *cb;
    calls.push_back("open");
    return NoError;
  }
};

}  // namespace OVCL::testing
