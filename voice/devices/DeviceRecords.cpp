/*
 * Classifies device ids, builds the built-in device records and prints records as indented text.
 * The built-in entries share one builder, which relies on the SSDevice constructor for zeroed
 * fields and on setDeviceName for a terminated name. The sub-system printer writes the public
 * record through the device printer, one indent step deeper, and then adds the hardware fields and
 * sample rates.
 */
#include "voice/devices/DeviceRecords.h"

#include <algorithm>
#include <cstring>

namespace OVCL {

bool DeviceId::isNoDevice(const OVCL_DeviceId& id) {
  return id == OVCL_NO_DEVICE;
}

bool DeviceId::isFollower(const OVCL_DeviceId& id) {
  return id == OVCL_DEFAULT_AUDIO_FOLLOWER || id == OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER;
}

uint8_t DeviceId::owningSubSystem(const OVCL_DeviceId& id) {
  // Followers are tested first, so they go to the audio sub-system whatever their first byte is.
  // For other ids only a first byte of 1 selects the file devices; a first byte of 5, for example,
  // still gives 0.
  return !isFollower(id) && id.bytes[0] == kFileSubSystem ? kFileSubSystem : kAudioSubSystem;
}

std::string hardwareTypeToString(uint32_t type) {
  switch (type) {
    case 0:
      return "UNKNOWN";
    case 1:
      return "PCI";
    case 2:
      return "USB";
    default:
      return "UNDEFINED(" + std::to_string(type) + ")";
  }
}

SSDevice::SSDevice() {
  // The public record is cleared as raw memory, so it must stay a plain struct; the other members
  // have their own initial values.
  std::memset(&ovcl_device, 0, sizeof ovcl_device);
}

void setDeviceName(OVCL_DeviceInfo& info, const std::string& name, size_t maxChars) {
  // Three limits apply: the text length, maxChars, and the array size less one. Clearing the whole
  // array first supplies the terminator and leaves no remains of a longer earlier name.
  size_t n = std::min({name.size(), maxChars, sizeof info.name - 1});
  std::memset(info.name, 0, sizeof info.name);
  std::memcpy(info.name, name.data(), n);
}

namespace {
// Fields not set here, such as the default-device directions and the hardware id, keep the zero or
// empty values from construction.
SSDevice builtIn(const OVCL_DeviceId& id, int32_t type, const char* name) {
  SSDevice d;
  d.ovcl_device.id = id;
  setDeviceName(d.ovcl_device, name);
  d.ovcl_device.type = type;
  d.ovcl_device.physical_type = OVCL_DEVICE_PHYSICAL_TYPE_UNKNOWN;
  d.ovcl_device.direction = OVCL_DIRECTION_INPUT_AND_OUTPUT;
  d.ovcl_device.supported_formats = OVCL_OUTPUT_FORMAT_MONO | OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE;
  return d;
}
}  // namespace

SSDevice makeNoDeviceEntry() {
  return builtIn(OVCL_NO_DEVICE, OVCL_DEVICE_TYPE_NONE, "No Device");
}
SSDevice makeDefaultAudioDeviceEntry() {
  return builtIn(OVCL_DEFAULT_AUDIO_FOLLOWER, OVCL_DEVICE_TYPE_FOLLOWER, "Default Audio Device");
}
SSDevice makeDefaultCommunicationsDeviceEntry() {
  return builtIn(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, OVCL_DEVICE_TYPE_FOLLOWER,
                 "Default Communications Device");
}

std::ostream& printDeviceInfoMultiline(std::ostream& out, const OVCL_DeviceInfo& d,
                                       const std::string& indent) {
  out << indent << "id: ";
  printDeviceId(out, d.id) << "\n";
  // The length is bounded by the array, so a name that fills it without a terminator is still read
  // within bounds.
  out << indent << "name: " << std::string(d.name, strnlen(d.name, sizeof d.name)) << "\n";
  out << indent << "type: ";
  printDeviceType(out, d.type) << "\n";
  out << indent << "physical_type: ";
  printPhysicalType(out, d.physical_type) << "\n";
  out << indent << "direction: ";
  printDirection(out, d.direction) << "\n";
  out << indent << "default_audio_device: ";
  printDirection(out, d.default_audio_device) << "\n";
  out << indent << "default_communication_device: ";
  printDirection(out, d.default_communication_device) << "\n";
  out << indent
      << "supported_formats: " << outputFormatMaskToString(static_cast<uint32_t>(d.supported_formats))
      << "\n";
  return out;
}

// Headings start with indent and their fields with indent plus step. Rates are numbered from 0, so
// a first rate of 48000 prints as "0: 48000". The rate pairs and processing flags are not part of
// the text.
std::ostream& printSubSystemDevice(std::ostream& out, const SSDevice& d, const std::string& indent,
                                   const std::string& step) {
  const std::string inner = indent + step;
  out << indent << "ovcl_device:\n";
  printDeviceInfoMultiline(out, d.ovcl_device, inner);
  out << indent << "hardware_id:\n";
  out << inner << "name: " << d.hardware_id.name << "\n";
  out << inner << "type: " << hardwareTypeToString(d.hardware_id.type) << "\n";
  out << inner << "vendor: " << d.hardware_id.vendor << "\n";
  out << inner << "product: " << d.hardware_id.product << "\n";
  out << inner << "revision: " << d.hardware_id.revision << "\n";
  out << indent << "supported_sample_rates.size: " << d.supported_sample_rates.size() << "\n";
  for (size_t i = 0; i < d.supported_sample_rates.size(); ++i) {
    out << inner << i << ": " << d.supported_sample_rates[i] << "\n";
  }
  return out;
}

}  // namespace OVCL
