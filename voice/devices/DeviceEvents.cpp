// What the sub-systems and the open devices report on their own threads, turned into tasks so
// the reaction runs in order with every other device change.
#include <memory>
#include <string>

#include "voice/client/Client.h"
#include "voice/client/EventRecord.h"
#include "voice/client/OVCL_Text.h"
#include "voice/devices/DMTasks.h"
#include "voice/devices/DeviceManager.h"
#include "voice/devices/DeviceRecords.h"
#include "voice/engine/engine.h"
#include "voice/engine/input_lane.h"
#include "voice/engine/param_access.h"

namespace OVCL {

using Filum::Util::DEBUG;
using Filum::Util::INFO;
using Filum::Util::NOTICE;

namespace {

// The values work as bits, 1 for input and 2 for output, so 3 is both. Anything else keeps its
// number in the text: 7 gives "unknown direction (7)".
std::string directionText(int32_t direction) {
  switch (direction) {
    case 1:
      return "input";
    case 2:
      return "output";
    case 3:
      return "input and output";
    default:
      return "unknown direction (" + std::to_string(direction) + ")";
  }
}

}  // namespace

void DeviceManager::OnSubSystemDeviceChange(int32_t kind, const OVCL_DeviceId* id, int32_t direction,
                                            void* context) {
  auto* self = static_cast<DeviceManager*>(context);
  OVCL_DeviceId device = id != nullptr ? *id : OVCL_NO_DEVICE;
  // A removal is dealt with at once on the reporting thread, so the users have given the device up
  // before this call returns. The task posted next then just logs it and tells the host.
  if (kind == OVCL_DEVICE_CHANGE_REMOVED) self->OnDeviceRemovedEvent(device, direction);
  self->postTask(std::make_shared<DMTask::DeviceChangeEvent>(kind, device, direction));
}

// Both calls record what is wanted and post a task, so nothing is stopped or started on this
// thread.
void DeviceManager::OnAudioInterruption(uint8_t interrupted, void* context) {
  auto* self = static_cast<DeviceManager*>(context);
  if (interrupted != 0) {
    self->PauseAudio(true);
  } else {
    self->ResumeAudio();
  }
}

// The cast makes a negative kind very large: -1 becomes 4294967295, which RunVolumeChangeEvent
// turns away as above 4. Any muted value but 0 counts as muted.
void DeviceManager::OnVolumeChange(int32_t kind, float volume, uint8_t muted, void* context) {
  static_cast<DeviceManager*>(context)->postTask(
      std::make_shared<DMTask::VolumeChangeEvent>(static_cast<uint32_t>(kind), volume, muted != 0));
}

// Tells the host about each kind first. An added or changed device may be the new default, so
// those two kinds go on to CheckFollowers; a removal has had its follower check already and
// returns.
void DeviceManager::RunDeviceChangeEvent(DMTask::DeviceChangeEvent& task) {
  log.Log("OVCLDM029", INFO, "Device change event (%s) on (%s) device (%s)", std::to_string(task.kind).c_str(),
          directionText(task.direction).c_str(), deviceIdToString(task.device).c_str());
  PostDeviceChange(task.kind, task.device, task.direction);
  if (task.kind == OVCL_DEVICE_CHANGE_ADDED) {
    event_log.Log("SPL31", INFO, "Device with %s and %s has been added.",
                  EventRecord::GUID(deviceIdToString(task.device)).c_str(),
                  EventRecord::Direction(static_cast<uint32_t>(task.direction)).c_str());
  } else if (task.kind == OVCL_DEVICE_CHANGE_PROPERTIES) {
    std::lock_guard<ManagerLock> guard(mutex);
    if (current_input_device != nullptr && current_input_device->Input().id == task.device)
      current_input_device->RefreshEntry(true);
    if (current_output_device != nullptr && current_output_device->Output().id == task.device)
      current_output_device->RefreshEntry(false);
  } else {
    return;
  }
  CheckFollowers();
}

// Puts new devices into the slots that a lost or replaced device was in. Opening is forced, so a
// failure gives a placeholder on OVCL_NO_DEVICE. Both flags set means that one dual device held
// both slots, so one is opened again.
void DeviceManager::ReopenCurrent(const OVCL_DeviceId& input, const OVCL_DeviceId& output, bool inputUsed,
                                  bool outputUsed) {
  if (inputUsed && outputUsed) {
    DMDevice* d = OpenDualDevice(input, output, true);
    CheckOpened(d, true, true);
    if (d == nullptr) return;
    d->SetPrimary();
    // The open gave one reference, but two slots will hold the device and each gives one back
    // later. SetCurrent takes over a reference per call.
    d->AddRef();
    SetCurrent(current_input_device, d);
    SetCurrent(current_output_device, d);
    return;
  }
  if (inputUsed) {
    DMDevice* d = OpenInputDeviceOnly(input, true);
    CheckOpened(d, true, false);
    SetCurrent(current_input_device, d);
    if (d != nullptr) d->SetPrimary();
  }
  if (outputUsed) {
    DMDevice* d = OpenOutputDeviceOnly(output, static_cast<int32_t>(selected_output_format), true);
    CheckOpened(d, false, true);
    SetCurrent(current_output_device, d);
    if (d != nullptr) d->SetPrimary();
  }
}

// Reopens a device that failed: end a stop that waits for it, check that it is still open, take it
// from each user, then open the same ids for the slots it was in. Local streams are ended and not
// reopened.
void DeviceManager::RunDeviceError(DMTask::DeviceError& task) {
  std::lock_guard<ManagerLock> guard(mutex);
  DMDevice* d = task.device;
  // Pointers are compared before anything is read: the device may be gone.
  if (d == pending_stop && d->Instance() == task.instance) {
    log.Log("", DEBUG, "Device error on device pending stop (%p, %u), forcing stop", static_cast<void*>(d),
            task.instance);
    // The device drops the event before it signals it, so the device, which its stop may free,
    // is not touched again after the wait.
    Filum::Util::EventHandle finished(false);
    d->SetStopDoneEvent(&finished);
    d->OnLaneClosePrepared(true);
    // Lets go of every level this thread holds, so other threads can take the lock during the
    // wait. What was known about the open devices is stale afterwards, hence the lookup below.
    int32_t depth = mutex.UnlockAll();
    finished.Wait();
    mutex.Relock(depth);
  }
  // The set is asked first because a freed device must not be read. The instance number then tells
  // this device from a later one at the same address.
  if (open_devices.count(d) == 0 || d->Instance() != task.instance) {
    log.Log("", DEBUG, "Failed to find device (%p, %u) for device error", static_cast<void*>(d), task.instance);
    return;
  }
  log.Log("OVCLDM036", NOTICE, "Device (%s) reported an error, attempting to reopen", d->GetDescription().c_str());
  // Holds the device through the releases below, as its ids are still read before this reference
  // goes.
  d->AddRef();
  bool inputUsed = false, outputUsed = false;
  if (current_input_device == d) {
    ReleaseDevice(current_input_device, true);
    inputUsed = true;
  }
  if (current_output_device == d) {
    ReleaseDevice(current_output_device, true);
    outputUsed = true;
  }
  {
    // CapturedBlock calls the stream's callback under this lock, so none of its calls can overlap
    // the closing call with no samples. Clearing the callback then makes that call the last.
    std::lock_guard<std::mutex> streams(stream_lock);
    if (local_input_stream == d) {
      if (input_stream_callback != nullptr) input_stream_callback(nullptr, 0, true, input_stream_context);
      input_stream_callback = nullptr;
      ReleaseDevice(local_input_stream, true);
    }
  }
  // A copy is walked, so an entry that leaves the map in the meantime does not break the loop.
  auto streams = local_output_streams;
  for (auto& [key, record] : streams) {
    if (record->device != d) continue;
    CloseLocalOutputStream(record, true);
    // A failed device may not play another block, so the close does not wait for the engine to
    // signal the stream's end.
    record->done_event.Set();
    ReleaseDevice(record->device, true);
  }
  OVCL_DeviceId input = d->HasInput() ? d->Input().id : OVCL_NO_DEVICE;
  OVCL_DeviceId output = d->HasOutput() ? d->Output().id : OVCL_NO_DEVICE;
  d->Release(true);
  ReopenCurrent(input, output, inputUsed, outputUsed);
}

// Moves the users of one device to another pair of ids. A fixed selection changes too, while a
// follower selection stays a follower; OVCL_NO_DEVICE in the task leaves that side's selection
// alone.
void DeviceManager::RunForcedDeviceChange(DMTask::ForcedDeviceChange& task) {
  std::lock_guard<ManagerLock> guard(mutex);
  DMDevice* d = task.device;
  task.device = nullptr;
  if (d == nullptr) return;
  // The task's count keeps the device open; only a shutdown's forced release takes it out of
  // the set, and then the pointer must not be read. Placeholders never ask for a change.
  if (open_devices.count(d) == 0 || d->Instance() != task.instance) {
    log.Log("", DEBUG, "Failed to find device (%p, %u) for forced change", static_cast<void*>(d), task.instance);
    return;
  }
  log.Log("OVCLDM028", NOTICE, "Forcing a change from old device (%s) to new guid (%s : %s)",
          d->GetDescription().c_str(), deviceIdToString(task.input).c_str(), deviceIdToString(task.output).c_str());
  std::string oldGuid = EventRecord::GUID(d->GetIdText());
  if (!DeviceId::isFollower(selected_input_device) && !DeviceId::isNoDevice(task.input)) {
    log.Log("OVCLDM052", INFO, "Forcing selected input device to change to (%s)",
            deviceIdToString(task.input).c_str());
    event_log.Log("SPL36", INFO, "Forcing an input device selection change from with %s to new device with %s.",
                  oldGuid.c_str(), EventRecord::Device(task.input).c_str());
    selected_input_device = task.input;
  }
  if (!DeviceId::isFollower(selected_output_device) && !DeviceId::isNoDevice(task.output)) {
    log.Log("OVCLDM053", INFO, "Forcing selected output device to change to (%s)",
            deviceIdToString(task.output).c_str());
    event_log.Log("SPL37", INFO, "Forcing an output device selection change from device with %s to new device with %s.",
                  oldGuid.c_str(), EventRecord::Device(task.output).c_str());
    selected_output_device = task.output;
  }
  bool inputUsed = false, outputUsed = false;
  if (current_input_device == d) {
    ReleaseDevice(current_input_device, false);
    inputUsed = true;
  }
  if (current_output_device == d) {
    ReleaseDevice(current_output_device, false);
    outputUsed = true;
  }
  {
    std::lock_guard<std::mutex> streams(stream_lock);
    if (local_input_stream == d) {
      if (input_stream_callback != nullptr) input_stream_callback(nullptr, 0, true, input_stream_context);
      input_stream_callback = nullptr;
      ReleaseDevice(local_input_stream, false);
    }
  }
  auto streams = local_output_streams;
  for (auto& [key, record] : streams) {
    if (record->device != d) continue;
    CloseLocalOutputStream(record, true);
    ReleaseDevice(record->device, false);
  }
  d->Stop(false);
  ReopenCurrent(task.input, task.output, inputUsed, outputUsed);
  d->Release(false);
  OnIdle();
}

// Writes the remembered speaker values to one input lane. The kind is an offset from the row
// IN_HW_MIC_MUTE; kind 1 is a whole-number row whose stored 0.0 or 1.0 is turned back into 0 or 1,
// the others are float rows.
void DeviceManager::ApplySpeakerState(int32_t lane) {
  std::lock_guard<std::mutex> stats(stats_mutex);
  if (engine == nullptr || lane < 0) return;
  for (const auto& [kind, value] : speaker_state) {
    const uint32_t row = IN_HW_MIC_MUTE + kind;
    if (kind == 1) {
      const int32_t muted = value != 0 ? 1 : 0;
      cdsp_input_lane_set_param(engine, lane, row, 0, 1, &muted);
    } else {
      cdsp_input_lane_set_param_float(engine, lane, row, 0, 1, &value);
    }
  }
}

// Kinds 0 and 1 are mutes, 2 to 4 are levels. Kind 3, for example, writes its float to row
// IN_HW_MIC_MUTE + 3. A higher kind leaves without writing anything.
void DeviceManager::RunVolumeChangeEvent(DMTask::VolumeChangeEvent& task) {
  const auto kind = static_cast<int32_t>(task.kind);
  const uint32_t row = IN_HW_MIC_MUTE + task.kind;
  {
    std::lock_guard<std::mutex> stats(stats_mutex);
    int32_t lane = -1;
    if (engine != nullptr) cdsp_get_primary_input_lane(engine, &lane);
    if (task.kind == 1 || task.kind == 3 || task.kind == 4)
      speaker_state[task.kind] = task.kind == 1 ? (task.muted ? 1.0f : 0.0f) : task.value;
    if (task.kind <= 1) {
      event_log.Log("SPL43", INFO, "Mute status updated %s", EventRecord::VolumeMute(kind, task.muted).c_str());
      int32_t value = task.muted ? 1 : 0;
      if (lane >= 0) cdsp_input_lane_set_param(engine, lane, row, 0, 1, &value);
    } else if (task.kind <= 4) {
      event_log.Log("SPL44", INFO, "Volume control changed %s", EventRecord::VolumeLevel(kind, task.value).c_str());
      if (lane >= 0) cdsp_input_lane_set_param_float(engine, lane, row, 0, 1, &task.value);
    } else {
      return;
    }
  }
  if (task.kind != 0) return;
  // Taken after the lane lock is let go: a client may read the statistics while it is held.
  std::lock_guard<std::mutex> guard(clients_mutex);
  // Kept for AddClient, which reads it under this same lock: a client is either in the map for the
  // loop below or picks the mute up when it is added.
  input_muted = task.muted;
  for (const auto& [id, client] : clients) client->SetHardwareMicMute(task.muted);
}

}  // namespace OVCL
