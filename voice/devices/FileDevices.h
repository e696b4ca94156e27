// WAV files posing as devices: an input file plays into the capture path like a microphone,
// an output file records what is rendered. A ticker thread of the sub-system's own stands in
// for the hardware clock and moves one 20 ms block per device when it is due.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Filum/Util/Labeller.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/Log.h"
#include "Filum/Util/Thread.h"
#include "voice/devices/SubSystem.h"
#include "voice/engine/wav_file.h"

namespace OVCL {

class FakeDevice {
 public:
  enum State : int32_t { Created = 0, Opened = 1, Running = 2, InError = 3 };
  enum Error : int32_t {
    NoError = 0,
    InvalidFunction = 1,
    InvalidStateForAction = 2,
    InvalidSampleRate = 3,
    InvalidNumChannels = 4,
    SysCallFailed = 5,
    FileTooSmall = 6,
  };
  static const char* stateName(int32_t state);
  static const char* errorToString(int32_t error);

  struct Entry {
    std::string path;
    int32_t repeat = 0;
    SubSystem::SSDevice device;
  };

  FakeDevice(const Entry& entry, Filum::Util::LogFrontend* log);
  virtual ~FakeDevice();
  virtual int32_t Tick(int64_t nowMs) = 0;
  virtual int32_t Close();
  virtual int32_t Start(int64_t nowMs) = 0;
  virtual int32_t Stop() = 0;

  State GetState() const { return state_; }
  const Entry& GetEntry() const { return entry_; }
  // When the file's frame 0 was due on the block clock (monotonic milliseconds), which every
  // later block keeps to: the output file's first frame, the input's frame 0 of the current
  // play. Lets recordings made in different processes on one machine share a time line.
  // -1 before the first start.
  int64_t FrameZeroMs() const { return frameZeroMs_.load(); }
  std::string IdText() const { return deviceIdToString(entry_.device.ovcl_device.id); }
  void ReportError() {
    if (deviceError_ != nullptr) deviceError_(SubSystem::DeviceFailed, context_);
  }

 protected:
  bool CheckState(State expected, const char* action);
  void OwnerLog(const char* id, const char* format, uint32_t arg = 0);
  void Allocate(uint32_t rate, uint32_t channels);
  void Release();
  void CloseFile();

  Entry entry_;
  Filum::Util::LogFrontend* log_;
  State state_ = Created;
  void (*ownerLog_)(const SubSystem::LogRecord*, void*) = nullptr;
  void* ownerContext_ = nullptr;
  void (*deviceError_)(int32_t, void*) = nullptr;
  void* context_ = nullptr;
  wav_file file_ = {};
  bool fileOpen_ = false;
  int64_t nextTick_ = 0;
  std::atomic<int64_t> frameZeroMs_{-1};
  // Frames an input has read since its file was opened or wrapped.
  uint64_t framesMoved_ = 0;
  std::vector<float> block_;
  std::vector<float*> channelPtrs_;
  SubSystem::AudioBuffers buffers_ = {};
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
};

class FakeInputDevice : public FakeDevice {
 public:
  using FakeDevice::FakeDevice;
  int32_t Open(uint32_t rate, uint32_t channels, const SubSystem::StreamCallbacks& callbacks,
               const SubSystem::OwnerCallbacks& owner);
  int32_t Tick(int64_t nowMs) override;
  int32_t Start(int64_t nowMs) override;
  int32_t Stop() override;
  int32_t Close() override;

 private:
  void (*inputData_)(const SubSystem::StreamStatus*, const SubSystem::AudioBuffers*, uint32_t,
                     void*) = nullptr;
  // Set when the last play has wrapped: the device stays running but delivers nothing more.
  bool finished_ = false;
};

class FakeOutputDevice : public FakeDevice {
 public:
  static constexpr uint32_t kRate = 32000;
  using FakeDevice::FakeDevice;
  int32_t Open(uint32_t rate, uint32_t channels, const SubSystem::StreamCallbacks& callbacks,
               const SubSystem::OwnerCallbacks& owner);
  int32_t Tick(int64_t nowMs) override;
  int32_t Start(int64_t nowMs) override;
  int32_t Stop() override;

 private:
  void (*outputData_)(const SubSystem::StreamStatus*, const SubSystem::AudioBuffers*, uint32_t*,
                      void*) = nullptr;
};

class Fake_SubSystem : public SubSystem {
 public:
  // The clock and the sleep are the ticker's; tests drive both.
  struct Clock {
    std::function<int64_t()> nowMs;
    std::function<void(int64_t)> sleepMs;
    // A manual clock has no ticker thread: its owner calls TickerStep.
    bool manual = false;
  };
  static Clock MonotonicClock();

  explicit Fake_SubSystem(Clock clock = MonotonicClock());
  ~Fake_SubSystem() override;

  int32_t Initialize(uint8_t identifier, uint32_t option, Filum::Util::LogFrontend* logger,
                     const OwnerCallbacks* callbacks) override;
  void Shutdown() override;
  int32_t GetAudioSubSystem() override { return 255; }
  int32_t GetDeviceList(SSDevice* devices, uint32_t* count) override;
  int32_t GetDevice(const OVCL_DeviceId* id, SSDevice& out) override;
  bool HasDevice(const OVCL_DeviceId* id) override;
  int32_t OpenInputDevice(const OVCL_DeviceId* id, DeviceParams params, const StreamCallbacks* callbacks,
                          DeviceHandle* handle) override;
  int32_t OpenOutputDevice(const OVCL_DeviceId* id, DeviceParams params, const StreamCallbacks* callbacks,
                           DeviceHandle* handle) override;
  int32_t StartDevice(DeviceHandle handle) override;
  int32_t StopDevice(DeviceHandle handle) override;
  int32_t CloseDevice(DeviceHandle handle) override;
  void StateDump(const std::string& description, Filum::Util::StateDumper* dumper) override;
  std::string StateText();

  int32_t AddFileInputDevice(OVCL_DeviceId* id, const std::string& name, const std::string& path,
                             int32_t repeat);
  int32_t AddFileOutputDevice(OVCL_DeviceId* id, const std::string& name, const std::string& path);
  int32_t RemoveDevice(const OVCL_DeviceId* id);

  // One step of the ticker: wait for the deadline, then tick every running device.
  void TickerStep();
  // The ticker thread's period once it has started.
  int64_t Period() const { return period_; }
  bool TickerRunning() const { return ticker_.IsStarted(); }

 private:
  static void TickerMain(Filum::Util::Thread* thread);
  void TickerLog(const char* id, const char* format, uint32_t arg = 0);
  OVCL_DeviceId NewId(const char* letters);
  int32_t Open(bool input, const OVCL_DeviceId* id, DeviceParams params, const StreamCallbacks* callbacks,
               DeviceHandle* handle);
  FakeDevice* FindOpened(DeviceHandle handle);

  Clock clock_;
  // Stands in until Initialize gives a logger, so calls before it fail quietly.
  Filum::Util::NullLogFrontend nullLog_;
  int32_t state_ = 0;
  Filum::Util::Thread ticker_;
  Filum::Util::Mutex devicesLock_, openedLock_, runningLock_;
  std::map<OVCL_DeviceId, std::unique_ptr<FakeDevice::Entry>> devices_;
  std::set<std::unique_ptr<FakeDevice>> openedOwned_;
  std::set<FakeDevice*> running_;
  std::atomic<bool> tickerEnded_{false};
  int64_t nextDeadline_ = 0;
  std::atomic<int64_t> period_{10};
  Filum::Util::SequentialLabeller<uint64_t> labeller_{uint64_t(-1)};
};

}  // namespace OVCL
