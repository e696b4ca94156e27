// One open audio device as the device manager holds it: the sub-system stream of an input, an
// output or an input/output pair, the engine lanes it feeds while it runs, and the order in
// which both sides stop so the engine never works on a lane whose stream is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "Filum/Util/EventHandle.h"
#include "Filum/Util/StateDumper.h"
#include "voice/devices/SubSystem.h"

struct cdsp_engine;

namespace OVCL {

class DeviceManager;

// Dump entry type (1 text, 2 audio, 4 binary) and folder prefix of an engine tap kind.
int32_t dumpEntryType(uint32_t kind);
std::string dumpFolder(uint32_t kind);

using RatePair = std::pair<uint32_t, uint32_t>;  // (input rate, output rate); 0 for a side not used

// The engine accepts only some device rates; a direction drops pairs without its own rate.
void filterRatePairs(std::set<RatePair>& pairs, bool input, bool output);
// The preferred pair, then (32000, 32000), then the highest pair up to 48000 on both sides,
// then the largest rates; (0, 0) when the set is empty or the fallback is not a candidate.
RatePair chooseRatePair(const std::set<RatePair>& pairs, RatePair preferred);

class DMDevice {
 public:
  struct Part {
    SSDevice entry;
    OVCL_DeviceId id{};
    int32_t format = 0;
    int32_t lane_id = -1;
    uint32_t sample_rate = 0;
    SubSystem::DeviceParams stream_params{};
    bool forced_mono = false;
  };

  virtual ~DMDevice();
  DMDevice(const DMDevice&) = delete;
  DMDevice& operator=(const DMDevice&) = delete;

  void StateDump(std::ostream& out, const std::string& indent, const std::string& step);
  void SetPrimary();
  bool UsesDevice(const OVCL_DeviceId& id) const;
  bool Matches(const OVCL_DeviceId* input, int32_t inputValue, const OVCL_DeviceId* output, int32_t outputFormat);
  std::string GetDescription() const;
  std::string GetIdText() const;
  bool Open();
  bool Start();
  void Stop(bool skipWait);
  bool IsNoDevice() const;
  void SetAudioLogging(bool on);
  // The recorded taps and statistics of the device's lanes as dump entries.
  void DumpLanes(Filum::Util::StateDumper& dumper);
  bool OpenLanes();
  void Close(bool skipWait);
  void NotifyCurrent();
  // Reads the part's sub-system record again, after its properties changed.
  bool RefreshEntry(bool input);

  void AddRef();
  // The release that drops the count to zero stops (with skipWait) and destroys the device.
  void Release(bool skipWait);
  int32_t RefCount() const { return ref_count.load(); }

  void OnLaneClosePrepared(bool force);
  // The engine repeats its drained report on every block of a closing lane: each lane counts once.
  void OnLaneDrained(bool input);
  void SetStopDoneEvent(Filum::Util::EventHandle* event) { stop_done_event = event; }

  bool HasInput() const { return hasInput_; }
  bool HasOutput() const { return hasOutput_; }
  bool IsOpened() const { return opened; }
  bool IsStarted() const { return started; }
  uint32_t Instance() const { return instance; }
  SubSystem::DeviceHandle Handle() const { return handle; }
  const Part& Input() const { return input_; }
  const Part& Output() const { return output_; }
  // Output format of the output part, or the input value.
  int32_t GetFormat() const { return hasOutput_ ? output_.format : input_.format; }

  // Real-time paths of the sub-system's threads.
  static void processInput(const SubSystem::StreamStatus*, const SubSystem::AudioBuffers* buffers, uint32_t frames,
                           void* context);
  static void pullOutput(const SubSystem::StreamStatus* status, const SubSystem::AudioBuffers* buffers,
                         uint32_t* frames, void* context);
  static void pushEcho(const SubSystem::AudioBuffers* buffers, uint32_t frames, void* context);
  static void OnSubSystemError(int32_t error, void* context);
  static void OnForcedDeviceChange(const OVCL_DeviceId* input, const OVCL_DeviceId* output, void* context);

 protected:
  DMDevice(DeviceManager* manager, const OVCL_DeviceId* input, int32_t inputValue, const OVCL_DeviceId* output,
           int32_t outputFormat);

 private:
  bool OpenPart(Part& part, bool input, std::set<RatePair>& pairs, RatePair& preferred, void*& settings);
  bool CloseLane(bool input);
  bool OpenLane(bool input);
  void Destroy();

  DeviceManager* manager;
  SubSystem* subsystem;
  cdsp_engine* engine;
  Filum::Util::EventHandle* stop_done_event = nullptr;
  std::atomic<int32_t> ref_count{0};
  uint32_t instance;
  SubSystem::DeviceHandle handle = nullptr;
  bool opened = false;
  bool started = false;
  std::atomic<int32_t> pending_lane_closes{0};
  Filum::Util::EventHandle lane_close_event{false};
  std::atomic<bool> input_drained_{false};
  std::atomic<bool> output_drained_{false};

  bool hasInput_;
  bool hasOutput_;
  Part input_;
  Part output_;
};

class DMInputDevice : public DMDevice {
 public:
  DMInputDevice(DeviceManager* manager, const OVCL_DeviceId& id, int32_t value)
      : DMDevice(manager, &id, value, nullptr, 0) {}
};

class DMOutputDevice : public DMDevice {
 public:
  DMOutputDevice(DeviceManager* manager, const OVCL_DeviceId& id, int32_t format)
      : DMDevice(manager, nullptr, 0, &id, format) {}
};

class DMDualDevice : public DMDevice {
 public:
  DMDualDevice(DeviceManager* manager, const OVCL_DeviceId& input, int32_t value, const OVCL_DeviceId& output,
               int32_t format)
      : DMDevice(manager, &input, value, &output, format) {}
};

}  // namespace OVCL
