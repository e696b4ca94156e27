// Default-following selections: which physical device stands behind a follower, reopening when
// it moves, dropping the users of a removed device, and telling the host what changed.
#include "voice/client/EventRecord.h"
#include "voice/client/OVCL_Text.h"
#include "voice/devices/DeviceManager.h"
#include "voice/devices/DeviceRecords.h"

namespace OVCL {

using Filum::Util::INFO;
using Filum::Util::NOTICE;

namespace {

// The follower's default mask of an entry: the console default for "Default Audio Device",
// the communications default for any other follower id.
uint32_t defaultMask(const OVCL_DeviceInfo& info, const OVCL_DeviceId& follower) {
  return follower == OVCL_DEFAULT_AUDIO_FOLLOWER ? info.default_audio_device : info.default_communication_device;
}

// Masks are compared whole: a device that is the default for input only is not followed for
// output.
bool follows(const OVCL_DeviceInfo& info, const OVCL_DeviceId& follower, uint32_t direction) {
  if (info.type != OVCL_DEVICE_TYPE_PHYSICAL) return false;
  if (info.direction != direction && info.direction != 3) return false;
  uint32_t mask = defaultMask(info, follower);
  // A dual-direction entry passes the test above for either direction, so the mask decides: with
  // mask 1 it is followed for input and turned down for output. Mask 3 is accepted for any
  // direction.
  return mask == direction || mask == 3;
}

}  // namespace

bool DeviceManager::IsFollowerSelection(const OVCL_DeviceId& id) {
  // A sub-system that follows the defaults itself keeps the follower id on its devices.
  return DeviceId::isFollower(id) && audio_subsystem != nullptr && !audio_subsystem->ManagesDefaultDevices();
}

// A fixed id comes back unchanged; a follower becomes the first physical device whose default mask
// fits the direction. OVCL_NO_DEVICE means that no listed device is the default there. The list is
// fetched on each call, so the answer is the present default.
OVCL_DeviceId DeviceManager::ResolveFollower(const OVCL_DeviceId& id, bool input) {
  if (!DeviceId::isFollower(id) || audio_subsystem == nullptr) return id;
  std::vector<SSDevice> list;
  ListSubSystemDevices(audio_subsystem, list);
  uint32_t want = input ? 1u : 2u;
  for (const SSDevice& entry : list) {
    if (follows(entry.ovcl_device, id, want)) return entry.ovcl_device.id;
  }
  return OVCL_NO_DEVICE;
}

// Answers from the open devices where the selection is the id asked for, and searches the
// sub-system's list otherwise. Finding nothing is no error: the result is 0 with the no-device
// entry, and 14 is returned for a null info alone.
int32_t DeviceManager::GetFollowedDevice(const OVCL_DeviceId& id, uint32_t direction, OVCL_DeviceInfo* info) {
  if (info == nullptr) return 14;
  std::lock_guard<ManagerLock> guard(mutex);
  // For both directions one entry must serve, so the open input device counts here only if its
  // entry is itself a direction 3 device.
  if (direction == 3 && selected_input_device == id && selected_output_device == id &&
      current_input_device != nullptr && current_output_device != nullptr &&
      current_input_device->Input().entry.ovcl_device.direction == 3) {
    *info = current_input_device->Input().entry.ovcl_device;
    return 0;
  }
  if (direction == 1 && selected_input_device == id && current_input_device != nullptr) {
    *info = current_input_device->Input().entry.ovcl_device;
    return 0;
  }
  if (direction == 2 && selected_output_device == id && current_output_device != nullptr) {
    *info = current_output_device->Output().entry.ovcl_device;
    return 0;
  }
  std::vector<SSDevice> list;
  ListSubSystemDevices(audio_subsystem, list);
  for (const SSDevice& entry : list) {
    if (follows(entry.ovcl_device, id, direction)) {
      *info = entry.ovcl_device;
      return 0;
    }
  }
  *info = no_device_entry.ovcl_device;
  return 0;
}

// Makes the caller's device ready or puts a started placeholder in its place, through the
// reference. The holder can still be null afterwards when no sub-system serves OVCL_NO_DEVICE, so
// callers test it again.
void DeviceManager::CheckOpened(DMDevice*& holder, bool input, bool output) {
  if (holder != nullptr && holder->Start()) return;
  // Read from the device before it is released. OpenDevice may have turned a one-way request into
  // a dual device, and then the placeholder must be dual too, whatever the flags say; they count
  // for a null holder.
  bool dual = holder != nullptr ? holder->HasInput() && holder->HasOutput() : input && output;
  ReleaseDevice(holder, false);
  if (dual) {
    holder = OpenDualDevice(OVCL_NO_DEVICE, OVCL_NO_DEVICE, true);
  } else if (input) {
    holder = OpenInputDeviceOnly(OVCL_NO_DEVICE, true);
  } else {
    holder = OpenOutputDeviceOnly(OVCL_NO_DEVICE, static_cast<int32_t>(selected_output_format), true);
  }
  if (holder != nullptr) holder->Start();
}

// Compares the device open for each follower selection with the system's present default and
// reopens the sides that differ. When neither differs, the host is told about any change of
// selection or routing instead.
void DeviceManager::CheckFollowers() {
  std::lock_guard<ManagerLock> guard(mutex);
  // A stop that waits lets go of the manager lock, so this can be entered halfway through one;
  // nothing is reopened or reported then.
  if (pending_stop != nullptr) return;
  uint32_t users = DeviceRefcount();
  auto needsReopen = [&](const OVCL_DeviceId& selection, DMDevice* current, bool input) {
    if (!IsFollowerSelection(selection)) return false;
    // A side with no device is opened only while someone uses audio.
    if (current == nullptr) return users != 0;
    const OVCL_DeviceId& open = input ? current->Input().id : current->Output().id;
    return !(open == ResolveFollower(selection, input));
  };
  bool input = needsReopen(selected_input_device, current_input_device, true);
  bool output = needsReopen(selected_output_device, current_output_device, false);
  if (!input && !output) {
    ReportCurrentDevices();
    return;
  }
  log.Log("OVCLDM038", INFO, "Follower detected better device to follow, attempting to open");
  if (input) ReleaseDevice(current_input_device, false);
  if (output) ReleaseDevice(current_output_device, false);
  SubSystem* s = SubSystemOf(selected_input_device);
  if (input && output && s != nullptr && s == SubSystemOf(selected_output_device) && s->SupportsDualDevices()) {
    DMDevice* d = OpenDualDevice(selected_input_device, selected_output_device, true);
    CheckOpened(d, true, true);
    if (d == nullptr) return;
    d->SetPrimary();
    d->AddRef();
    // Both slots were emptied above, so the device goes in directly with its two references,
    // without SetCurrent.
    current_input_device = d;
    current_output_device = d;
    return;
  }
  if (input) {
    current_input_device = OpenInputDeviceOnly(selected_input_device, true);
    CheckOpened(current_input_device, true, false);
    if (current_input_device != nullptr) current_input_device->SetPrimary();
  }
  if (output) {
    current_output_device =
        OpenOutputDeviceOnly(selected_output_device, static_cast<int32_t>(selected_output_format), true);
    CheckOpened(current_output_device, false, true);
    if (current_output_device != nullptr) current_output_device->SetPrimary();
  }
}

// The id to report for a side with no open device. A fixed selection is named just while its
// sub-system still has it; otherwise the host hears OVCL_NO_DEVICE.
OVCL_DeviceId DeviceManager::ReportedIdFor(const OVCL_DeviceId& selection, bool input) {
  if (DeviceId::isFollower(selection)) return ResolveFollower(selection, input);
  SubSystem* s = SubSystemOf(selection);
  return s != nullptr && s->HasDevice(&selection) ? selection : OVCL_NO_DEVICE;
}

// Open devices report themselves; a side without one is reported from its selection. Equal
// selections with nothing open make one report for both directions, and a dual device in both
// slots is notified once.
void DeviceManager::ReportCurrentDevices() {
  std::lock_guard<ManagerLock> guard(mutex);
  if (current_input_device != nullptr && current_output_device != nullptr) {
    current_input_device->NotifyCurrent();
    if (current_output_device != current_input_device) current_output_device->NotifyCurrent();
    return;
  }
  if (current_input_device == nullptr && current_output_device == nullptr &&
      selected_input_device == selected_output_device) {
    ReportDual(ReportedIdFor(selected_input_device, true));
    return;
  }
  if (current_input_device != nullptr) {
    current_input_device->NotifyCurrent();
  } else {
    ReportInput(ReportedIdFor(selected_input_device, true));
  }
  if (current_output_device != nullptr) {
    current_output_device->NotifyCurrent();
  } else {
    ReportOutput(ReportedIdFor(selected_output_device, false));
  }
}

void DeviceManager::PostDeviceChange(int32_t kind, const OVCL_DeviceId& id, int32_t direction) {
  if (callback_queue == nullptr) return;
  callback_queue->post(new DeviceChangeCallback(this, device_change_callback, kind, id, direction, callback_context));
}

namespace {

// Holds references to one direction's fields in the manager, so reportSide can write what it last
// reported straight back.
struct ReportSide {
  const OVCL_DeviceId& selection;
  OVCL_DeviceId& reported;
  OVCL_DeviceId& followed;
  int32_t direction;
};

}  // namespace

// One direction's report: CURRENT when the selection changed since the last report, ROUTING
// when a follower now stands for another physical device (or was just selected).
static void reportSide(DeviceManager* m, const ReportSide& side, const OVCL_DeviceId& physical,
                       void (DeviceManager::*post)(int32_t, const OVCL_DeviceId&, int32_t)) {
  if (!DeviceId::isFollower(side.selection)) {
    if (side.reported != physical) {
      (m->*post)(OVCL_DEVICE_CHANGE_CURRENT, physical, side.direction);
      side.reported = physical;
    }
    return;
  }
  // While the follower stays selected and its device moves from A to B, the first test fails and
  // the second sends ROUTING alone. Both events carry the follower's id, not B's.
  bool selectionChanged = false;
  if (side.reported != side.selection) {
    (m->*post)(OVCL_DEVICE_CHANGE_CURRENT, side.selection, side.direction);
    side.reported = side.selection;
    selectionChanged = true;
  }
  if (side.followed != physical || selectionChanged) {
    (m->*post)(OVCL_DEVICE_CHANGE_ROUTING, side.selection, side.direction);
    side.followed = physical;
  }
}

void DeviceManager::ReportInput(const OVCL_DeviceId& id) {
  std::lock_guard<ManagerLock> guard(mutex);
  reportSide(this, {selected_input_device, reported_input_device, reported_followed_input_device, 1}, id,
             &DeviceManager::PostDeviceChange);
}

void DeviceManager::ReportOutput(const OVCL_DeviceId& id) {
  std::lock_guard<ManagerLock> guard(mutex);
  reportSide(this, {selected_output_device, reported_output_device, reported_followed_output_device, 2}, id,
             &DeviceManager::PostDeviceChange);
}

// One report with direction 3 instead of one per side. The input selection decides whether this is
// a follower and is the id sent, so the method suits equal selections; a change on either side is
// enough to report.
void DeviceManager::ReportDual(const OVCL_DeviceId& id) {
  std::lock_guard<ManagerLock> guard(mutex);
  if (!DeviceId::isFollower(selected_input_device)) {
    if (reported_input_device != id || reported_output_device != id) {
      PostDeviceChange(OVCL_DEVICE_CHANGE_CURRENT, id, 3);
      reported_input_device = id;
      reported_output_device = id;
    }
    return;
  }
  bool selectionChanged =
      reported_input_device != selected_input_device || reported_output_device != selected_output_device;
  if (selectionChanged) {
    PostDeviceChange(OVCL_DEVICE_CHANGE_CURRENT, selected_input_device, 3);
    reported_input_device = selected_input_device;
    reported_output_device = selected_output_device;
  }
  if (reported_followed_input_device != id || reported_followed_output_device != id || selectionChanged) {
    PostDeviceChange(OVCL_DEVICE_CHANGE_ROUTING, selected_input_device, 3);
    reported_followed_input_device = id;
    reported_followed_output_device = id;
  }
}

// Takes the device from everyone who has it: the slots, the input stream, the output streams and a
// stop in progress. It opens nothing in its place; OnDeviceRemovedEvent does that next.
void DeviceManager::OnDeviceRemoved(const OVCL_DeviceId& id) {
  std::lock_guard<ManagerLock> guard(mutex);
  log.Log("OVCLDM037", NOTICE, "Device (%s) has been removed", deviceIdToString(id).c_str());
  if (current_input_device != nullptr && current_input_device->UsesDevice(id))
    ReleaseDevice(current_input_device, true);
  if (current_output_device != nullptr && current_output_device->UsesDevice(id))
    ReleaseDevice(current_output_device, true);
  {
    std::lock_guard<std::mutex> streams(stream_lock);
    if (local_input_stream != nullptr && local_input_stream->UsesDevice(id)) {
      if (input_stream_callback != nullptr) input_stream_callback(nullptr, 0, true, input_stream_context);
      input_stream_callback = nullptr;
      ReleaseDevice(local_input_stream, true);
    }
  }
  auto streams = local_output_streams;
  for (auto& [key, record] : streams) {
    if (record->device == nullptr || !record->device->UsesDevice(id)) continue;
    // The close reads record->device to see whether the engine has a stream to end, so it comes
    // before the release. The event is set by hand because a removed device may play no last
    // block.
    CloseLocalOutputStream(record, true);
    record->done_event.Set();
    ReleaseDevice(record->device, true);
  }
  if (pending_stop != nullptr && pending_stop->UsesDevice(id)) {
    // The stop in progress waits for lanes of a device that is gone: end its wait now. The
    // device clears the event when it signals it, so it is not touched after the wait.
    Filum::Util::EventHandle finished(false);
    pending_stop->SetStopDoneEvent(&finished);
    pending_stop->OnLaneClosePrepared(true);
    int32_t depth = mutex.UnlockAll();
    finished.Wait();
    mutex.Relock(depth);
  }
}

// Makes room in a sub-system that allows one open device. OpenDevice calls this after making the
// new device and before opening it, so the new one is passed in to be spared.
void DeviceManager::CloseAllDevicesExcept(DMDevice* device) {
  std::lock_guard<ManagerLock> guard(mutex);
  log.Log("OVCLDM046", INFO, "Closing all devices that are not (%s)", device->GetDescription().c_str());
  if (current_input_device != nullptr && current_input_device != device) ReleaseDevice(current_input_device, false);
  if (current_output_device != nullptr && current_output_device != device) ReleaseDevice(current_output_device, false);
  {
    std::lock_guard<std::mutex> streams(stream_lock);
    if (local_input_stream != nullptr && local_input_stream != device) {
      if (input_stream_callback != nullptr) input_stream_callback(nullptr, 0, true, input_stream_context);
      input_stream_callback = nullptr;
      ReleaseDevice(local_input_stream, false);
    }
  }
  auto streams = local_output_streams;
  for (auto& [key, record] : streams) {
    if (record->device == nullptr || record->device == device) continue;
    CloseLocalOutputStream(record, true);
    // The stream's end is signalled from the engine's block callback, so the lock is not held
    // while waiting, for up to 3000 ms.
    int32_t depth = mutex.UnlockAll();
    // Bounded like a lane's prepare-close: a stalled device thread must not hold the open.
    record->done_event.Wait(3000);
    mutex.Relock(depth);
    // The record may have been retired while the lock was let go.
    auto it = local_output_streams.find(key);
    // The pointer is compared before the record is read. If the key is gone, whoever took the
    // record out of the map sees to its device.
    if (it != local_output_streams.end() && it->second == record) ReleaseDevice(record->device, false);
  }
}

// Runs on the thread that reports the removal. The users let go first, CheckFollowers then moves
// followers to another device, and a side still empty gets a placeholder. The selection is kept,
// so RunResumeAudio can try it again.
void DeviceManager::OnDeviceRemovedEvent(const OVCL_DeviceId& id, int32_t direction) {
  event_log.Log("SPL32", INFO, "Device with %s and %s has been removed.",
                EventRecord::GUID(deviceIdToString(id)).c_str(),
                EventRecord::Direction(static_cast<uint32_t>(direction)).c_str());
  OnDeviceRemoved(id);
  CheckFollowers();
  std::lock_guard<ManagerLock> guard(mutex);
  if (DeviceRefcount() == 0 || pending_stop != nullptr) return;
  if (current_input_device == nullptr) {
    current_input_device = OpenInputDeviceOnly(OVCL_NO_DEVICE, true);
    if (current_input_device != nullptr) {
      current_input_device->Start();
      current_input_device->SetPrimary();
    }
  }
  if (current_output_device == nullptr) {
    current_output_device =
        OpenOutputDeviceOnly(OVCL_NO_DEVICE, static_cast<int32_t>(selected_output_format), true);
    if (current_output_device != nullptr) {
      current_output_device->Start();
      current_output_device->SetPrimary();
    }
  }
}

}  // namespace OVCL
