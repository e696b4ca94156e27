// The device manager's tasks: each carries its arguments to the serving thread and runs the
// matching body of the manager there.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Filum/Util/EventHandle.h"
#include "voice/devices/DeviceManager.h"

namespace OVCL::DMTask {

// Tasks somebody waits for set their event also when they are dropped unrun, so no close or
// shutdown waits for ever on a manager that is not (or no longer) initialised.
class Completing : public Task {
 public:
  void Dropped() override { done_event.Set(); }
  Filum::Util::EventHandle done_event{false};
};

class CloseInputStream : public Completing {
 public:
  void Run(DeviceManager* m) override { m->RunCloseInputStream(*this); }
};

class CloseOutputStream : public Completing {
 public:
  explicit CloseOutputStream(int32_t key) : stream_key(key) {}
  void Run(DeviceManager* m) override { m->RunCloseOutputStream(*this); }
  int32_t stream_key;
  std::atomic<int32_t> waiters{0};  // callers blocked on done_event
};

class CloseSelectedDevices : public Task {
 public:
  void Run(DeviceManager* m) override { m->RunCloseSelectedDevices(); }
};

class OpenSelectedDevices : public Task {
 public:
  void Run(DeviceManager* m) override { m->RunOpenSelectedDevices(); }
};

class DMShutdown : public Completing {
 public:
  explicit DMShutdown(bool stop) : stop_queue(stop) {}
  void Run(DeviceManager* m) override { m->RunShutdown(*this); }
  bool stop_queue;
};

class Logging : public Task {
 public:
  Logging(std::string id, int32_t lvl, std::string fmt, std::vector<int32_t> args)
      : message_id(std::move(id)), level(lvl), format(std::move(fmt)), arguments(std::move(args)) {}
  void Run(DeviceManager* m) override { m->RunLogging(*this); }
  std::string message_id;
  int32_t level;
  std::string format;
  std::vector<int32_t> arguments;
};

class OpenInputStream : public Task {
 public:
  OpenInputStream(InputSampleCallback cb, void* ctx) : callback(cb), context(ctx) {}
  void Run(DeviceManager* m) override { m->RunOpenInputStream(*this); }
  InputSampleCallback callback;
  void* context;
};

class OpenOutputStream : public Task {
 public:
  OpenOutputStream(int32_t key, const OVCL_DeviceId& id, uint32_t fmt, OutputSampleCallback cb, void* ctx)
      : stream_key(key), device(id), format(fmt), callback(cb), context(ctx) {}
  void Run(DeviceManager* m) override { m->RunOpenOutputStream(*this); }
  int32_t stream_key;
  OVCL_DeviceId device;
  uint32_t format;
  OutputSampleCallback callback;
  void* context;
};

class PauseAudio : public Task {
 public:
  explicit PauseAudio(bool stop) : stop_flag(stop) {}
  void Run(DeviceManager* m) override { m->RunPauseAudio(stop_flag); }
  bool stop_flag;
};

class ResumeAudio : public Task {
 public:
  void Run(DeviceManager* m) override { m->RunResumeAudio(); }
};

class SetDevice : public Task {
 public:
  SetDevice(const OVCL_DeviceId& in, const OVCL_DeviceId& out, OVCL_AsyncResultCallback cb, void* ctx)
      : input(in), output(out), result_callback(cb), context(ctx) {}
  void Run(DeviceManager* m) override { m->RunSetDevice(*this); }
  OVCL_DeviceId input;
  OVCL_DeviceId output;
  OVCL_AsyncResultCallback result_callback;
  void* context;
};

class SetInputDevice : public Task {
 public:
  SetInputDevice(const OVCL_DeviceId& id, OVCL_AsyncResultCallback cb, void* ctx)
      : device(id), result_callback(cb), context(ctx) {}
  void Run(DeviceManager* m) override { m->PostResult(result_callback, context, m->RunSetInputDevice(device)); }
  OVCL_DeviceId device;
  OVCL_AsyncResultCallback result_callback;
  void* context;
};

class SetOutputDevice : public Task {
 public:
  SetOutputDevice(const OVCL_DeviceId& id, OVCL_AsyncResultCallback cb, void* ctx)
      : device(id), result_callback(cb), context(ctx) {}
  void Run(DeviceManager* m) override { m->PostResult(result_callback, context, m->RunSetOutputDevice(device)); }
  OVCL_DeviceId device;
  OVCL_AsyncResultCallback result_callback;
  void* context;
};

class SetOutputFormat : public Task {
 public:
  explicit SetOutputFormat(uint32_t fmt) : format(fmt) {}
  void Run(DeviceManager* m) override { m->RunSetOutputFormat(format); }
  uint32_t format;
  int32_t unused[2] = {};
};

class DeviceChangeEvent : public Task {
 public:
  DeviceChangeEvent(int32_t k, const OVCL_DeviceId& id, int32_t dir) : kind(k), device(id), direction(dir) {}
  void Run(DeviceManager* m) override { m->RunDeviceChangeEvent(*this); }
  int32_t kind;
  OVCL_DeviceId device;
  int32_t direction;
};

// Holds no reference: the body touches the device only once it found it open with the same
// instance number.
class DeviceError : public Task {
 public:
  DeviceError(DMDevice* d, uint32_t i) : device(d), instance(i) {}
  void Run(DeviceManager* m) override { m->RunDeviceError(*this); }
  DMDevice* device;
  uint32_t instance;
};

// Holds a counted reference, taken by the reporting device. The body releases it; a task
// dropped after shutdown leaves it, as shutdown has released every count of every open device.
class ForcedDeviceChange : public Task {
 public:
  ForcedDeviceChange(DMDevice* d, uint32_t i, const OVCL_DeviceId& in, const OVCL_DeviceId& out)
      : device(d), instance(i), input(in), output(out) {}
  void Run(DeviceManager* m) override { m->RunForcedDeviceChange(*this); }
  void Dropped() override { device = nullptr; }
  DMDevice* device;
  uint32_t instance;
  OVCL_DeviceId input;
  OVCL_DeviceId output;
};

class VolumeChangeEvent : public Task {
 public:
  VolumeChangeEvent(uint32_t k, float v, bool m) : kind(k), value(v), muted(m) {}
  void Run(DeviceManager* m) override { m->RunVolumeChangeEvent(*this); }
  uint32_t kind;
  float value;
  bool muted;
};

}  // namespace OVCL::DMTask
