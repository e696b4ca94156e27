/*
 * Turns the engine's records of the current microphone and speaker into DeviceDetails and renders
 * those as text. GetDeviceDetails queries each direction separately, replaces a follower with the
 * device it follows and passes the result to Convert, which maps the engine's codes and then adds
 * ids and transport where they can be read. A failure in one direction puts a message in that
 * record's name and doesn't stop the other.
 */
#include "voice/api/DeviceDetails.h"

#include <cstdio>
#include <cstring>

#include "voice/client/EventRecord.h"

namespace OVConferenceClient {

const char* DeviceDetails::TypeName(int32_t type) {
  // The position in the table is the enum value, so the entries must keep the order of Type in the
  // header.
  static const char* const names[] = {"Physical", "Follower", "File", "None"};
  return type >= 0 && type < 4 ? names[type] : "Unknown";
}

const char* DeviceDetails::ClassName(int32_t deviceClass) {
  static const char* const names[] = {"Speakerphone", "Headset", "Handset", "Line I/O", "Bluetooth", "None"};
  return deviceClass >= 0 && deviceClass < 6 ? names[deviceClass] : "Unknown";
}

const char* DeviceDetails::TransportName(int32_t transport) {
  static const char* const names[] = {"PCI", "USB", "Other"};
  return transport >= 0 && transport < 3 ? names[transport] : "Unknown";
}

std::string DeviceDetails::Describe() const {
  std::string text = name + ", type: " + TypeName(type) + ", class: " + ClassName(deviceClass) +
                     ", transport: " + TransportName(transport);
  if (!pid.empty()) text += ", pid: " + pid;
  if (!vid.empty()) text += ", vid: " + vid;
  if (!rev_id.empty()) text += ", rev_id: " + rev_id;
  return text;
}

std::string DeviceDetails::DescribeTagged() const {
  using OVCL::EventRecord::addField;
  // Describe leaves out an empty id, whereas the tagged form keeps every field and shows Unknown
  // in its place.
  const auto id = [](const std::string& value) { return value.empty() ? std::string("Unknown") : value; };
  return addField("Name", name) + " of " + addField("Type", TypeName(type)) + " and " +
         addField("Class", ClassName(deviceClass)) + " connected via " +
         addField("TransportType", TransportName(transport)) + " (" + addField("ProductID", id(pid)) + ", " +
         addField("VendorID", id(vid)) + ", " + addField("RevisionID", id(rev_id)) + ")";
}

namespace {

// A follower is recognised by its id alone: first byte 1 or 2 and zeros in the rest.
bool IsFollower(const OVCL_DeviceId& id) {
  if (id.bytes[0] != 1 && id.bytes[0] != 2) return false;
  for (size_t i = 1; i < sizeof id.bytes; ++i) {
    if (id.bytes[i] != 0) return false;
  }
  return true;
}

bool IsNoDevice(const OVCL_DeviceId& id) {
  for (uint8_t b : id.bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string HexId(uint16_t value) {
  char text[8];
  // The prefix, four digits and the terminator take 7 of the 8 bytes; 0x1a becomes "0x001a".
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

void DefaultDeviceDetailsProvider::Convert(const OVCL_DeviceInfo& info, uint32_t direction,
                                           DeviceDetails& d) {
  switch (info.type) {
    case 1:
      d.type = DeviceDetails::kPhysical;
      break;
    case 3:
      d.type = DeviceDetails::kFile;
      break;
    default:
      // Other engine types end up as None; kFollower is not produced here, since followers are
      // resolved before the call.
      d.type = DeviceDetails::kNone;
  }
  switch (info.physical_type) {
    case 1:
      d.deviceClass = DeviceDetails::kLineIO;
      break;
    case 3:
      d.deviceClass = DeviceDetails::kHandset;
      break;
    case 4:
      d.deviceClass = DeviceDetails::kHeadset;
      break;
    case 5:
      d.deviceClass = DeviceDetails::kSpeakerphone;
      break;
    case 6:
      d.deviceClass = DeviceDetails::kBluetooth;
      break;
    default:
      d.deviceClass = DeviceDetails::kNoClass;
  }
  // The length is bounded by the array, so a name that fills it without a terminator is still read
  // correctly.
  d.name.assign(info.name, strnlen(info.name, sizeof info.name));
  int32_t subsystem = 0;
  // From here on the details are optional: an early return keeps type, class and name, and leaves
  // ids and transport as the caller passed them.
  if (engine_->GetAudioSubSystem(&subsystem) != 0 || IsNoDevice(info.id)) return;
  NativeDeviceInfo native{};
  if (engine_->GetNativeDeviceInfo(info.id, direction, &native) != 0) return;
  d.pid = HexId(native.product_id);
  d.vid = HexId(native.vendor_id);
  d.rev_id = HexId(native.revision_id);
  switch (native.bus_kind) {
    case 1:
      d.transport = DeviceDetails::kPci;
      break;
    case 2:
      d.transport = DeviceDetails::kUsb;
      break;
    default:
      d.transport = DeviceDetails::kOther;
  }
}

void DefaultDeviceDetailsProvider::GetDeviceDetails(DeviceDetails& input, DeviceDetails& output) {
  OVCL_DeviceInfo info{};
  // Without an engine nothing can be read; both records say so.
  bool ok = engine_ != nullptr && engine_->GetInputDevice(&info) == 0;
  // The id is passed by value, so info can be overwritten with the followed device. If that lookup
  // fails, the direction counts as failed.
  if (ok && IsFollower(info.id)) ok = engine_->GetFollowedDevice(info.id, 1, &info) == 0;
  if (ok) {
    Convert(info, 1, input);
  } else {
    input.name = "Unable to obtain input device information";
  }
  // Cleared so that nothing from the microphone query carries over into the speaker's.
  info = {};
  uint32_t format = 0;
  ok = engine_ != nullptr && engine_->GetOutputDevice(&info, &format) == 0;
  if (ok && IsFollower(info.id)) ok = engine_->GetFollowedDevice(info.id, 2, &info) == 0;
  if (ok) {
    Convert(info, 2, output);
  } else {
    output.name = "Unable to obtain output device information";
  }
}

}  // namespace OVConferenceClient
