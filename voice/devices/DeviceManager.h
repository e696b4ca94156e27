// The voice library's one owner of audio devices: the user's selection, the engine-bound devices
// opened for it while clients or audio references want them, each client's engine conference,
// the local streams, and every device change run as a task on its own queues.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Log.h"
#include "Filum/Util/StateDumper.h"
#include "voice/client/CallbackQueue.h"
#include "voice/client/DeviceManagerInterface.h"
#include "voice/devices/DMDevice.h"
#include "voice/devices/DeviceDatabase.h"
#include "voice/devices/SubSystem.h"
#include "voice/devices/TaskQueue.h"
#include "voice/engine/sample_format.h"

struct cdsp_engine;

namespace OVCL {

class Client;
class Fake_SubSystem;
class DMTaskBase;

namespace DMTask {
class CloseInputStream;
class DeviceChangeEvent;
class DeviceError;
class ForcedDeviceChange;
class VolumeChangeEvent;
class CloseOutputStream;
class DMShutdown;
class Logging;
class OpenInputStream;
class OpenOutputStream;
class PauseAudio;
class SetDevice;
class SetInputDevice;
class SetOutputDevice;
class SetOutputFormat;
}  // namespace DMTask

// The switch overrides and the sub-system to use in place of creating one.
struct DeviceManagerOptions {
  int32_t switch_overrides[20] = {};
  SubSystem* subsystem_override = nullptr;  // not owned
};

using InputSampleCallback = void (*)(const float* samples, uint32_t frames, bool closed, void* context);
// One block a local output stream plays: up to seven sources of samples frames each, written at the
// stride; the callback lowers the source count to what it filled.
struct OutputStreamFrame {
  static constexpr uint32_t kCapacity = 7;
  uint32_t sources = kCapacity;
  uint32_t stride = 1;
  uint32_t capacity = kCapacity;
  float* samples[kCapacity] = {};
};
// frame is null on the stream's last call (stop set); per source: azimuth (degrees), level and
// second level (dB), gain. Returning false ends the stream.
using OutputSampleCallback = bool (*)(OutputStreamFrame* frame, uint32_t frames, float* azimuths, float* levels,
                                      float* secondLevels, float* gains, bool stop, void* context);

// The host's pause event: 0 paused, 1 resumed.
class EventCallback : public DeferredCallback {
 public:
  EventCallback(const void* owner, OVCL_PauseCallback function, int32_t event, void* context)
      : DeferredCallback(owner), function_(function), event_(event), context_(context) {}
  void Run() override {
    if (function_ != nullptr) function_(context_, event_);
  }

 private:
  OVCL_PauseCallback function_;
  int32_t event_;
  void* context_;
};

// A change of the device list, of the selection or of the device behind a follower.
class DeviceChangeCallback : public DeferredCallback {
 public:
  DeviceChangeCallback(const void* owner, OVCL_DeviceChangeCallback function, int32_t kind, const OVCL_DeviceId& id,
                       int32_t direction, void* context)
      : DeferredCallback(owner), function_(function), kind_(kind), id_(id), direction_(direction), context_(context) {}
  void Run() override {
    if (function_ != nullptr) function_(context_, static_cast<uint32_t>(kind_), &id_);
  }
  int32_t kind() const { return kind_; }
  const OVCL_DeviceId& id() const { return id_; }
  int32_t direction() const { return direction_; }

 private:
  OVCL_DeviceChangeCallback function_;
  int32_t kind_;
  OVCL_DeviceId id_;
  int32_t direction_;
  void* context_;
};

// Re-entrant, and able to let go of every level while a close waits for the engine.
class ManagerLock {
 public:
  void lock() {
    mutex_.lock();
    ++depth_;
  }
  void unlock() {
    --depth_;
    mutex_.unlock();
  }
  int32_t UnlockAll() {
    int32_t depth = depth_;
    for (int32_t i = 0; i < depth; ++i) unlock();
    return depth;
  }
  void Relock(int32_t depth) {
    for (int32_t i = 0; i < depth; ++i) lock();
  }

 private:
  std::recursive_mutex mutex_;
  int32_t depth_ = 0;  // only the holder reads it
};

struct LocalOutputStream {
  DeviceManager* manager = nullptr;
  int32_t lane_id = -1;
  DMDevice* device = nullptr;  // counted
  int32_t engine_stream_id = -1;
  Filum::Util::EventHandle done_event{false};
  OutputSampleCallback callback = nullptr;
  void* context = nullptr;
  // Posted once, by the first close; every caller of CloseOutputStream waits on its done event,
  // which is also set when the task is dropped unrun.
  std::shared_ptr<DMTask::CloseOutputStream> close_task;
  int32_t key = 0;
  std::atomic<bool> closing{false};
  bool follows_selected = false;
  std::atomic<bool> engine_attached{true};
};

class DeviceManager : public DeviceManagerInterface, public DMTaskExecutor {
 public:
  DeviceManager(Filum::Util::LogRouter* router, CallbackQueue* callbacks);
  ~DeviceManager() override;

  int32_t Initialize(const OVCL_LibraryConfig* config, const DeviceManagerOptions* options, void* traceContext);
  void Shutdown();
  int32_t OpenOutputStream(const OVCL_DeviceId& id, uint32_t format, OutputSampleCallback callback, void* context,
                           int32_t* key);
  int32_t CloseOutputStream(int32_t key);
  int32_t OpenInputStream(InputSampleCallback callback, void* context);
  int32_t CloseInputStream();
  void SetAudioLogging(bool on);
  void DumpConferences(int32_t conference, Filum::Util::StateDumper& dumper);
  std::string StateDumpText();
  // The text above as "device_manager.txt" in the folder, the device summary, the open devices'
  // lane entries, every client's conference and both sub-systems' own state.
  void StateDump(const std::string& folder, Filum::Util::StateDumper& dumper);
  int32_t GetAudioSubSystem() const { return audio_subsystem_kind; }
  cdsp_engine* GetEngine() const { return engine; }
  int32_t AddClient(Client* client) override;
  void RemoveClient(Client* client) override;
  DMSyncTaskQueue* GetTaskQueue() { return task_queue.get(); }
  const uint8_t* GetDatabasePayload() { return device_database->GetDatabasePayload(); }
  int32_t SetDeviceDatabase(const uint8_t* data, size_t length) { return device_database->Set(data, length, true); }
  void GetDeviceDatabaseVersion(uint32_t& major, uint32_t& minor, uint32_t& patch) {
    device_database->GetDeviceDatabaseVersion(major, minor, patch);
  }
  // After a new database: pause and resume so open devices take its settings.
  void RestartWhenRunning();
  virtual int32_t GetDeviceList(OVCL_DeviceInfo* devices, uint32_t* length) = 0;
  virtual int32_t GetDevice(const OVCL_DeviceId& id, OVCL_DeviceInfo* info) = 0;
  int32_t SetPreferredOutputFormat(uint32_t format);
  virtual int32_t SetDevice(const OVCL_DeviceId& input, const OVCL_DeviceId& output, OVCL_AsyncResultCallback callback,
                            void* context) = 0;
  int32_t SetInputDevice(const OVCL_DeviceId& id, OVCL_AsyncResultCallback callback, void* context);
  int32_t SetOutputDevice(const OVCL_DeviceId& id, OVCL_AsyncResultCallback callback, void* context);
  int32_t GetInputDevice(OVCL_DeviceInfo* info);
  int32_t GetOutputDevice(OVCL_DeviceInfo* info, uint32_t* format);
  int32_t PauseAudio(bool stop);
  int32_t ResumeAudio();
  int32_t AddFileInputDevice(OVCL_DeviceId* id, const std::string& name, const std::string& file, int32_t repeat);
  int32_t AddFileOutputDevice(OVCL_DeviceId* id, const std::string& name, const std::string& file);
  int32_t RemDevice(const OVCL_DeviceId& id);
  int32_t AddAudioRef();
  int32_t RemAudioRef();
  virtual bool HasPendingChange() = 0;
  void OnIdle() {}
  virtual bool IsBusy() = 0;
  OVCL_DeviceId ResolveFollower(const OVCL_DeviceId& id, bool input);
  int32_t GetFollowedDevice(const OVCL_DeviceId& id, uint32_t direction, OVCL_DeviceInfo* info);
  int32_t GetNativeDeviceInfo(const OVCL_DeviceId& id, uint32_t direction, SubSystem::NativeDeviceInfo* info);
  void LogDeviceDescription(Filum::Util::LogFrontend* frontend, const OVCL_DeviceId& id, uint32_t direction);
  std::string DescribeDevices();

  // Conference operations for the clients.
  int32_t SetConferenceParam(int32_t conference, uint32_t param, int32_t value) override;
  int32_t SetConferenceParamFloat(int32_t conference, uint32_t param, float value) override;
  int32_t GetConferenceParamFloat(int32_t conference, uint32_t param, float* value) override;
  int32_t ConferenceParamRange(uint32_t param, int32_t* min, int32_t* max, int32_t* def) override;
  int32_t ConferenceParamRangeFloat(uint32_t param, float* min, float* max, float* def) override;
  int32_t PushPacket(int32_t conference, const uint8_t* data, uint32_t size, uint16_t sequence, uint32_t timestamp,
                     bool marker) override;
  int32_t SendDtmf(int32_t conference, const uint32_t* tones, uint32_t count) override;
  int32_t CancelDtmf(int32_t conference) override;
  int32_t StartBridge(int32_t conference, int32_t other) override;
  int32_t StopBridge(int32_t conference, int32_t other) override;
  void GetStats(OVCL_AudioStats* stats) override;
  void GetLevelStats(OVCL_ClientTotals* totals) override;
  int32_t GetConferenceStats(int32_t conference, EngineConferenceStats* stats) override;

  // What the engine-bound devices and the tasks use.
  SubSystem* SubSystemOf(const OVCL_DeviceId& id);
  bool FindDevice(const OVCL_DeviceId& id, SSDevice& entry);
  void QueueLog(const char* id, int32_t level, const char* format, std::vector<int32_t> args = {});
  void LogRealtimeDebug(const char* format, std::vector<int32_t> args = {});
  void postTask(std::shared_ptr<DMTask::Task> task);
  void postAsyncTask(std::shared_ptr<DMTask::Task> task);
  void ReportInput(const OVCL_DeviceId& id);
  void ReportOutput(const OVCL_DeviceId& id);
  void ReportDual(const OVCL_DeviceId& id);
  void CheckFollowers();
  void ReportCurrentDevices();
  void OnDeviceRemoved(const OVCL_DeviceId& id);
  // For a sub-system that holds one open device: every user of another device gives it up.
  void CloseAllDevicesExcept(DMDevice* device);
  void OnDeviceRemovedEvent(const OVCL_DeviceId& id, int32_t direction);
  Filum::Util::LogFrontend* EventLog() { return &event_log; }
  Filum::Util::LogFrontend* Log() { return &log; }
  ManagerLock& Mutex() { return mutex; }
  std::mutex& StatsMutex() { return stats_mutex; }
  // Gives a newly opened input lane the speaker's last reported mute and volumes: an input
  // device opened alone has no render start to report them again.
  void ApplySpeakerState(int32_t lane);
  bool AudioLogging() const { return audio_logging; }
  bool AudioEnabled();
  void AddOpenDevice(DMDevice* device) { open_devices.insert(device); }
  void RemoveOpenDevice(DMDevice* device) { open_devices.erase(device); }
  void SetPendingStop(DMDevice* device) { pending_stop = device; }
  DMDevice* PendingStop() const { return pending_stop; }
  const uint8_t* DatabasePayload() { return device_database->GetDatabasePayload(); }
  const int32_t* SwitchOverrides() const { return switch_overrides; }
  size_t OpenDeviceCount();
  // Callers blocked in CloseOutputStream for this key.
  int32_t OutputStreamCloseWaiters(int32_t key);
  uint32_t DeviceRefcount();
  OVCL_DeviceId SelectedInput();
  OVCL_DeviceId SelectedOutput();
  DMDevice* CurrentInput();
  DMDevice* CurrentOutput();

  // Task bodies.
  void RunCloseInputStream(DMTask::CloseInputStream& task);
  void RunCloseOutputStream(DMTask::CloseOutputStream& task);
  void RunOpenInputStream(DMTask::OpenInputStream& task);
  void RunOpenOutputStream(DMTask::OpenOutputStream& task);
  void RunOpenSelectedDevices();
  void RunCloseSelectedDevices();
  void RunPauseAudio(bool stop);
  void RunResumeAudio();
  void RunSetDevice(DMTask::SetDevice& task);
  int32_t RunSetInputDevice(const OVCL_DeviceId& id);
  int32_t RunSetOutputDevice(const OVCL_DeviceId& id);
  void RunSetOutputFormat(uint32_t format);
  void RunShutdown(DMTask::DMShutdown& task);
  void RunLogging(DMTask::Logging& task);
  void RunDeviceChangeEvent(DMTask::DeviceChangeEvent& task);
  void RunDeviceError(DMTask::DeviceError& task);
  void RunForcedDeviceChange(DMTask::ForcedDeviceChange& task);
  void RunVolumeChangeEvent(DMTask::VolumeChangeEvent& task);

  // What the sub-systems report, on their own threads.
  static void OnSubSystemDeviceChange(int32_t kind, const OVCL_DeviceId* id, int32_t direction, void* context);
  static void OnAudioInterruption(uint8_t interrupted, void* context);
  static void OnVolumeChange(int32_t kind, float volume, uint8_t muted, void* context);
  void PostResult(OVCL_AsyncResultCallback callback, void* context, int32_t result);

  // Engine callbacks.
  static void EngineLog(int level, const char* text, void* context);
  static void EngineRealtimeLog(int level, const char* text, void* context);
  static void InputLaneDrained(int32_t lane, uintptr_t completion);
  static void OutputLaneDrained(int32_t lane, uintptr_t completion);
  static int LocalStreamBlock(int32_t stream, uint32_t* count, float* const* channels, int32_t* angles,
                              int32_t* levels_a, int32_t* levels_b, int32_t* gains, int32_t* end_flag, void* context);
  static void CapturedBlock(cdsp_engine* engine, const cdsp_channel_buffers* block, uint32_t frames, uint32_t type,
                            void* context);

 protected:
  DeviceManager* Manager() override { return this; }
  void ListSubSystemDevices(SubSystem* subsystem, std::vector<SSDevice>& list);

  bool StopAsyncTaskQueue();
  void AcquireSelectedDevices();
  void ReleaseSelectedDevices();
  DMDevice* OpenDevice(const OVCL_DeviceId* input, int32_t inputFormat, const OVCL_DeviceId* output,
                       int32_t outputFormat, bool force);
  DMDevice* OpenInputDeviceOnly(const OVCL_DeviceId& id, bool force);
  DMDevice* OpenOutputDeviceOnly(const OVCL_DeviceId& id, int32_t format, bool force);
  DMDevice* OpenDualDevice(const OVCL_DeviceId& input, const OVCL_DeviceId& output, bool force);
  // Starts the holder's device; one that does not start gives way to a No Device placeholder.
  void CheckOpened(DMDevice*& holder, bool input, bool output);
  bool IsFollowerSelection(const OVCL_DeviceId& id);
  OVCL_DeviceId ReportedIdFor(const OVCL_DeviceId& selection, bool input);
  void PostDeviceChange(int32_t kind, const OVCL_DeviceId& id, int32_t direction);
  // Opens the current devices again after their device failed or was replaced.
  void ReopenCurrent(const OVCL_DeviceId& input, const OVCL_DeviceId& output, bool inputUsed, bool outputUsed);
  bool OpenLocalOutputStream(LocalOutputStream* record, DMDevice* device);
  void CloseLocalOutputStream(LocalOutputStream* record, bool explicitClose);
  void FinishRecord(LocalOutputStream* record);
  void RetireRecord(LocalOutputStream* record);
  void ReleaseDevice(DMDevice*& device, bool stop);
  void SetCurrent(DMDevice*& slot, DMDevice* device);

  ManagerLock mutex;
  DMDevice* current_input_device = nullptr;   // counted
  DMDevice* current_output_device = nullptr;  // counted
  SSDevice no_device_entry;
  SSDevice default_audio_device_entry;
  SSDevice default_communications_device_entry;
  std::vector<LocalOutputStream*> retired_output_streams;
  cdsp_engine* engine = nullptr;
  bool audio_logging = false;
  std::unique_ptr<DeviceDatabaseHolder> device_database;
  std::unique_ptr<DMSyncTaskQueue> task_queue;
  std::unique_ptr<DMAsyncTaskQueue> async_task_queue;
  Filum::Util::LogFrontend log;
  Filum::Util::LogFrontend event_log;
  CallbackQueue* callback_queue;
  uint32_t audio_subsystem_kind = 0;
  SubSystem* audio_subsystem = nullptr;
  bool owns_audio_subsystem = false;
  Fake_SubSystem* file_subsystem = nullptr;
  std::mutex clients_mutex;
  std::map<int32_t, Client*> clients;
  std::mutex stats_mutex;
  std::map<uint32_t, float> speaker_state;  // volume change kind -> value (a mute as 0 or 1), under stats_mutex
  OVCL_DeviceId selected_input_device;
  OVCL_DeviceId selected_output_device;
  uint32_t input_format = 0;
  uint32_t selected_output_format = 0;
  // Clients and audio references come and go on several threads: both counts change under
  // refcount_mutex, which is a leaf below pause_mutex and the queues.
  std::mutex refcount_mutex;
  uint32_t current_device_refcount = 0;
  uint32_t extra_device_refcount = 0;
  std::set<DMDevice*> open_devices;
  DMDevice* pending_stop = nullptr;
  std::map<int32_t, LocalOutputStream*> local_output_streams;
  std::vector<LocalOutputStream*> ended_at_shutdown;  // freed with the manager, after the engine
  int32_t closes_in_flight = 0;                       // under mutex
  std::condition_variable_any close_finished;
  std::mutex stream_lock;
  DMDevice* local_input_stream = nullptr;  // counted
  InputSampleCallback input_stream_callback = nullptr;
  void* input_stream_context = nullptr;
  OVCL_DeviceChangeCallback device_change_callback = nullptr;
  OVCL_PauseCallback event_callback = nullptr;
  void* callback_context = nullptr;
  int32_t switch_overrides[20] = {};
  std::mutex pause_mutex;
  uint32_t audio_enabled = 1;
  uint32_t resume_requested = 1;
  OVCL_DeviceId reported_input_device;
  OVCL_DeviceId reported_output_device;
  OVCL_DeviceId reported_followed_input_device{};
  OVCL_DeviceId reported_followed_output_device{};
  bool input_muted = false;
};

class GenericDeviceManager : public DeviceManager {
 public:
  using DeviceManager::DeviceManager;
  int32_t GetDeviceList(OVCL_DeviceInfo* devices, uint32_t* length) override;
  int32_t GetDevice(const OVCL_DeviceId& id, OVCL_DeviceInfo* info) override;
  int32_t SetDevice(const OVCL_DeviceId& input, const OVCL_DeviceId& output, OVCL_AsyncResultCallback callback,
                    void* context) override;
  bool HasPendingChange() override { return false; }
  bool IsBusy() override { return false; }
};

}  // namespace OVCL
