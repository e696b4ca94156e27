// Read-only reports of the device manager: native device information, the description line of
// a device, the device summary and the state dump with its conference and lane entries.
#include <sstream>

#include "voice/client/EventRecord.h"
#include "voice/client/OVCL_Text.h"
#include "voice/devices/DMDevice.h"
#include "voice/devices/DeviceManager.h"
#include "voice/devices/DeviceRecords.h"
#include "voice/devices/DeviceSettings.h"
#include "voice/devices/DumpTaps.h"
#include "voice/devices/FileDevices.h"
#include "voice/engine/conference.h"
#include "voice/engine/device_db.h"

namespace OVCL {

using Filum::Util::INFO;

// Looks the device up before checking direction and info, so an unknown id gives 9 even when the
// other arguments are bad; those give 14. Each side's parameters come from a settings lookup, the
// switch overrides and a mode check before the sub-system is asked.
int32_t DeviceManager::GetNativeDeviceInfo(const OVCL_DeviceId& id, uint32_t direction,
                                           SubSystem::NativeDeviceInfo* info) {
  SSDevice entry;
  if (!FindDevice(id, entry)) return 9;
  SubSystem* s = SubSystemOf(id);
  if (s == nullptr) return 9;
  bool single = s->SupportsSingleDirectionDevices();
  if (direction != 1 && direction != 2 && direction != 3) return 14;
  if (info == nullptr) return 14;
  SubSystem::DeviceParams input{}, output{};
  // Direction 1 is input, 2 is output and 3 is both. A sub-system without single-direction support
  // gets both sides prepared whatever was asked, because the dual call below takes both. With that
  // support, direction 1 skips the output block and output stays zeroed.
  if (direction != 2 || !single) {
    cdsp_device_key key = DeviceSettingsOf::logInputDeviceInfo(&log, s, entry);
    auto* settings = DeviceSettingsOf::applyInputOverrides(&log, key, switch_overrides, DatabasePayload());
    // A failed lookup leaves settings null; the check then returns defaults and the query still
    // goes ahead. The values are copied out here, before the settings are freed.
    input = DeviceSettingsOf::checkEngineModes(&log, settings);
    if (settings != nullptr) cdsp_free_input_device_info(&settings);
  }
  if (direction != 1 || !single) {
    cdsp_device_key key = DeviceSettingsOf::logOutputDeviceInfo(&log, s, entry);
    // The first 12 overrides belong to the input switches, so the output switches start at index
    // 12.
    auto* settings = DeviceSettingsOf::applyOutputOverrides(&log, key, switch_overrides + 12, DatabasePayload());
    output = DeviceSettingsOf::checkFormatAndModes(
        &log, settings, chooseOutputFormat(entry.ovcl_device.supported_formats, selected_output_format));
    if (settings != nullptr) cdsp_free_output_device_info(&settings);
  }
  int32_t r;
  if (direction == 3 || !single) {
    r = s->GetDualNativeDeviceInfo(&id, input, output, info);
  } else if (direction == 1) {
    r = s->GetInputNativeDeviceInfo(&id, input, info);
  } else {
    r = s->GetOutputNativeDeviceInfo(&id, output, info);
  }
  switch (r) {
    case SubSystem::NoError:
      return 0;
    case SubSystem::UnknownDevice:
      return 9;
    case SubSystem::NotSupported:
      return 21;
    default:
      return 33;  // reads as "Unknown error"
  }
}

// Direction 3 splits into two calls, so a follower is resolved separately for input and output and
// the two lines can name different devices. A null frontend, another direction, No Device or an
// unknown id writes nothing.
void DeviceManager::LogDeviceDescription(Filum::Util::LogFrontend* frontend, const OVCL_DeviceId& id,
                                         uint32_t direction) {
  if (direction == 3) {
    LogDeviceDescription(frontend, id, 1);
    LogDeviceDescription(frontend, id, 2);
    return;
  }
  if (frontend == nullptr || (direction != 1 && direction != 2)) return;
  bool input = direction == 1;
  OVCL_DeviceId device = DeviceId::isFollower(id) ? ResolveFollower(id, input) : id;
  SSDevice entry;
  if (DeviceId::isNoDevice(device) || !FindDevice(device, entry)) return;
  SubSystem* s = SubSystemOf(device);
  // The key borrows the hardware name from entry, so entry has to stay alive until the JSON text
  // is made.
  cdsp_device_key key = input ? DeviceSettingsOf::logInputDeviceInfo(&log, s, entry)
                              : DeviceSettingsOf::logOutputDeviceInfo(&log, s, entry);
  char json[CDSP_DEVICE_JSON_SIZE] = {};
  cdsp_device_json(&key, json);
  frontend->Log("OVCLDM059", INFO, "Direction: %s %s", input ? "INPUT" : "OUTPUT", json);
}

void DeviceManager::DumpConferences(int32_t conference, Filum::Util::StateDumper& dumper) {
  static const TapOps ops{&cdsp_conf_find_audio_log, &cdsp_conf_audio_log_flags, &cdsp_conf_audio_log_info,
                          &cdsp_conf_write_audio_log};
  // Conference 7 gives "conference_7/", shared by its taps and statistics. The tap list is not
  // contiguous: 5 is left out.
  std::string folder = "conference_" + std::to_string(conference) + "/";
  for (uint32_t tap : {0u, 1u, 2u, 3u, 4u, 6u}) dumpTap(dumper, engine, conference, tap, folder, audio_logging, ops);
  dumpStats(dumper, engine, 2, conference, folder);
}

// Locks the mutex once per device line, so in a call on its own the current devices may change
// between the two lines. StateDump already holds the mutex around this call, which keeps its text
// consistent but means ManagerLock must let the owning thread lock again.
std::string DeviceManager::DescribeDevices() {
  auto line = [](const std::string& key, const std::string& value) {
    return EventRecord::addField(key, value) + "\n";
  };
  SubSystem* s = audio_subsystem != nullptr ? audio_subsystem : file_subsystem;
  const char* hardware = s != nullptr ? s->GetHardwareName() : nullptr;
  const char* display = s != nullptr ? s->GetDisplayName() : nullptr;
  std::string text = line("HardwareName", hardware != nullptr ? hardware : "Unknown");
  text += line("DisplayName", display != nullptr ? display : "Unknown");
  auto device = [&](DMDevice* d, bool input) -> std::string {
    if (d == nullptr) return "No Device";
    const DMDevice::Part& part = input ? d->Input() : d->Output();
    SSDevice entry;
    // With no usable record there is no name to prepend, so the device's own description stands
    // alone.
    if (DeviceId::isNoDevice(part.id) || !FindDevice(part.id, entry)) return d->GetDescription();
    std::ostringstream out;
    out << entry.ovcl_device.name << " " << d->GetDescription();
    // The output format wins whenever the device has an output, even on the input line. An
    // input-only device shows its raw format number, and 0 shows nothing.
    if (d->HasOutput()) {
      out << " ";
      printOutputFormat(out, d->Output().format);
    } else if (d->HasInput() && d->Input().format != 0) {
      out << " " << d->Input().format;
    }
    return out.str();
  };
  {
    std::lock_guard<ManagerLock> guard(mutex);
    text += line("CurrentInputDevice", device(current_input_device, true));
  }
  {
    std::lock_guard<ManagerLock> guard(mutex);
    text += line("CurrentOutputDevice", device(current_output_device, false));
  }
  return text;
}

namespace {

void addText(Filum::Util::StateDumper& dumper, const std::string& name, const std::string& folder,
             const std::string& text) {
  Filum::Util::StateDumpFile* file = dumper.Open(Filum::Util::StateDumpFile::kText, name, folder);
  // A file that cannot be opened is skipped, and the rest of the dump goes on.
  if (file == nullptr) return;
  *file->stream << text;
  dumper.Close(file);
}

}  // namespace

// Collects the device state under the manager mutex, then writes the manager text, the conferences
// and the sub-system dumps after releasing it.
void DeviceManager::StateDump(const std::string& folder, Filum::Util::StateDumper& dumper) {
  std::string text;
  {
    std::lock_guard<ManagerLock> guard(mutex);
    addText(dumper, "spdumps", "", DescribeDevices());
    text = StateDumpText();
    for (DMDevice* d : open_devices) d->DumpLanes(dumper);
  }
  addText(dumper, "device_manager.txt", folder, text);
  std::vector<int32_t> conferences;
  {
    // Only the ids are copied under clients_mutex, so the lock is not held during the conference
    // dumps; a client may be gone by the time its id is used.
    std::lock_guard<std::mutex> guard(clients_mutex);
    for (const auto& [id, client] : clients) conferences.push_back(id);
  }
  for (int32_t id : conferences) DumpConferences(id, dumper);
  if (audio_subsystem != nullptr) audio_subsystem->StateDump(folder, &dumper);
  if (file_subsystem != nullptr) file_subsystem->StateDump(folder, &dumper);
}

}  // namespace OVCL
