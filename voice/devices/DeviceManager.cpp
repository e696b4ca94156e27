/*
 * Runs the library's audio around one engine: it starts and ends the sub-systems, opens and shares
 * devices, and ties clients' conferences and local streams to them. Most public calls check their
 * arguments and post a task; the Run methods then do the work under the manager lock. Devices are
 * counted: OpenDevice gives one reference, and each current slot, stream and stream record gives
 * its own back. A separate count of users decides when the selected devices open and close.
 * Initialize must succeed first, and Shutdown ends users before devices, and devices before the
 * engine.
 */
#include "voice/devices/DeviceManager.h"

#include <algorithm>
#include <cstring>
#include <cstdarg>
#include <exception>
#include <sstream>

#include "voice/client/Client.h"
#include "voice/client/EventRecord.h"
#include "voice/client/OVCL_Text.h"
#include "voice/client/ProtocolCodec.h"
#include "voice/devices/DMTasks.h"
#include "voice/devices/DeviceRecords.h"
#include "voice/devices/DeviceSettings.h"
#include "voice/devices/FileDevices.h"
#include "voice/devices/WASAPI_SubSystem.h"
#include "voice/engine/conference.h"
#include "voice/engine/engine.h"
#include "voice/engine/param_access.h"

namespace OVCL {

using Filum::Util::DEBUG;
using Filum::Util::ERROR;
using Filum::Util::INFO;
using Filum::Util::NOTICE;
using Filum::Util::WARNING;

namespace {

// Samples of one engine block: 20 ms at 32000 Hz.
constexpr uint32_t kEngineBlock = 640;

// Shared by every manager in the process, so two managers do not hand out the same key.
std::atomic<int32_t> g_stream_keys{0};

std::string idText(const OVCL_DeviceId& id) {
  std::ostringstream out;
  printDeviceId(out, id);
  return out.str();
}

// The event-log fields of a device's name and id.
std::string nameField(const DMDevice::Part& part) {
  // The name is a fixed array that may be full without a terminator, so strnlen limits the length
  // to the array.
  const char* name = part.entry.ovcl_device.name;
  return EventRecord::Name(std::string(name, strnlen(name, sizeof part.entry.ovcl_device.name)));
}
std::string guidField(const OVCL_DeviceId& id) { return EventRecord::GUID(idText(id)); }

std::string formatText(uint32_t format) {
  std::ostringstream out;
  printOutputFormat(out, static_cast<int32_t>(format));
  return out.str();
}

int32_t mapLevel(int level) {
  switch (level) {
    case 1:
      return ERROR;
    case 2:
      return WARNING;
    case 4:
      return INFO;
    default:
      return DEBUG;
  }
}

// "|JBUF|SFGATE|FEC" for the set bits, "|UNKNOWN(n)" for anything above the lowest four; no
// leading bar.
std::string switchText(uint32_t switches) {
  // 5 gives "|JBUF|FEC" and comes back as "JBUF|FEC". The empty test matters: substr(1) on an
  // empty string throws.
  std::string text;
  if (switches & 1) text += "|JBUF";
  if (switches & 2) text += "|SFGATE";
  if (switches & 4) text += "|FEC";
  if (switches & ~0xFu) text += "|UNKNOWN(" + std::to_string(switches) + ")";
  return text.empty() ? text : text.substr(1);
}

// The five arguments are copied into the task, so the sub-system's record is not needed after this
// returns.
void logOwner(const SubSystem::LogRecord* record, void* context) {
  std::vector<int32_t> args(record->args, record->args + 5);
  static_cast<DeviceManager*>(context)->QueueLog(record->message_id, record->level, record->format, args);
}

// Received packets are handed to the engine as owned copies.
const uint8_t* packetBytes(void*, void* packet) { return static_cast<std::vector<uint8_t>*>(packet)->data(); }
// Deletes the copy made by PushPacket. The engine calls this for packets it accepted; a refused
// one is deleted by PushPacket itself.
void releasePacket(void*, void* packet) { delete static_cast<std::vector<uint8_t>*>(packet); }

// The client pointer is the one AddClient gave to cdsp_conf_open, so a client must stay alive
// until its conference is closed. The sequence number wraps at 16 bits: 65536 arrives as 0.
void clientPacket(const cdsp_packet* packet, void* client) {
  Client::OnEngineFrame(static_cast<const uint8_t*>(packet->packet), packet->size,
                        static_cast<uint16_t>(packet->sequence), packet->timestamp, packet->marker != 0, client);
}

}  // namespace

// Builds the queues and the manager's own entries; the engine, the sub-systems and the start of
// the async queue come with Initialize. Both selections begin as the communications follower, and
// so do the reported ids, so an unchanged start selection is not announced as a new one.
DeviceManager::DeviceManager(Filum::Util::LogRouter* router, CallbackQueue* callbacks)
    : no_device_entry(makeNoDeviceEntry()),
      default_audio_device_entry(makeDefaultAudioDeviceEntry()),
      default_communications_device_entry(makeDefaultCommunicationsDeviceEntry()),
      log("Device_Manager", router),
      event_log("DM", router),
      callback_queue(callbacks),
      selected_input_device(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER),
      selected_output_device(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER),
      reported_input_device(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER),
      reported_output_device(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER) {
  retired_output_streams.reserve(10);
  task_queue = std::make_unique<DMSyncTaskQueue>(0xFFFFFFFFu, this);
  async_task_queue = std::make_unique<DMAsyncTaskQueue>(0xFFFFFFFFu, this);
  device_database = std::make_unique<DeviceDatabaseHolder>(&log, [this] { RestartWhenRunning(); });
}

// Deletes the stream records that are left. Those in ended_at_shutdown waited for this because the
// engine may call with them until it is shut down, so the engine must be gone by now.
DeviceManager::~DeviceManager() {
  for (auto* record : retired_output_streams) {
    if (record->device != nullptr) record->device->Release(true);
    delete record;
  }
  for (auto& [key, record] : local_output_streams) delete record;
  for (auto* record : ended_at_shutdown) delete record;
}

// Restarts the devices by a pause and a resume. Both are posted under pause_mutex, so a host's
// PauseAudio cannot slip in between and be undone by the resume. Nothing is done unless audio runs
// and is wanted.
void DeviceManager::RestartWhenRunning() {
  std::lock_guard<std::mutex> guard(pause_mutex);
  if (resume_requested == 1 && audio_enabled == 1) {
    postTask(std::make_shared<DMTask::PauseAudio>(false));
    postTask(std::make_shared<DMTask::ResumeAudio>());
  }
}

bool DeviceManager::AudioEnabled() {
  std::lock_guard<std::mutex> guard(pause_mutex);
  return audio_enabled != 0;
}

size_t DeviceManager::OpenDeviceCount() {
  std::lock_guard<ManagerLock> guard(mutex);
  return open_devices.size();
}

uint32_t DeviceManager::DeviceRefcount() {
  std::lock_guard<std::mutex> guard(refcount_mutex);
  return current_device_refcount;
}

OVCL_DeviceId DeviceManager::SelectedInput() {
  std::lock_guard<ManagerLock> guard(mutex);
  return selected_input_device;
}

OVCL_DeviceId DeviceManager::SelectedOutput() {
  std::lock_guard<ManagerLock> guard(mutex);
  return selected_output_device;
}

// The pointer is handed out without a reference, so it does not keep the device open.
DMDevice* DeviceManager::CurrentInput() {
  std::lock_guard<ManagerLock> guard(mutex);
  return current_input_device;
}

DMDevice* DeviceManager::CurrentOutput() {
  std::lock_guard<ManagerLock> guard(mutex);
  return current_output_device;
}

// ---- Lifecycle.

int32_t DeviceManager::Initialize(const OVCL_LibraryConfig* config, const DeviceManagerOptions* options,
                                  void* traceContext) {
  // 1 means already initialized; nothing is touched then.
  if (initialized.load(std::memory_order_acquire)) return 1;
  if (!async_task_queue->Start()) {
    log.Log("OVCLDM054", WARNING, "Internal error. Failed to start async task queue");
    return 10;
  }
  // Puts a new queue in place of the stopped one, so that a later Initialize can start it again
  // after a failure.
  auto stopQueue = [this] {
    async_task_queue->GetThread().RequestStop();
    if (!async_task_queue->GetThread().Join())
      log.Log("OVCLDM055", WARNING, "Internal error. Failed to stop async task queue");
    async_task_queue = std::make_unique<DMAsyncTaskQueue>(0xFFFFFFFFu, this);
  };
  for (int i = 0; i < 20; ++i) switch_overrides[i] = options != nullptr ? options->switch_overrides[i] : 0;
  device_change_callback = config != nullptr ? config->device_change_callback : nullptr;
  event_callback = config != nullptr ? config->pause_callback : nullptr;
  callback_context = config != nullptr ? config->context : nullptr;

  cdsp_config engineConfig{};
  engineConfig.max_input_lanes = 10;
  engineConfig.max_output_lanes = 10;
  engineConfig.max_conferences = 30;
  engineConfig.input_rate = 32000;
  engineConfig.output_rate = 32000;
  // 20 ms at 32000 Hz is 32000 * 20 / 1000 = 640 samples, the value of kEngineBlock.
  // LocalStreamBlock passes that constant to the callbacks, so the rate or block length cannot
  // change without it.
  engineConfig.block_ms = 20;
  engineConfig.stats_enabled = 1;
  engineConfig.log_fn = &EngineLog;
  engineConfig.log_ctx = this;
  engineConfig.rt_log_fn = &EngineRealtimeLog;
  engineConfig.rt_log_ctx = this;
  engineConfig.capture_tap_fn = &CapturedBlock;
  engineConfig.capture_tap_ctx = this;
  engineConfig.local_stream_fn = &LocalStreamBlock;
  engineConfig.input_lane_drained_fn = &InputLaneDrained;
  engineConfig.output_lane_drained_fn = &OutputLaneDrained;
  // These two must fit the std::vector that PushPacket puts into each packet.
  engineConfig.packet_release_fn = &releasePacket;
  engineConfig.packet_data_fn = &packetBytes;
  engineConfig.net_trace_length = 600;
  // The conferences' trace records go to the library's network-trace logs.
  if (traceContext != nullptr) {
    engineConfig.net_trace_fn = &NTLManagerBase::onEngineRecord;
    engineConfig.net_trace_ctx = traceContext;
  }
  int e = cdsp_init(&engine, &engineConfig);
  if (e != 0) {
    log.Log("OVCLDM003", ERROR, "Internal error. Failed to initialize CDSP module. Error: %d", e);
    // Set to null because other methods take a null engine as not running.
    engine = nullptr;
    stopQueue();
    return 4;
  }
  auto dropEngine = [&] {
    cdsp_shutdown(engine);
    engine = nullptr;
    stopQueue();
  };
  SubSystem::OwnerCallbacks callbacks{&logOwner, &OnSubSystemDeviceChange, &OnAudioInterruption, &OnVolumeChange, this};
  file_subsystem = new Fake_SubSystem();
  int32_t r = file_subsystem->Initialize(DeviceId::kFileSubSystem, 0, &log, &callbacks);
  if (r != SubSystem::NoError) {
    log.Log("OVCLDM004", ERROR, "Internal error. Failed to initialize file device manager. Error: %d", r);
    delete file_subsystem;
    file_subsystem = nullptr;
    dropEngine();
    return 3;
  }
  // Undoes the steps so far in reverse order. It deletes the audio sub-system without shutting it
  // down, so a path that has initialized one must do that first; an override is forgotten but not
  // deleted.
  auto dropSubsystems = [&] {
    if (owns_audio_subsystem) delete audio_subsystem;
    audio_subsystem = nullptr;
    owns_audio_subsystem = false;
    file_subsystem->Shutdown();
    delete file_subsystem;
    file_subsystem = nullptr;
    dropEngine();
  };
  uint32_t kind = config != nullptr ? config->subsystem : 0;
  if (options != nullptr && options->subsystem_override != nullptr) {
    // An override wins whatever kind the config asks for. owns_audio_subsystem stays false, so the
    // manager does not delete it.
    log.Log("", DEBUG, "Using SS override");
    audio_subsystem = options->subsystem_override;
  } else if (kind == OVCL_AUDIO_SUBSYSTEM_DEFAULT || kind == OVCL_AUDIO_SUBSYSTEM_WASAPI) {
    audio_subsystem = new WASAPI_SubSystem();
    owns_audio_subsystem = true;
    audio_subsystem_kind = OVCL_AUDIO_SUBSYSTEM_WASAPI;
  } else if (kind > OVCL_AUDIO_SUBSYSTEM_PULSEAUDIO) {
    log.Log("OVCLDM005", ERROR, "Unknown audio subsystem (%d) provided", static_cast<int>(kind));
    dropSubsystems();
    return 2;
  }
  // The other platforms' kinds have no sub-system here.
  if (audio_subsystem == nullptr) {
    std::ostringstream name;
    printAudioSubSystem(name, static_cast<int32_t>(kind));
    log.Log("OVCLDM006", ERROR, "Audio subsystem (%s) is not supported on this platform", name.str().c_str());
    dropSubsystems();
    return 9;
  }
  r = audio_subsystem->Initialize(DeviceId::kAudioSubSystem, 0, &log, &callbacks);
  if (r != SubSystem::NoError) {
    log.Log("OVCLDM007", ERROR, "Failed to correctly initialize audio subsystem. Error: %d", r);
    dropSubsystems();
    // The sub-systems are dropped already, but r is a plain value. Three causes have their own
    // result code; any other failure is 3.
    switch (r) {
      case SubSystem::AudioUnavailable:
        return 11;
      case SubSystem::OptionsRequired:
        return 12;
      case SubSystem::InsufficientPermissions:
        return 13;
      default:
        return 3;
    }
  }
  // One-way devices need two open at the same time for input and output, so they count only
  // together with multiple open devices. Without them the sub-system must offer dual devices.
  bool single = audio_subsystem->SupportsSingleDirectionDevices();
  if ((!single && !audio_subsystem->SupportsDualDevices()) ||
      (single && !audio_subsystem->SupportsMultipleOpenDevices())) {
    log.Log("OVCLDM047", WARNING, "Internal error. Subsystem did not return supported configuration");
    // This one was initialized, so it is shut down before dropSubsystems deletes it.
    audio_subsystem->Shutdown();
    dropSubsystems();
    return 3;
  }
  log.Log("OVCLDM001", INFO, "Device manager configured");
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Set last: a thread that reads true with acquire order also sees the engine and sub-systems set
  // up above.
  initialized.store(true, std::memory_order_seq_cst);
  return 0;
}

// Goes from the users inwards: clients and extra counts, then the queued tasks, the output
// streams, the current and other open devices, the input stream, and at last the sub-systems and
// the engine. A manager that is not initialized returns at once.
void DeviceManager::Shutdown() {
  if (!initialized.load(std::memory_order_acquire)) return;
  for (;;) {
    Client* client = nullptr;
    {
      // Let go of before RemoveClient, which locks the same mutex again and would block on it.
      std::lock_guard<std::mutex> guard(clients_mutex);
      if (clients.empty()) break;
      client = clients.begin()->second;
    }
    RemoveClient(client);
  }
  // Gives back the extra counts one by one; RemAudioRef returns 28 when none is left.
  while (RemAudioRef() == 0) {
  }
  // Posts a shutdown task and waits up to 5 seconds for it. The shared pointer keeps the event
  // alive for a task that runs after the wait has given up.
  auto runShutdown = [this](bool stop) {
    auto task = std::make_shared<DMTask::DMShutdown>(stop);
    postTask(task);
    bool done = task->done_event.Wait(5000);
    if (!done) log.Log("OVCLDM049", WARNING, "Internal error. Task queue did not process shutdown task");
    return done;
  };
  // This task stops nothing. Its event shows that the queue has got through the tasks posted
  // before it, such as the close posted by the last released count.
  runShutdown(false);
  {
    std::unique_lock<ManagerLock> guard(mutex);
    // A close task may be waiting for its stream's last block with the lock let go; its
    // record still holds the device.
    close_finished.wait(guard, [this] { return closes_in_flight == 0; });
    // Streams still open end here: their callers get the last call and their devices go
    // with the others below. The records stay until the engine, which may still call them,
    // is gone.
    // Taken out of the map first: releasing a device may let go of the lock, and a close task
    // must then find nothing of theirs.
    std::vector<LocalOutputStream*> open;
    for (auto& [key, record] : local_output_streams) open.push_back(record);
    local_output_streams.clear();
    for (LocalOutputStream* record : open) {
      ended_at_shutdown.push_back(record);
      FinishRecord(record);
    }
    {
      std::lock_guard<std::mutex> counts(refcount_mutex);
      // With no users counted, CheckFollowers does not open a device for an empty slot while the
      // rest is taken down.
      current_device_refcount = 0;
    }
    ReleaseDevice(current_input_device, false);
    ReleaseDevice(current_output_device, false);
    // Decided before the devices go: the local input stream's device may be one of them.
    const bool inputListed = local_input_stream != nullptr && open_devices.count(local_input_stream) != 0;
    while (!open_devices.empty()) {
      DMDevice* device = *open_devices.begin();
      // The count is read once, because the last release may free the device and it cannot be
      // asked again.
      for (int32_t n = device->RefCount(); n > 0; --n) device->Release(true);
      // Erased by address, without reading the device. This also ends the loop if the releases
      // have left it in the set.
      open_devices.erase(device);
    }
    selected_input_device = OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER;
    selected_output_device = OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER;
    // Placeholders are in no list: the local input stream's reference goes here.
    std::lock_guard<std::mutex> streams(stream_lock);
    if (input_stream_callback != nullptr) input_stream_callback(nullptr, 0, true, input_stream_context);
    input_stream_callback = nullptr;
    input_stream_context = nullptr;
    if (inputListed) local_input_stream = nullptr;  // released with the open devices above
    ReleaseDevice(local_input_stream, true);
  }
  // If the queue did not run the task in time, the teardown is done from here. StopAsyncTaskQueue
  // lets one caller through, so a late task does not repeat it.
  if (!runShutdown(true)) StopAsyncTaskQueue();
}

bool DeviceManager::StopAsyncTaskQueue() {
  bool expected = true;
  // The exchange picks a single caller: whoever finds initialized already false returns without
  // touching anything.
  if (!initialized.compare_exchange_strong(expected, false)) return false;
  // The queue's thread is joined before the sub-systems go, since its tasks may still use them.
  async_task_queue->GetThread().RequestStop();
  if (!async_task_queue->GetThread().Join())
    log.Log("OVCLDM055", WARNING, "Internal error. Failed to stop async task queue");
  async_task_queue = std::make_unique<DMAsyncTaskQueue>(0xFFFFFFFFu, this);
  std::lock_guard<ManagerLock> guard(mutex);
  if (audio_subsystem != nullptr) audio_subsystem->Shutdown();
  if (file_subsystem != nullptr) file_subsystem->Shutdown();
  if (owns_audio_subsystem) delete audio_subsystem;
  audio_subsystem = nullptr;
  owns_audio_subsystem = false;
  delete file_subsystem;
  file_subsystem = nullptr;
  cdsp_shutdown(engine);
  engine = nullptr;
  log.Log("OVCLDM002", INFO, "Device manager shut down");
  return true;
}

void DeviceManager::RunShutdown(DMTask::DMShutdown& task) {
  if (task.stop_queue) StopAsyncTaskQueue();
  // Set after the teardown, so the waiting Shutdown does not return in the middle of it.
  task.done_event.Set();
}

// RunLogging passes five arguments, so more are cut off. They are ints, so a format queued here
// can hold integer conversions but no strings.
void DeviceManager::QueueLog(const char* id, int32_t level, const char* format, std::vector<int32_t> args) {
  if (args.size() > 5) args.resize(5);
  postTask(std::make_shared<DMTask::Logging>(id, level, format, std::move(args)));
}

void DeviceManager::LogRealtimeDebug(const char* format, std::vector<int32_t> args) {
  QueueLog("DMRTDBG", DEBUG, format, std::move(args));
}

void DeviceManager::RunLogging(DMTask::Logging& task) {
  // Missing arguments become 0; printf-style functions ignore those the format does not use. A
  // format with one %d and the argument 7 gets 7, 0, 0, 0, 0.
  int32_t a[5] = {};
  for (size_t i = 0; i < task.arguments.size() && i < 5; ++i) a[i] = task.arguments[i];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  log.Log(task.message_id.c_str(), task.level, task.format.c_str(), a[0], a[1], a[2], a[3], a[4]);
#pragma GCC diagnostic pop
}

void DeviceManager::EngineLog(int level, const char* text, void* context) {
  static_cast<DeviceManager*>(context)->log.Log("CDSP", mapLevel(level), "%s", text);
}

void DeviceManager::EngineRealtimeLog(int level, const char* text, void* context) {
  // Queued and not written here, so the calling thread does no log output itself.
  static_cast<DeviceManager*>(context)->QueueLog("CDSPRT", mapLevel(level), text);
}

void DeviceManager::InputLaneDrained(int32_t, uintptr_t completion) {
  // The completion value is the address of the device whose lane has drained; 0 means that nobody
  // waits. The device must stay alive until this call.
  if (completion != 0) reinterpret_cast<DMDevice*>(completion)->OnLaneDrained(true);
}

void DeviceManager::OutputLaneDrained(int32_t, uintptr_t completion) {
  if (completion != 0) reinterpret_cast<DMDevice*>(completion)->OnLaneDrained(false);
}

void DeviceManager::CapturedBlock(cdsp_engine*, const cdsp_channel_buffers* block, uint32_t frames, uint32_t,
                                  void* context) {
  auto* self = static_cast<DeviceManager*>(context);
  // The calling thread does not wait for the lock: a block that arrives while a stream is being
  // swapped or closed is dropped.
  std::unique_lock<std::mutex> guard(self->stream_lock, std::try_to_lock);
  if (!guard.owns_lock() || self->input_stream_callback == nullptr || block == nullptr) return;
  // Just the first channel is passed on. A missing channel gives the callback null samples, with
  // the end flag still false.
  const float* samples = block->channel_ptrs != nullptr ? static_cast<const float*>(block->channel_ptrs[0]) : nullptr;
  self->input_stream_callback(samples, frames, false, self->input_stream_context);
}

void DeviceManager::postTask(std::shared_ptr<DMTask::Task> task) { task_queue->Push(std::move(task)); }

void DeviceManager::postAsyncTask(std::shared_ptr<DMTask::Task> task) { async_task_queue->Push(std::move(task)); }

void DeviceManager::PostResult(OVCL_AsyncResultCallback callback, void* context, int32_t result) {
  if (callback == nullptr || callback_queue == nullptr) return;
  callback_queue->post(new AsyncResultCallback(this, callback, result, context));
}

// ---- Clients and counts.

int32_t DeviceManager::AddClient(Client* client) {
  // -1 marks a client with no conference, so a client cannot be added twice.
  if (client->conferenceId() != -1) {
    log.Log("OVCLDM035", WARNING, "Internal error. Client already has a conference id (%d)", client->conferenceId());
    return 28;
  }
  try {
    cdsp_conf_config settings{};
    settings.codec = static_cast<uint32_t>(protocolIdConvert(client->protocol(), client->codec(), &log));
    // Codecs 5 to 8 leave the rate at 0 and set standard_flag; a codec without a case gets 24000.
    switch (client->codec()) {
      case 1:
        settings.bitrate = 6400;
        break;
      case 2:
        settings.bitrate = 8000;
        break;
      case 3:
        settings.bitrate = 16000;
        break;
      case 5:
      case 6:
      case 7:
      case 8:
        settings.bitrate = 0;
        settings.standard_flag = 1;
        break;
      default:
        settings.bitrate = 24000;
        break;
    }
    settings.bitrate2 = 48000;
    // 5 is JBUF (1) plus FEC (4), 1 is JBUF alone. The overrides from index 17 on then apply to
    // the bits 1, 2 and 4 in turn.
    uint32_t switches = client->fecSetting() != 0 ? 5u : 1u;
    static constexpr uint32_t kConferenceBits[3] = {1, 2, 4};
    applySwitchOverrides(switches, switch_overrides + 17, kConferenceBits, 3);
    log.Log("", DEBUG, "CDSP conference switches: %s", switchText(switches).c_str());
    int32_t id = -1;
    int e = engine == nullptr ? -1
                              : cdsp_conf_open(engine, &id, &settings, &clientPacket, client, switches, 1, 1, 1);
    if (e != 0) {
      log.Log("OVCLDM008", ERROR, "Starting client failed due to lack of resources. Error: %d", e);
      return 24;
    }
    client->SetConference(id);
    if (audio_logging) {
      // Taps 0 to 4 and 6. RemoveClient and SetAudioLogging use the same set, and the three must
      // agree so that each log started here is also stopped.
      for (uint32_t tap : {0u, 1u, 2u, 3u, 4u, 6u}) cdsp_conf_start_audio_log(engine, id, tap, 60);
    }
    // Each added client counts as one use of the selected devices, which RemoveClient gives back;
    // the first use opens them.
    AcquireSelectedDevices();
    std::lock_guard<std::mutex> guard(clients_mutex);
    // Read under clients_mutex, as RunVolumeChangeEvent writes it, so a mute that arrives during
    // the add is not missed.
    if (input_muted) client->SetHardwareMicMute(true);
    clients[id] = client;
    log.Log("OVCLDM009", INFO, "Client (%d) added", id);
    return 0;
  } catch (const std::exception& e) {
    log.Log("OVCLDM062", ERROR, "Internal error. Can not add client. %s", e.what());
  } catch (...) {
    log.Log("OVCLDM062", ERROR, "Internal error. Can not add client. %s", "Unknown exception.");
  }
  return 28;
}

void DeviceManager::RemoveClient(Client* client) {
  std::lock_guard<std::mutex> guard(clients_mutex);
  auto it = clients.find(client->conferenceId());
  // Both the id and the pointer must match, so a client that was not added, or was removed
  // already, is ignored.
  if (it == clients.end() || it->second != client) return;
  int32_t id = it->first;
  if (client->started()) {
    log.Log("OVCLDM058", WARNING, "Internal error. Removing client (%d) that has not been stopped, stopping", id);
    client->Stop();
  }
  for (uint32_t tap : {0u, 1u, 2u, 3u, 4u, 6u}) cdsp_conf_stop_audio_log(engine, id, tap);
  // The engine may call the client until the conference is closed, so the client is stopped before
  // this and forgotten after it.
  cdsp_conf_close(engine, id);
  ReleaseSelectedDevices();
  clients.erase(it);
  log.Log("OVCLDM010", INFO, "Client (%d) removed", id);
  client->ClearConference();
}

void DeviceManager::AcquireSelectedDevices() {
  std::lock_guard<std::mutex> guard(refcount_mutex);
  // With two clients and one AddAudioRef the count goes 1, 2, 3: the first step posts the open,
  // the others just count. The close is posted by the step from 1 back to 0.
  uint32_t n = ++current_device_refcount;
  log.Log("", DEBUG, "OpenSelectedDevices new refcount: %d", static_cast<int>(n));
  // Posted under the count's lock so an open and its close reach the queue in count order.
  if (n == 1) postTask(std::make_shared<DMTask::OpenSelectedDevices>());
}

void DeviceManager::ReleaseSelectedDevices() {
  std::lock_guard<std::mutex> guard(refcount_mutex);
  // Shutdown sets the count to 0 by itself, and a release after that must not wrap it round.
  if (current_device_refcount == 0) return;
  uint32_t n = --current_device_refcount;
  log.Log("", DEBUG, "CloseSelectedDevices new refcount: %d", static_cast<int>(n));
  if (n == 0) postTask(std::make_shared<DMTask::CloseSelectedDevices>());
}

int32_t DeviceManager::AddAudioRef() {
  {
    // Scoped, because AcquireSelectedDevices locks the same mutex. The extra count is kept apart
    // so that RemAudioRef cannot give back a use that belongs to a client.
    std::lock_guard<std::mutex> guard(refcount_mutex);
    ++extra_device_refcount;
    log.Log("", DEBUG, "Incrementing extra ref count to (%u)", extra_device_refcount);
  }
  AcquireSelectedDevices();
  return 0;
}

int32_t DeviceManager::RemAudioRef() {
  {
    std::lock_guard<std::mutex> guard(refcount_mutex);
    if (extra_device_refcount == 0) return 28;
    --extra_device_refcount;
    log.Log("", DEBUG, "Decrementing extra ref count to (%u)", extra_device_refcount);
  }
  ReleaseSelectedDevices();
  return 0;
}

void DeviceManager::SetAudioLogging(bool on) {
  std::lock_guard<ManagerLock> guard(mutex);
  if (on == audio_logging) return;
  // The open devices are switched first, then each client's conference. The flag changes last and
  // is read by AddClient for clients that come later.
  for (DMDevice* device : open_devices) device->SetAudioLogging(on);
  {
    std::lock_guard<std::mutex> clientsGuard(clients_mutex);
    for (const auto& [id, client] : clients) {
      for (uint32_t tap : {0u, 1u, 2u, 3u, 4u, 6u}) {
        if (on) {
          cdsp_conf_start_audio_log(engine, id, tap, 60);
        } else {
          cdsp_conf_stop_audio_log(engine, id, tap);
        }
      }
    }
  }
  audio_logging = on;
}

// ---- Conference operations.

int32_t DeviceManager::SetConferenceParam(int32_t conference, uint32_t param, int32_t value) {
  // The 0 and 1 are the first index and the number of values.
  return cdsp_conf_set_param(engine, conference, param, 0, 1, &value);
}
int32_t DeviceManager::SetConferenceParamFloat(int32_t conference, uint32_t param, float value) {
  return cdsp_conf_set_param_float(engine, conference, param, 0, 1, &value);
}
int32_t DeviceManager::ConferenceParamRange(uint32_t param, int32_t* min, int32_t* max, int32_t* def) {
  // Stops at the first failure, and the outputs after it are then not written.
  int r = cdsp_conf_param_min(param, min);
  if (r == 0) r = cdsp_conf_param_max(param, max);
  if (r == 0) r = cdsp_conf_param_default(param, def);
  return r;
}
int32_t DeviceManager::ConferenceParamRangeFloat(uint32_t param, float* min, float* max, float* def) {
  int r = cdsp_conf_param_min_float(param, min);
  if (r == 0) r = cdsp_conf_param_max_float(param, max);
  if (r == 0) r = cdsp_conf_param_default_float(param, def);
  return r;
}
int32_t DeviceManager::PushPacket(int32_t conference, const uint8_t* data, uint32_t size, uint16_t sequence,
                                  uint32_t, bool) {
  // The engine keeps the packet after this call, so it gets a copy of the bytes. If it takes the
  // packet, releasePacket deletes the copy later; if not, it is deleted here.
  auto* copy = new std::vector<uint8_t>(data, data + size);
  cdsp_packet packet{copy, size, 0, 0, sequence, 0, 0};
  int r = cdsp_conf_push_packet(engine, conference, &packet);
  if (r != 0) delete copy;
  return r;
}
int32_t DeviceManager::SendDtmf(int32_t conference, const uint32_t* tones, uint32_t count) {
  return cdsp_conf_send_dtmf(engine, conference, tones, count);
}
int32_t DeviceManager::CancelDtmf(int32_t conference) { return cdsp_conf_cancel_dtmf(engine, conference); }
// The engine mixes no conference into another yet: every bridge is refused as not possible,
// so no caller is told two conferences hear each other when they do not.
int32_t DeviceManager::StartBridge(int32_t, int32_t) { return -22; }
int32_t DeviceManager::StopBridge(int32_t, int32_t) { return -25; }
namespace {

// Rows of the input and output lanes' parameter tables read for the statistics.
enum : uint32_t {
  // These numbers index the engine's own parameter tables and must stay in step with them.
  kInPostVadProcLevel = 3,
  kInVoiceLevel = 4,
  kInAgcGain = 8,
  kInSnr = 12,
  kInSer = 13,
  kInLowPower = 28,
  kInLowSnr = 29,
  kInLowSer = 30,
  kInClipping = 31,
  kOutRmsLevel = 5,
  kOutChannels = 6,
};

// The lane's value of a row, or the row's default without a lane.
float InputFloat(cdsp_engine* engine, int32_t lane, uint32_t row) {
  float value = 0;
  cdsp_input_lane_param_default_float(row, &value);
  if (lane >= 0) cdsp_input_lane_get_param_float(engine, lane, row, 0, 1, &value);
  return value;
}

int32_t InputInt(cdsp_engine* engine, int32_t lane, uint32_t row) {
  int32_t value = 0;
  cdsp_input_lane_param_default(row, &value);
  if (lane >= 0) cdsp_input_lane_get_param(engine, lane, row, 0, 1, &value);
  return value;
}

}  // namespace

int32_t DeviceManager::GetConferenceParamFloat(int32_t conference, uint32_t param, float* value) {
  return cdsp_conf_get_param_float(engine, conference, param, 0, 1, value);
}

void DeviceManager::GetStats(OVCL_AudioStats* stats) {
  if (stats == nullptr) return;
  std::lock_guard<std::mutex> guard(stats_mutex);
  int32_t in = -1, out = -1;
  // Without an engine, or while audio is paused, both lanes stay -1 and the fields below get the
  // rows' default values.
  if (engine != nullptr && audio_enabled == 1) {
    cdsp_get_primary_input_lane(engine, &in);
    cdsp_get_primary_output_lane(engine, &out);
  }
  stats->transmit_level = InputFloat(engine, in, kInPostVadProcLevel);
  stats->avg_gain = InputFloat(engine, in, kInAgcGain);
  stats->snr = InputFloat(engine, in, kInSnr);
  stats->ser = InputFloat(engine, in, kInSer);
  stats->mic_clipping = InputInt(engine, in, kInClipping);
  float rmsDefault = 0;
  cdsp_output_lane_param_default_float(kOutRmsLevel, &rmsDefault);
  stats->output_level = rmsDefault;
  int32_t channels = 0;
  // The level is the plain mean over the lane's channels: -20 and -40 give -30. A channel count
  // outside 1 to 32, or one that cannot be read, leaves the default.
  if (out >= 0 && cdsp_output_lane_get_param(engine, out, kOutChannels, 0, 1, &channels) == 0 && channels > 0 &&
      channels <= 32) {
    std::vector<float> levels(static_cast<size_t>(channels), rmsDefault);
    cdsp_output_lane_get_param_float(engine, out, kOutRmsLevel, 0, static_cast<uint32_t>(channels), levels.data());
    double sum = 0;
    for (float level : levels) sum += level;
    stats->output_level = static_cast<float>(sum / channels);
  }
}

void DeviceManager::GetLevelStats(OVCL_ClientTotals* totals) {
  if (totals == nullptr) return;
  std::lock_guard<std::mutex> guard(stats_mutex);
  int32_t in = -1;
  if (engine != nullptr && audio_enabled == 1) cdsp_get_primary_input_lane(engine, &in);
  totals->voice_level = InputFloat(engine, in, kInVoiceLevel);
  totals->voice_level_low = InputInt(engine, in, kInLowPower);
  totals->noise_high = InputInt(engine, in, kInLowSnr);
  totals->echo_high = InputInt(engine, in, kInLowSer);
}
int32_t DeviceManager::GetConferenceStats(int32_t conference, EngineConferenceStats* stats) {
  // The buffer holds 18 words, of which the first six go to the caller. After an error stats is
  // left as it was.
  uint32_t words[18] = {};
  int r = cdsp_conf_get_stats(engine, conference, words);
  if (r == 0 && stats != nullptr) {
    for (int i = 0; i < 6; ++i) stats->counters[i] = words[i];
  }
  return r;
}

// ---- Sub-systems and lookups.

SubSystem* DeviceManager::SubSystemOf(const OVCL_DeviceId& id) {
  // Any id that is not the file sub-system's goes to the audio sub-system. The result can be null
  // before Initialize and after shutdown, so callers test it.
  return DeviceId::owningSubSystem(id) == DeviceId::kFileSubSystem ? static_cast<SubSystem*>(file_subsystem)
                                                                    : audio_subsystem;
}

bool DeviceManager::FindDevice(const OVCL_DeviceId& id, SSDevice& entry) {
  SubSystem* s = SubSystemOf(id);
  int32_t r = s == nullptr ? SubSystem::NotInitialized : s->GetDevice(&id, entry);
  if (r != SubSystem::NoError) {
    log.Log("OVCLDM020", NOTICE, "Failed to find device (%s) in audio subsystem. Error: %s", idText(id).c_str(),
            SubSystem::errorToString(r));
    return false;
  }
  return true;
}

// The follower entries are the manager's own: a sub-system that follows the system's defaults
// itself has none.
static bool offersFollowers(SubSystem* subsystem) { return !subsystem->ManagesDefaultDevices(); }

void DeviceManager::ListSubSystemDevices(SubSystem* subsystem, std::vector<SSDevice>& list) {
  if (subsystem == nullptr) return;
  // The entries the manager makes itself come first and only with the audio sub-system, so listing
  // both sub-systems gives them once.
  if (subsystem == audio_subsystem) {
    list.push_back(no_device_entry);
    if (offersFollowers(subsystem)) {
      list.push_back(default_audio_device_entry);
      list.push_back(default_communications_device_entry);
    }
  }
  // Marks the end of what is in the list already. A failed query cuts the list back to this size,
  // so no empty entries are left behind.
  size_t before = list.size();
  uint32_t room = 10;
  for (;;) {
    list.resize(before + room);
    uint32_t count = room;
    int32_t r = subsystem->GetDeviceList(list.data() + before, &count);
    if (r == SubSystem::NoError) {
      list.resize(before + count);
      return;
    }
    if (r != SubSystem::MoreData) {
      log.Log("OVCLDM019", WARNING, "Internal error. Audio subsystem failed to return device list. Error: %d", r);
      list.resize(before);
      return;
    }
    // MoreData puts the number needed into count. With 25 devices the first round offers 10, the
    // second 35; the extra 10 allow for devices that appear between the two calls.
    room = count + 10;
  }
}

int32_t GenericDeviceManager::GetDeviceList(OVCL_DeviceInfo* devices, uint32_t* length) {
  std::vector<SSDevice> list;
  {
    std::lock_guard<ManagerLock> guard(mutex);
    ListSubSystemDevices(audio_subsystem, list);
    ListSubSystemDevices(file_subsystem, list);
  }
  if (length == nullptr) return 14;
  // A list that does not fit returns 16 with the needed length and copies nothing, so a caller can
  // ask with length 0 first and come back with enough room.
  if (*length < list.size() || (devices == nullptr && !list.empty())) {
    *length = static_cast<uint32_t>(list.size());
    return 16;
  }
  for (size_t i = 0; i < list.size(); ++i) devices[i] = list[i].ovcl_device;
  *length = static_cast<uint32_t>(list.size());
  return 0;
}

int32_t GenericDeviceManager::GetDevice(const OVCL_DeviceId& id, OVCL_DeviceInfo* info) {
  std::lock_guard<ManagerLock> guard(mutex);
  // The manager's own three entries are answered without asking a sub-system. For other ids, 9
  // means that the device was not found.
  if (DeviceId::isNoDevice(id)) {
    *info = no_device_entry.ovcl_device;
    return 0;
  }
  if (id == OVCL_DEFAULT_AUDIO_FOLLOWER) {
    *info = default_audio_device_entry.ovcl_device;
    return 0;
  }
  if (id == OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER) {
    *info = default_communications_device_entry.ovcl_device;
    return 0;
  }
  SSDevice entry;
  if (!FindDevice(id, entry)) return 9;
  *info = entry.ovcl_device;
  return 0;
}

int32_t GenericDeviceManager::SetDevice(const OVCL_DeviceId& input, const OVCL_DeviceId& output,
                                        OVCL_AsyncResultCallback callback, void* context) {
  SubSystem* a = SubSystemOf(input);
  SubSystem* b = SubSystemOf(output);
  // 21 is returned at once for a selection that the sub-systems do not allow. A result of 0 says
  // just that the task is queued; the callback gets the outcome.
  if (a == nullptr || b == nullptr || !a->SupportsDeviceSelection() || !b->SupportsDeviceSelection()) return 21;
  postTask(std::make_shared<DMTask::SetDevice>(input, output, callback, context));
  return 0;
}

int32_t DeviceManager::SetInputDevice(const OVCL_DeviceId& id, OVCL_AsyncResultCallback callback, void* context) {
  SubSystem* s = SubSystemOf(id);
  // A one-way selection also needs a sub-system with one-way devices; a dual-only one has to be
  // set through SetDevice.
  if (s == nullptr || !s->SupportsSingleDirectionDevices() || !s->SupportsDeviceSelection()) return 21;
  postTask(std::make_shared<DMTask::SetInputDevice>(id, callback, context));
  return 0;
}

int32_t DeviceManager::SetOutputDevice(const OVCL_DeviceId& id, OVCL_AsyncResultCallback callback, void* context) {
  SubSystem* s = SubSystemOf(id);
  if (s == nullptr || !s->SupportsSingleDirectionDevices() || !s->SupportsDeviceSelection()) return 21;
  postTask(std::make_shared<DMTask::SetOutputDevice>(id, callback, context));
  return 0;
}

int32_t DeviceManager::SetPreferredOutputFormat(uint32_t format) {
  postTask(std::make_shared<DMTask::SetOutputFormat>(format));
  return 0;
}

int32_t DeviceManager::PauseAudio(bool stop) {
  // The wish and its task change under one lock, so their order is the same for every thread.
  // RestartWhenRunning reads the wish under it too.
  std::lock_guard<std::mutex> guard(pause_mutex);
  resume_requested = 0;
  postTask(std::make_shared<DMTask::PauseAudio>(stop));
  return 0;
}

int32_t DeviceManager::ResumeAudio() {
  std::lock_guard<std::mutex> guard(pause_mutex);
  resume_requested = 1;
  postTask(std::make_shared<DMTask::ResumeAudio>());
  return 0;
}

int32_t DeviceManager::GetInputDevice(OVCL_DeviceInfo* info) {
  std::lock_guard<ManagerLock> guard(mutex);
  // A follower is answered with its own entry, not the device behind it; GetFollowedDevice gives
  // that one. Where the sub-system follows the defaults itself, the entry comes from the open
  // device, or from a lookup when none is open.
  const OVCL_DeviceId& sel = selected_input_device;
  SubSystem* s = SubSystemOf(sel);
  if (DeviceId::isNoDevice(sel)) {
    *info = no_device_entry.ovcl_device;
  } else if (DeviceId::isFollower(sel) && s != nullptr && offersFollowers(s)) {
    *info = sel.bytes[0] == 1 ? default_audio_device_entry.ovcl_device : default_communications_device_entry.ovcl_device;
  } else if (current_input_device != nullptr) {
    *info = current_input_device->Input().entry.ovcl_device;
  } else {
    SSDevice entry;
    *info = FindDevice(sel, entry) ? entry.ovcl_device : no_device_entry.ovcl_device;
  }
  return 0;
}

int32_t DeviceManager::GetOutputDevice(OVCL_DeviceInfo* info, uint32_t* format) {
  std::lock_guard<ManagerLock> guard(mutex);
  const OVCL_DeviceId& sel = selected_output_device;
  SubSystem* s = SubSystemOf(sel);
  uint32_t fmt;
  if (DeviceId::isNoDevice(sel)) {
    *info = no_device_entry.ovcl_device;
    fmt = chooseOutputFormat(info->supported_formats, selected_output_format);
  } else if (DeviceId::isFollower(sel) && s != nullptr && offersFollowers(s)) {
    *info = sel.bytes[0] == 1 ? default_audio_device_entry.ovcl_device : default_communications_device_entry.ovcl_device;
    SSDevice followed;
    // For a follower the format depends on the device behind it, so that device is looked up; with
    // none found it is mono.
    fmt = FindDevice(ResolveFollower(sel, false), followed)
              ? chooseOutputFormat(followed.ovcl_device.supported_formats, selected_output_format)
              : OVCL_OUTPUT_FORMAT_MONO;
  } else if (current_output_device != nullptr) {
    *info = current_output_device->Output().entry.ovcl_device;
    // An open device tells the format it really uses, which need not be the selected one.
    fmt = static_cast<uint32_t>(current_output_device->GetFormat());
  } else {
    SSDevice entry;
    *info = FindDevice(sel, entry) ? entry.ovcl_device : no_device_entry.ovcl_device;
    fmt = chooseOutputFormat(info->supported_formats, selected_output_format);
  }
  if (format != nullptr) *format = fmt;
  return 0;
}

// ---- File devices.

int32_t DeviceManager::AddFileInputDevice(OVCL_DeviceId* id, const std::string& name, const std::string& file,
                                          int32_t repeat) {
  std::lock_guard<ManagerLock> guard(mutex);
  if (file_subsystem == nullptr) return 21;
  int32_t r = file_subsystem->AddFileInputDevice(id, name, file, repeat);
  if (r == SubSystem::NoError) return 0;
  if (r == SubSystem::NotSupported) return 21;
  if (r == SubSystem::DeviceFailed || r == SubSystem::InsufficientResources || r == SubSystem::IOError) return 18;
  return 28;
}

int32_t DeviceManager::AddFileOutputDevice(OVCL_DeviceId* id, const std::string& name, const std::string& file) {
  std::lock_guard<ManagerLock> guard(mutex);
  if (file_subsystem == nullptr) return 21;
  int32_t r = file_subsystem->AddFileOutputDevice(id, name, file);
  if (r == SubSystem::NoError) return 0;
  if (r == SubSystem::NotSupported) return 21;
  if (r == SubSystem::DeviceFailed || r == SubSystem::InsufficientResources || r == SubSystem::IOError) return 18;
  return 28;
}

int32_t DeviceManager::RemDevice(const OVCL_DeviceId& id) {
  std::lock_guard<ManagerLock> guard(mutex);
  if (file_subsystem == nullptr) return 21;
  int32_t r = file_subsystem->RemoveDevice(&id);
  if (r == SubSystem::NoError) return 0;
  return r == SubSystem::UnknownDevice ? 9 : 28;
}

// ---- Opening devices.

void DeviceManager::ReleaseDevice(DMDevice*& device, bool stop) {
  DMDevice* d = device;
  // Cleared before the release: Release may let go of the manager lock while it stops the device,
  // and another thread must then not find the old pointer.
  device = nullptr;
  if (d != nullptr) d->Release(stop);
}

// Takes over the reference that comes with the device. The slot is changed before the old device
// is released, for the same reason as in ReleaseDevice.
void DeviceManager::SetCurrent(DMDevice*& slot, DMDevice* device) {
  if (slot == device) {
    if (device != nullptr) device->Release(false);  // the slot already holds a reference
    return;
  }
  DMDevice* old = slot;
  slot = device;
  if (old != nullptr) old->Release(false);
}

// Returns a device with one reference that the caller must give back, or null. The device is
// opened here but not started.
DMDevice* DeviceManager::OpenDevice(const OVCL_DeviceId* input, int32_t inputFormat, const OVCL_DeviceId* output,
                                    int32_t outputFormat, bool force) {
  if (input == nullptr && output == nullptr) return nullptr;
  std::lock_guard<ManagerLock> guard(mutex);
  OVCL_DeviceId in{}, out{};
  // Copies, because a one-way request may get its other direction filled in below.
  if (input != nullptr) in = *input;
  if (output != nullptr) out = *output;
  bool hasIn = input != nullptr, hasOut = output != nullptr;
  SubSystem* s = SubSystemOf(hasIn ? in : out);
  if (s == nullptr) return nullptr;
  // A sub-system with dual devices alone gets the same id for both directions, and the missing
  // format from the manager's settings. Callers that asked for one direction may therefore get a
  // device with two.
  if (hasIn != hasOut && !s->SupportsSingleDirectionDevices()) {
    log.Log("OVCLDM032", NOTICE,
            "The audio subsystem only supports input and output devices. Forcing this device to open as an input and "
            "output device");
    if (hasIn) {
      event_log.Log("SPL41", INFO,
                    "Audio system does not support opening separate input and output devices. Opening input device "
                    "with %s as dual device.",
                    guidField(in).c_str());
      out = in;
      outputFormat = static_cast<int32_t>(selected_output_format);
    } else {
      event_log.Log("SPL42", INFO,
                    "Audio system does not support opening separate input and output devices. Opening output device "
                    "with %s and output %s as dual device.",
                    guidField(out).c_str(), EventRecord::Format(static_cast<uint32_t>(outputFormat)).c_str());
      in = out;
      inputFormat = static_cast<int32_t>(input_format);
    }
    hasIn = hasOut = true;
  }
  const OVCL_DeviceId* pin = hasIn ? &in : nullptr;
  const OVCL_DeviceId* pout = hasOut ? &out : nullptr;
  for (DMDevice* d : open_devices) {
    // An open device is shared if its directions, ids and formats match; the new user gets its own
    // reference.
    if (d->HasInput() == hasIn && d->HasOutput() == hasOut && d->Matches(pin, inputFormat, pout, outputFormat)) {
      log.Log("", DEBUG, "Device (%s) found in cache with refcount: %d", d->GetDescription().c_str(), d->RefCount());
      d->AddRef();
      return d;
    }
  }
  bool follower = (hasIn && DeviceId::isFollower(in)) || (hasOut && DeviceId::isFollower(out));
  auto make = [&](const OVCL_DeviceId& i, const OVCL_DeviceId& o) -> DMDevice* {
    if (hasIn && hasOut) return new DMDualDevice(this, i, inputFormat, o, outputFormat);
    if (hasIn) return new DMInputDevice(this, i, inputFormat);
    return new DMOutputDevice(this, o, outputFormat);
  };
  DMDevice* device = make(in, out);
  // Counted before Open, so that the Release after a failed open takes the count back to 0.
  device->AddRef();
  // Users give their devices up one by one: releasing every count at once would leave the
  // current slots and the streams pointing at freed devices.
  if (!s->SupportsMultipleOpenDevices()) CloseAllDevicesExcept(device);
  if (device->Open()) return device;
  device->Release(false);
  // Followers get the placeholder even without force, as they can move to a real device later. A
  // fixed id without force returns null, which lets RunSetInputDevice keep the old selection.
  if (force || follower) {
    log.Log("OVCLDM043", NOTICE, "Opening device failed, opening OVCL_NO_DEVICE");
    DMDevice* none = make(OVCL_NO_DEVICE, OVCL_NO_DEVICE);
    none->AddRef();
    none->Open();
    return none;
  }
  log.Log("OVCLDM042", NOTICE, "Opening device failed");
  return nullptr;
}

DMDevice* DeviceManager::OpenInputDeviceOnly(const OVCL_DeviceId& id, bool force) {
  log.Log("OVCLDM039", INFO, "Opening input device (%s)", idText(id).c_str());
  DMDevice* d = OpenDevice(&id, static_cast<int32_t>(input_format), nullptr, 0, force);
  if (d == nullptr) event_log.Log("SPL29", INFO, "Input device with %s could not be opened.", guidField(id).c_str());
  return d;
}

DMDevice* DeviceManager::OpenOutputDeviceOnly(const OVCL_DeviceId& id, int32_t format, bool force) {
  log.Log("OVCLDM040", INFO, "Opening output device (%s) with format (%s)", idText(id).c_str(),
          formatText(static_cast<uint32_t>(format)).c_str());
  DMDevice* d = OpenDevice(nullptr, 0, &id, format, force);
  if (d == nullptr)
    event_log.Log("SPL30", INFO, "Output device with %s and %s could not be opened.", guidField(id).c_str(),
                  EventRecord::Format(static_cast<uint32_t>(format)).c_str());
  return d;
}

DMDevice* DeviceManager::OpenDualDevice(const OVCL_DeviceId& input, const OVCL_DeviceId& output, bool force) {
  log.Log("OVCLDM041", INFO, "Opening input/output device (%s:%s) with format (%s)", idText(input).c_str(),
          idText(output).c_str(), formatText(selected_output_format).c_str());
  DMDevice* d = OpenDevice(&input, static_cast<int32_t>(input_format), &output,
                           static_cast<int32_t>(selected_output_format), force);
  if (d == nullptr)
    event_log.Log("SPL28", INFO, "Failed opening dual device with %s and %s.",
                  (idText(input) + " : " + idText(output)).c_str(), formatText(selected_output_format).c_str());
  return d;
}

// ---- Selection tasks.

void DeviceManager::RunOpenSelectedDevices() {
  std::lock_guard<ManagerLock> guard(mutex);
  log.Log("OVCLDM030", INFO, "Opening the selected input (%s) and output (%s) device with format (%s)",
          idText(selected_input_device).c_str(), idText(selected_output_device).c_str(),
          formatText(selected_output_format).c_str());
  SubSystem* s = SubSystemOf(selected_input_device);
  // One dual device serves both slots when both selections belong to the same sub-system and it
  // offers dual devices.
  if (s != nullptr && s == SubSystemOf(selected_output_device) && s->SupportsDualDevices()) {
    DMDevice* d = OpenDualDevice(selected_input_device, selected_output_device, true);
    CheckOpened(d, true, true);
    if (d == nullptr) return;
    d->AddRef();
    SetCurrent(current_input_device, d);
    SetCurrent(current_output_device, d);
    d->SetPrimary();
    return;
  }
  DMDevice* in = OpenInputDeviceOnly(selected_input_device, true);
  // CheckOpened starts the device and may swap it for another, so the pointer goes into the slot
  // only afterwards.
  CheckOpened(in, true, false);
  if (in != nullptr) {
    SetCurrent(current_input_device, in);
    in->SetPrimary();
  }
  DMDevice* out = OpenOutputDeviceOnly(selected_output_device, static_cast<int32_t>(selected_output_format), true);
  CheckOpened(out, false, true);
  if (out != nullptr) {
    SetCurrent(current_output_device, out);
    out->SetPrimary();
  }
}

void DeviceManager::RunCloseSelectedDevices() {
  std::lock_guard<ManagerLock> guard(mutex);
  log.Log("OVCLDM031", INFO, "Closing the selected input and output device");
  // A dual device is in both slots with two references, so both releases are needed.
  ReleaseDevice(current_input_device, false);
  ReleaseDevice(current_output_device, false);
}

void DeviceManager::RunPauseAudio(bool stop) {
  std::lock_guard<ManagerLock> guard(mutex);
  {
    std::lock_guard<std::mutex> pause(pause_mutex);
    // Off before anything stops: a stream open that gets in while a stop waits finds audio
    // disabled and is cancelled.
    audio_enabled = 0;
  }
  log.Log("OVCLDM044", INFO, "Pausing audio");
  {
    std::lock_guard<std::mutex> streams(stream_lock);
    if (input_stream_callback != nullptr) input_stream_callback(nullptr, 0, true, input_stream_context);
    input_stream_callback = nullptr;
    input_stream_context = nullptr;
    ReleaseDevice(local_input_stream, true);
  }
  auto streams = local_output_streams;
  for (auto& [key, record] : streams) {
    CloseLocalOutputStream(record, true);
    if (stop) record->done_event.Set();
    ReleaseDevice(record->device, stop);
  }
  // A stop that waits for its lanes lets go of the lock, and a device removed meanwhile may be
  // destroyed by the removal path: each device is looked up again (pointer, then instance)
  // before it is stopped.
  std::vector<std::pair<DMDevice*, uint32_t>> devices;
  // The instance is noted while the device is surely there; the check in the loop asks the set
  // first and reads the device after.
  for (DMDevice* d : open_devices) devices.emplace_back(d, d->Instance());
  for (auto [d, instance] : devices) {
    if (open_devices.count(d) == 0 || d->Instance() != instance) continue;
    d->Stop(stop);
  }
  // 0 tells the host that audio is paused; RunResumeAudio sends 1.
  if (callback_queue != nullptr) callback_queue->post(new EventCallback(this, event_callback, 0, callback_context));
}

void DeviceManager::RunResumeAudio() {
  std::lock_guard<ManagerLock> guard(mutex);
  {
    std::lock_guard<std::mutex> pause(pause_mutex);
    audio_enabled = 1;
  }
  log.Log("OVCLDM045", INFO, "Resuming audio");
  auto devices = open_devices;
  for (DMDevice* d : devices) {
    if (!d->Start()) {
      // Resuming is all or nothing: one failed start stops the open devices again, and the host
      // hears 0, paused.
      for (DMDevice* other : open_devices) other->Stop(true);
      if (callback_queue != nullptr) callback_queue->post(new EventCallback(this, event_callback, 0, callback_context));
      std::lock_guard<std::mutex> pause(pause_mutex);
      audio_enabled = 0;
      return;
    }
  }
  if (callback_queue != nullptr) callback_queue->post(new EventCallback(this, event_callback, 1, callback_context));
  // CheckFollowers is called without the lock and takes it itself, so the slots may have changed
  // by the time it is held again; they are read after this.
  int32_t depth = mutex.UnlockAll();
  CheckFollowers();
  mutex.Relock(depth);
  // Placeholders stood in for devices that could not open: try the selection again.
  bool input = current_input_device != nullptr && current_input_device->IsNoDevice();
  bool output = current_output_device != nullptr && current_output_device->IsNoDevice();
  if (input) ReleaseDevice(current_input_device, false);
  if (output) ReleaseDevice(current_output_device, false);
  SubSystem* s = SubSystemOf(selected_input_device);
  // One side alone is opened one-way; the dual open needs both slots to have been placeholders.
  if (input && output && s != nullptr && s == SubSystemOf(selected_output_device) && s->SupportsDualDevices()) {
    DMDevice* d = OpenDualDevice(selected_input_device, selected_output_device, true);
    CheckOpened(d, true, true);
    if (d != nullptr) {
      d->AddRef();
      current_input_device = d;
      current_output_device = d;
    }
  } else {
    if (input) {
      current_input_device = OpenInputDeviceOnly(selected_input_device, true);
      CheckOpened(current_input_device, true, false);
    }
    if (output) {
      current_output_device =
          OpenOutputDeviceOnly(selected_output_device, static_cast<int32_t>(selected_output_format), true);
      CheckOpened(current_output_device, false, true);
    }
  }
  if (current_input_device != nullptr) current_input_device->SetPrimary();
  if (current_output_device != nullptr) current_output_device->SetPrimary();
}

void DeviceManager::RunSetDevice(DMTask::SetDevice& task) {
  std::lock_guard<ManagerLock> guard(mutex);
  SubSystem* s = SubSystemOf(task.input);
  if (s != nullptr && s == SubSystemOf(task.output) && s->SupportsDualDevices()) {
    // Opened before the old devices are released and without force: if it fails, the selection
    // stays as it was and the host gets 9.
    DMDevice* d = OpenDualDevice(task.input, task.output, false);
    if (d == nullptr) {
      log.Log("OVCLDM022", NOTICE, "Failed to open the input/output device (%s) with format (%s)",
              idText(task.input).c_str(), formatText(selected_output_format).c_str());
      event_log.Log("SPL40", INFO, "Failed to select device with %s and output %s as a new dual device.",
                    guidField(task.input).c_str(), EventRecord::Format(selected_output_format).c_str());
      PostResult(task.result_callback, task.context, 9);
      return;
    }
    ReleaseDevice(current_input_device, false);
    ReleaseDevice(current_output_device, false);
    selected_input_device = task.input;
    selected_output_device = task.output;
    log.Log("OVCLDM023", INFO, "Input/output device (%s) with format (%s) is now being used",
            d->GetDescription().c_str(), formatText(selected_output_format).c_str());
    event_log.Log("SPL35", INFO, "Dual device %s selected with %s and %s.", nameField(d->Input()).c_str(),
                  EventRecord::GUID(d->GetIdText()).c_str(), EventRecord::Format(selected_output_format).c_str());
    // With no users the open was a test that the device works. The host is told of the new
    // selection and the device is given back; the first user opens it again.
    if (DeviceRefcount() != 0) {
      CheckOpened(d, true, true);
      if (d != nullptr) {
        d->AddRef();
        current_input_device = d;
        current_output_device = d;
        d->SetPrimary();
      }
    } else {
      d->NotifyCurrent();
      log.Log("", DEBUG, "current_device_refcount is 0 so closing the current devices");
      d->Release(false);
    }
    PostResult(task.result_callback, task.context, 0);
    return;
  }
  log.Log("OVCLDM021", NOTICE,
          "Audio subsystem does not support setting both devices at the same time. Splitting into two separate calls");
  // Through the manager's own operations, so each id meets its sub-system's checks.
  int32_t a = SetInputDevice(task.input, nullptr, nullptr);
  // Both calls just queue their tasks, without a callback, so this result tells whether they were
  // accepted: the input's error if there is one, otherwise the output's.
  int32_t b = SetOutputDevice(task.output, nullptr, nullptr);
  PostResult(task.result_callback, task.context, a != 0 ? a : b);
}

// Same order as in RunSetDevice: open the new device, then release the old one, then change the
// selection. A failure to start later does not undo the selection; a placeholder takes the slot.
int32_t DeviceManager::RunSetInputDevice(const OVCL_DeviceId& id) {
  std::lock_guard<ManagerLock> guard(mutex);
  DMDevice* d = OpenInputDeviceOnly(id, false);
  if (d == nullptr) {
    log.Log("OVCLDM024", NOTICE, "Failed to open the input device (%s)", idText(id).c_str());
    event_log.Log("SPL38", INFO, "Failed to select device with %s as a new input device.", guidField(id).c_str());
    return 9;
  }
  ReleaseDevice(current_input_device, false);
  selected_input_device = id;
  log.Log("OVCLDM025", INFO, "Input device (%s) is now being used", d->GetDescription().c_str());
  event_log.Log("SPL33", INFO, "Input device %s selected with %s.", nameField(d->Input()).c_str(),
                guidField(id).c_str());
  if (DeviceRefcount() != 0) {
    current_input_device = d;
    CheckOpened(current_input_device, true, false);
    if (current_input_device != nullptr) current_input_device->SetPrimary();
  } else {
    d->NotifyCurrent();
    d->Release(false);
  }
  return 0;
}

int32_t DeviceManager::RunSetOutputDevice(const OVCL_DeviceId& id) {
  std::lock_guard<ManagerLock> guard(mutex);
  DMDevice* d = OpenOutputDeviceOnly(id, static_cast<int32_t>(selected_output_format), false);
  if (d == nullptr) {
    log.Log("OVCLDM026", NOTICE, "Failed to open the output device (%s)", idText(id).c_str());
    event_log.Log("SPL39", INFO, "Failed to select device with %s and output %s as a new output device.",
                  guidField(id).c_str(), EventRecord::Format(selected_output_format).c_str());
    return 9;
  }
  // Streams end when the output moves to another device, since they were opened on the old one. A
  // mere change of format keeps the id and leaves them alone.
  if (current_output_device != nullptr && !(current_output_device->Output().id == d->Output().id)) {
    OVCL_DeviceId old = current_output_device->Output().id;
    auto streams = local_output_streams;
    for (auto& [key, record] : streams) {
      if (record->device != nullptr && record->device->UsesDevice(old)) {
        CloseLocalOutputStream(record, true);
        record->done_event.Set();
        ReleaseDevice(record->device, true);
      }
    }
  }
  ReleaseDevice(current_output_device, false);
  selected_output_device = id;
  log.Log("OVCLDM027", INFO, "Output device (%s) with format (%s) is now being used", idText(id).c_str(),
          formatText(static_cast<uint32_t>(d->GetFormat())).c_str());
  event_log.Log("SPL34", INFO, "Output device %s selected with %s and output %s.", nameField(d->Output()).c_str(),
                guidField(id).c_str(), EventRecord::Format(static_cast<uint32_t>(d->GetFormat())).c_str());
  if (DeviceRefcount() != 0) {
    current_output_device = d;
    CheckOpened(current_output_device, false, true);
    if (current_output_device != nullptr) current_output_device->SetPrimary();
  } else {
    d->NotifyCurrent();
    d->Release(false);
  }
  return 0;
}

void DeviceManager::RunSetOutputFormat(uint32_t format) {
  std::lock_guard<ManagerLock> guard(mutex);
  selected_output_format = format;
  // The format is remembered even with no device open; the next open uses it.
  if (current_output_device == nullptr) return;
  auto current = static_cast<uint32_t>(current_output_device->GetFormat());
  if (current == format) return;
  // Format 0 is met by a device that already runs in format 2. If it runs in 1, the selection
  // becomes 2, and the device is reopened if its supported formats have that bit: 1 & 2 gives 0
  // and nothing more happens, 3 & 2 gives 2.
  if (format == 0 && current == 2) return;
  if (format == 0 && current == 1) selected_output_format = 2;
  if ((selected_output_format & current_output_device->Output().entry.ovcl_device.supported_formats) == 0) return;
  SubSystem* s = SubSystemOf(selected_input_device);
  // Selecting the present devices again reopens them in the new format.
  if (s != nullptr && s == SubSystemOf(selected_output_device) && s->SupportsDualDevices()) {
    DMTask::SetDevice task(selected_input_device, selected_output_device, nullptr, nullptr);
    RunSetDevice(task);
  } else {
    RunSetOutputDevice(selected_output_device);
  }
}

// ---- Local streams.

int32_t DeviceManager::OpenInputStream(InputSampleCallback callback, void* context) {
  std::lock_guard<ManagerLock> guard(mutex);
  // 8 means that a placeholder stands in for the input. An empty slot is accepted, since the task
  // opens the device itself.
  if (current_input_device != nullptr && current_input_device->IsNoDevice()) return 8;
  postTask(std::make_shared<DMTask::OpenInputStream>(callback, context));
  return 0;
}

int32_t DeviceManager::CloseInputStream() {
  auto task = std::make_shared<DMTask::CloseInputStream>();
  postTask(task);
  // Waits without a time limit; the task sets the event even if no stream is open.
  task->done_event.Wait();
  return 0;
}

int32_t DeviceManager::OpenOutputStream(const OVCL_DeviceId& id, uint32_t format, OutputSampleCallback callback,
                                        void* context, int32_t* key) {
  std::lock_guard<ManagerLock> guard(mutex);
  if (DeviceId::isNoDevice(id) && current_output_device != nullptr && current_output_device->IsNoDevice()) return 8;
  auto* record = new LocalOutputStream();
  record->manager = this;
  record->key = g_stream_keys.fetch_add(1);
  // Made in advance, so every way of closing posts the same task and callers that wait share its
  // event.
  record->close_task = std::make_shared<DMTask::CloseOutputStream>(record->key);
  if (key != nullptr) *key = record->key;
  // In the map before the task is posted, so the key can be closed before the stream has opened.
  local_output_streams[record->key] = record;
  postTask(std::make_shared<DMTask::OpenOutputStream>(record->key, id, format, callback, context));
  return 0;
}

int32_t DeviceManager::CloseOutputStream(int32_t key) {
  // A second close of the same key waits on the same task as the first.
  std::shared_ptr<DMTask::CloseOutputStream> task;
  {
    std::lock_guard<ManagerLock> guard(mutex);
    auto it = local_output_streams.find(key);
    if (it == local_output_streams.end()) {
      log.Log("OVCLDM013", NOTICE, "Closing unknown output stream (%d). It may have been automatically closed", key);
      return 5;
    }
    task = it->second->close_task;
    ++task->waiters;
    CloseLocalOutputStream(it->second, true);
  }
  // Waited for without the lock, which the close task needs. The shared pointer keeps the event
  // alive after the record is deleted.
  task->done_event.Wait();
  --task->waiters;
  return 0;
}

int32_t DeviceManager::OutputStreamCloseWaiters(int32_t key) {
  std::lock_guard<ManagerLock> guard(mutex);
  auto it = local_output_streams.find(key);
  return it == local_output_streams.end() ? 0 : it->second->close_task->waiters.load();
}

void DeviceManager::RunCloseInputStream(DMTask::CloseInputStream& task) {
  {
    std::lock_guard<ManagerLock> guard(mutex);
    std::lock_guard<std::mutex> streams(stream_lock);
    if (local_input_stream != nullptr) {
      if (input_stream_callback != nullptr) input_stream_callback(nullptr, 0, true, input_stream_context);
      ReleaseDevice(local_input_stream, false);
      input_stream_callback = nullptr;
      input_stream_context = nullptr;
      log.Log("OVCLDM018", INFO, "Input stream closed");
    } else {
      log.Log("OVCLDM017", NOTICE, "Closing input stream but it is not open. It may have been automatically closed");
    }
  }
  task.done_event.Set();
}

void DeviceManager::RunOpenInputStream(DMTask::OpenInputStream& task) {
  std::lock_guard<ManagerLock> guard(mutex);
  // Each way out without a stream makes the closing call, so the host learns the end through the
  // callback it passed in.
  auto end = [&] {
    if (task.callback != nullptr) task.callback(nullptr, 0, true, task.context);
  };
  if (!AudioEnabled()) {
    log.Log("OVCLDM057", INFO, "Cancelling opening of input stream on device (%s) as the audio is paused",
            idText(selected_input_device).c_str());
    end();
    return;
  }
  DMDevice* d = OpenInputDeviceOnly(selected_input_device, false);
  if (d == nullptr) {
    log.Log("OVCLDM015", NOTICE, "Failed to open device (%s) for input stream", idText(selected_input_device).c_str());
    end();
    return;
  }
  if (!d->Start()) {
    log.Log("OVCLDM051", NOTICE, "Failed to start device (%s) for input stream", d->GetDescription().c_str());
    end();
    d->Release(false);
    return;
  }
  d->SetPrimary();
  log.Log("OVCLDM016", INFO, "Input stream opened on device (%s) lane (%d)", d->GetDescription().c_str(),
          d->Input().lane_id);
  // Taken late, so CapturedBlock misses the lock just during the swap and not while the device
  // opens.
  std::lock_guard<std::mutex> streams(stream_lock);
  // There is one input stream at a time: a new one takes the old one's place and gives its device
  // back.
  DMDevice* old = local_input_stream;
  local_input_stream = d;
  input_stream_callback = task.callback;
  input_stream_context = task.context;
  if (old != nullptr) old->Release(false);
}

void DeviceManager::RunOpenOutputStream(DMTask::OpenOutputStream& task) {
  std::lock_guard<ManagerLock> guard(mutex);
  auto end = [&] {
    if (task.callback != nullptr) task.callback(nullptr, 0, nullptr, nullptr, nullptr, nullptr, true, task.context);
  };
  if (!AudioEnabled()) {
    log.Log("OVCLDM056", INFO, "Cancelling opening of output stream on device (%s) as the audio is paused",
            idText(task.device).c_str());
    end();
    return;
  }
  auto it = local_output_streams.find(task.stream_key);
  // The stream was closed while its open was still queued.
  if (it == local_output_streams.end()) {
    end();
    return;
  }
  LocalOutputStream* record = it->second;
  // Stored before the engine gets the record, since the first block may come at once.
  record->callback = task.callback;
  record->context = task.context;
  OVCL_DeviceId id = task.device;
  SubSystem* s = SubSystemOf(id);
  if (!DeviceId::isNoDevice(id) && s != nullptr && !s->SupportsMultipleOpenDevices()) {
    log.Log("OVCLDM050", NOTICE,
            "The audio subsystem only supports opening output stream on selected device (%s), using the selected device",
            idText(selected_output_device).c_str());
    // OVCL_NO_DEVICE is used here as the sign for the selected output, whatever it is.
    id = OVCL_NO_DEVICE;
  }
  if (DeviceId::isNoDevice(id)) {
    record->follows_selected = true;
    id = selected_output_device;
  }
  int32_t format = static_cast<int32_t>(task.format != 0 ? task.format : selected_output_format);
  DMDevice* d = OpenOutputDeviceOnly(id, format, false);
  if (d != nullptr && !d->IsNoDevice()) {
    // OpenLocalOutputStream takes over the reference and gives it back if it fails.
    if (OpenLocalOutputStream(record, d)) return;
  } else if (d != nullptr) {
    d->Release(false);
  }
  // Makes the closing call and wakes callers that wait in CloseOutputStream, so it must come
  // before the delete.
  FinishRecord(record);
  local_output_streams.erase(task.stream_key);
  delete record;
}

bool DeviceManager::OpenLocalOutputStream(LocalOutputStream* record, DMDevice* device) {
  // CloseOutputStream may have been called between the post and this task.
  if (record->closing.load()) {
    device->Release(false);
    return false;
  }
  record->device = device;
  if (!device->Start()) {
    ReleaseDevice(record->device, false);
    return false;
  }
  record->lane_id = device->Output().lane_id;
  // The engine gets the record as its context and hands it to LocalStreamBlock, so from here on
  // the record must outlive the stream.
  int r = cdsp_output_lane_open_local_stream(engine, &record->engine_stream_id, record->lane_id, record);
  if (r == 0) {
    log.Log("OVCLDM012", INFO, "Output stream (%d) opened on device (%s) using format (%s) on lane (%d)",
            record->engine_stream_id, device->GetDescription().c_str(),
            formatText(static_cast<uint32_t>(device->GetFormat())).c_str(), record->lane_id);
    return true;
  }
  log.Log("OVCLDM011", NOTICE, "Failed to open CDSP local stream on output lane (%d). Error: %d", record->lane_id, r);
  // -1 tells CloseLocalOutputStream that the engine has no stream to close.
  record->engine_stream_id = -1;
  record->lane_id = -1;
  ReleaseDevice(record->device, false);
  return false;
}

void DeviceManager::CloseLocalOutputStream(LocalOutputStream* record, bool explicitClose) {
  // The exchange lets the first closer through and turns later ones away, whichever thread they
  // are on.
  if (record->closing.exchange(true)) return;
  // Nothing plays, so no last block will come: the event is set at once to spare the close task
  // its wait.
  if (record->engine_stream_id == -1 || record->device == nullptr || !record->device->IsStarted()) {
    record->done_event.Set();
    LogRealtimeDebug("Closing local output stream (%d)", {record->key});
  } else if (explicitClose) {
    // An explicit close asks the engine to end the stream, and the last block sets the event. An
    // implicit one comes from LocalStreamBlock, which tells the engine through its end flag, so
    // there is no call back into the engine.
    LogRealtimeDebug("Explicitly closing local output stream (%d), output_lane_id (%d)",
                     {record->key, record->lane_id});
    int r = cdsp_output_lane_close_local_stream(engine, record->engine_stream_id, record->lane_id);
    if (r != 0)
      QueueLog("OVCLDM014", WARNING, "Internal error. Closing CDSP local stream (%d) on lane (%d) failed. Error: %d",
               {record->engine_stream_id, record->lane_id, r});
  } else {
    LogRealtimeDebug("Implicitly closing local output stream (%d), output_lane_id (%d)",
                     {record->key, record->lane_id});
  }
  record->lane_id = -1;
  record->engine_stream_id = -1;
  // Posted for each kind of close; the task takes the record out of the map.
  postTask(record->close_task);
}

void DeviceManager::RunCloseOutputStream(DMTask::CloseOutputStream& task) {
  std::lock_guard<ManagerLock> guard(mutex);
  auto it = local_output_streams.find(task.stream_key);
  if (it == local_output_streams.end()) {
    // Gone already, for instance through a failed open; the event still wakes the callers.
    task.done_event.Set();
    return;
  }
  LocalOutputStream* record = it->second;
  // Out of the map before the lock is let go, so no other task finds the record there during the
  // wait.
  local_output_streams.erase(it);
  // Shutdown waits for this count to drop before it destroys devices: the record's device
  // must outlive the wait below, during which the lock is let go.
  ++closes_in_flight;
  int32_t depth = mutex.UnlockAll();
  // Gives the engine up to 200 ms for the last block. After that the record may still be in use,
  // which RetireRecord allows for.
  record->done_event.Wait(200);
  mutex.Relock(depth);
  FinishRecord(record);
  RetireRecord(record);
  --closes_in_flight;
  close_finished.notify_all();
}

// Ends a stream for its users: the device goes back, and the callback gets its closing call unless
// LocalStreamBlock has made it and cleared the pointer.
void DeviceManager::FinishRecord(LocalOutputStream* record) {
  ReleaseDevice(record->device, false);
  if (record->callback != nullptr) {
    record->callback(nullptr, 0, nullptr, nullptr, nullptr, nullptr, true, record->context);
    record->callback = nullptr;
  }
  // Every caller waiting for the close returns now.
  if (record->close_task) record->close_task->done_event.Set();
}

void DeviceManager::RetireRecord(LocalOutputStream* record) {
  // A record goes only once the engine has made its last call with it: a closing stream on a
  // device that is not running keeps its slot (and the record) until its lane goes.
  auto freeable = [](LocalOutputStream* r) { return !r->engine_attached.load(); };
  if (freeable(record)) {
    ReleaseDevice(record->device, false);
    delete record;
  } else {
    // Kept until a later call finds it detached; the loop below looks at the older ones on each
    // call.
    retired_output_streams.push_back(record);
  }
  for (auto it = retired_output_streams.begin(); it != retired_output_streams.end();) {
    if (freeable(*it)) {
      ReleaseDevice((*it)->device, false);
      delete *it;
      it = retired_output_streams.erase(it);
    } else {
      ++it;
    }
  }
}

int DeviceManager::LocalStreamBlock(int32_t, uint32_t* count, float* const* channels, int32_t* angles,
                                    int32_t* levels_a, int32_t* levels_b, int32_t* gains, int32_t* end_flag,
                                    void* context) {
  auto* record = static_cast<LocalOutputStream*>(context);
  float a[7], b[7], c[7], d[7];
  // What the callback does not fill in stays at these values: 0, 0, -20 and 1.
  for (int i = 0; i < 7; ++i) a[i] = 0, b[i] = 0, c[i] = -20, d[i] = 1;
  bool ended = end_flag != nullptr && *end_flag == 1;
  // The engine's count is the number of source buffers it offers; every buffer holds one whole
  // engine block.
  OutputStreamFrame frame;
  // The frame has room for kCapacity buffers, so a larger offer is cut to that.
  uint32_t offered = count != nullptr ? std::min(*count, OutputStreamFrame::kCapacity) : 0;
  frame.sources = offered;
  for (uint32_t i = 0; i < offered; ++i) frame.samples[i] = channels != nullptr ? channels[i] : nullptr;
  // A stream that has ended, or has no buffers, still gets its call, with a null frame and length
  // 0.
  bool withFrame = !ended && offered > 0 && channels != nullptr;
  if (record->callback != nullptr) {
    bool more = record->callback(withFrame ? &frame : nullptr, withFrame ? kEngineBlock : 0, a, b, c, d, ended,
                                 record->context);
    // The callback asks to stop by returning false. The close is not an explicit one, as the
    // engine is in the middle of this call and learns the end from the flag.
    if (!more && !ended) {
      record->manager->CloseLocalOutputStream(record, false);
      ended = true;
      if (end_flag != nullptr) *end_flag = 1;
    }
  }
  // The callback may lower the number of sources; raising it above the offer has no effect.
  if (count != nullptr) *count = withFrame ? std::min(frame.sources, offered) : 0;
  // Levels go out in eighths of a dB and gains in 1/256: -20 becomes -160, a gain of 1 becomes
  // 256. Clamping comes first, since converting minus infinity to an integer is undefined; it
  // gives -160 * 8 = -1280.
  for (int i = 0; i < 7; ++i) {
    if (angles != nullptr) angles[i] = static_cast<int32_t>(a[i]);
    // Silence is -inf dB; the engine takes -160 dB as silent.
    if (levels_a != nullptr) levels_a[i] = static_cast<int32_t>(std::clamp(b[i], -160.0f, 40.0f) * 8);
    if (levels_b != nullptr) levels_b[i] = static_cast<int32_t>(std::clamp(c[i], -160.0f, 40.0f) * 8);
    if (gains != nullptr) gains[i] = static_cast<int32_t>(d[i] * 256);
  }
  if (ended) {
    record->callback = nullptr;
    record->done_event.Set();
    // Last of all: once this is false, RetireRecord may delete the record, so nothing may touch it
    // afterwards.
    record->engine_attached = false;
  }
  return 0;
}

// ---- State dump.

std::string DeviceManager::StateDumpText() {
  std::ostringstream out;
  const std::string t = "\t";
  out << "State\n";
  out << t << "initialized: " << (initialized.load() ? 1 : 0) << "\n";
  out << t << "audio_logging: " << (audio_logging ? 1 : 0) << "\n";
  out << t << "switch_overrides:";
  for (int32_t v : switch_overrides) out << " " << v;
  out << "\n";
  out << t << "pending_tasks: " << task_queue->PendingCount() << "\n\n";
  // Held for the rest of the text, so the slots and the open devices do not change between the
  // sections.
  std::lock_guard<ManagerLock> guard(mutex);
  OVCL_AudioStats stats{};
  GetStats(&stats);
  out << "Stats\n";
  out << t << "mic_clipping: " << stats.mic_clipping << "\n";
  out << t << "transmit_level: " << stats.transmit_level << "\n";
  out << t << "avg_gain: " << stats.avg_gain << "\n";
  out << t << "ser: " << stats.ser << "\n";
  out << t << "snr: " << stats.snr << "\n";
  out << t << "output_level: " << stats.output_level << "\n";
  uint32_t underruns = 0;
  // Both sub-systems add to one total; either may be null before Initialize.
  for (SubSystem* s : {audio_subsystem, static_cast<SubSystem*>(file_subsystem)})
    if (s != nullptr) underruns += s->UnderrunCount();
  out << t << "output_underruns: " << underruns << "\n\n";
  uint32_t refs, extra;
  {
    std::lock_guard<std::mutex> counts(refcount_mutex);
    refs = current_device_refcount;
    extra = extra_device_refcount;
  }
  out << "Devices\n";
  out << t << "audio_paused: " << (AudioEnabled() ? 0 : 1) << "\n";
  out << t << "selected_input_device: " << idText(selected_input_device) << "\n";
  out << t << "selected_output_device: " << idText(selected_output_device) << "\n";
  out << t << "selected_output_format: " << formatText(selected_output_format) << "\n";
  out << t << "current_device_refcount: " << refs << "\n";
  out << t << "extra_device_refcount: " << extra << "\n";
  auto device = [&](const char* name, DMDevice* d, const char* none) {
    out << t << name << ":\n";
    if (d != nullptr) {
      d->StateDump(out, t + t, t);
    } else {
      out << t << t << none << "\n";
    }
  };
  device("current_input_device", current_input_device, "Not Open");
  device("current_output_device", current_output_device, "Not Open");
  device("pending_stop", pending_stop, "None");
  out << "\n";
  {
    std::lock_guard<std::mutex> streams(stream_lock);
    out << "Local Input Stream\n";
    if (local_input_stream != nullptr) {
      local_input_stream->StateDump(out, t, t);
    } else {
      out << t << "Not Open\n";
    }
    out << "\n";
  }
  out << "Local Output Streams\n";
  for (const auto& [key, record] : local_output_streams) {
    out << t << "key: " << key << " lane_id: " << record->lane_id << " engine_stream_id: " << record->engine_stream_id
        << "\n\n";
  }
  out << "Open Devices\n";
  for (DMDevice* d : open_devices) {
    d->StateDump(out, t, t);
    out << "\n";
  }
  return out.str();
}

}  // namespace OVCL
