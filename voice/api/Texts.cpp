/*
 * Turns result codes, enumeration values, pointers and the library configuration into text for
 * logs and state dumps. The name lookups check their range first and answer an unlisted value with
 * a fallback text, so a value from outside cannot index past a table. The stream printers return
 * the stream they were given, which lets the status operator chain them. Both configuration
 * printers build on PointerText and Address, so callbacks and contexts look the same in the
 * one-line and the block form. Nothing here keeps state between calls.
 */
#include "voice/api/Texts.h"

#include <cinttypes>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace OVConferenceClient {
namespace {

// The position in the table is the error code, so a new text must go at the index of its code and
// the order must not change.
const char* const kErrorTexts[] = {
    "No error",
    "The API call did not have any effect",
    "OVCCL library is not initialized",
    "Unable to initialize as a library shutdown is in progress",
    "Dynamic client library is incompatible with the library interface application was compiled with",
    "Mandatory parameter is NULL",
    "Parameter has invalid value",
    "Failed to bind socket",
    "Invalid Conference URI",
    "Invalid Registration URI",
    "IP address is invalid",
    "Handle is invalid or NULL",
    "Codec ID is invalid",
    "Device is invalid for the operation specified, does not exist or is not accessible",
    "Device is not a valid input device, does not exist or is not accessible",
    "Device is not a valid output device, does not exist or is not accessible",
    "Specified output format is invalid",
    "Tunnel configuration is invalid",
    "Client or library is not in the required state for the specified action to happen",
    "Log level is invalid",
    "The specified log file could not be opened",
    "The specified encoding name for OVC-2 media traffic is invalid",
    "The specified RTP payload type for OVC-2 is invalid",
    "Size of the provided array is too small",
    "Test was interrupted by a OVCCL library call",
    "Failed to allocate required resources",
    "Operation timed out",
    "Remote SIP server is not compatible with this client",
    "Remote media server is not compatible with this client",
    "Mandatory parameter was not specified or is empty string",
    "The SIP stack returned a SIP error code",
    "The client was disconnected from conference by the server",
    "Unable to initialize as the audio could not be activated",
    "Failed to open the specified wave-file or the file format was invalid/unsupported",
    "Unknown internal error",
    "Unable to resolve conference URI hostname",
    "Unable to resolve registration URI hostname",
    "Unable to resolve tunnel hostname",
    "Requested feature not supported",
    "Failed to connect to tunnel server because of incompatible crypto library",
    "Failed to create tunnel socket or run out of sockets",
    "Unable to initialize as the application does not have required permissions",
    "The specified DTMF payload type is invalid",
    "Requested feature is not supported by the server",
    "Device database is incompatible or outdated",
    "Device database structure is corrupted",
    "Maximum value in the OVCCL_ErrorCode enums which should never be returned from any function",
};
// Ties the table length to the enumeration: a code added without its text, or a lost comma that
// joins two texts into one, stops the build. It checks the count only, not the order.
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == OVCCL_ERROR_MAX + 1);

const char* const kStatusNames[] = {"PENDING",           "CONNECTING",      "CONNECTED",       "FAILED",
                                    "TRANSFERRING",      "DEGRADED_DOWNLINK", "DEGRADED_UPLINK", "DEGRADED_NETWORK"};
const char* const kComponentNames[] = {"COMPONENT_NONE",  "COMPONENT_TUNNEL",  "COMPONENT_SIP",
                                       "COMPONENT_MEDIA", "COMPONENT_UNKNOWN", "COMPONENT_MAX"};

// Shared lookup for the name tables. N is deduced from the array, so a table can grow without a
// bound to update here.
template <size_t N>
std::ostream& PrintFromTable(std::ostream& out, const char* const (&names)[N], int32_t value, const char* before,
                             const char* after) {
  // The sign is tested before the cast, because a negative value would turn into a huge size_t.
  // With the eight status names, 7 prints DEGRADED_NETWORK and 8 prints UNKNOWN(8).
  if (value >= 0 && static_cast<size_t>(value) < N) return out << names[value];
  return out << before << value << after;
}

}  // namespace

const char* ErrorText(int32_t code) {
  // OVCCL_ERROR_MAX itself is a valid index, since the table has one entry more than that value.
  if (code < 0 || code > OVCCL_ERROR_MAX) return "Undefined error";
  return kErrorTexts[code];
}

// Types 3 and 5 share the uplink text and 4 and 6 the downlink text, so the type cannot be
// recovered from the text. The result is a string literal that the caller must not free.
const char* AlarmTypeText(int32_t type) {
  switch (type) {
    case 0: return "noise level alarm";
    case 1: return "echo level alarm";
    case 2: return "mic clipping alarm";
    case 3:
    case 5: return "network uplink alarm";
    case 4:
    case 6: return "network downlink alarm";
    default: return "unknown alarm";
  }
}

const char* AlarmSeverityText(int32_t severity) {
  switch (severity) {
    case 0: return "normal level";
    case 1: return "warning level";
    case 2: return "error level";
    default: return "unknown level";
  }
}

// Only 1 and 2 have a name; 0 gives "Unknown" like any other value.
const char* NetworkTypeText(int32_t type) {
  switch (type) {
    case 1: return "Wi-Fi";
    case 2: return "Not Wi-Fi";
    default: return "Unknown";
  }
}

// Keeps the number beside the text, so codes outside the table can still be told apart: 5 gives
// "Mandatory parameter is NULL:5" and -3 gives "Undefined error:-3".
std::string ErrorCodeText(int32_t code) { return std::string(ErrorText(code)) + ":" + std::to_string(code); }

std::string PointerText(const void* pointer) {
  if (pointer == nullptr) return "(NULL)";
  // Room for the 16 digits of a 64-bit address and the terminator.
  char text[24];
  // Eight is a minimum width, not a limit: 0x1A2B becomes 00001A2B, while a longer address keeps
  // all its digits.
  std::snprintf(text, sizeof text, "%08" PRIXPTR, reinterpret_cast<uintptr_t>(pointer));
  return text;
}

// Widened through intptr_t, so the sign is kept when pointers are wider than the handle. Handle 26
// gives 0000001A, and handle 0 gives "(NULL)" because it becomes a null pointer.
std::string HandleText(int32_t handle) {
  return PointerText(reinterpret_cast<const void*>(static_cast<intptr_t>(handle)));
}

// Uses a stream rather than std::to_string, which would write 0.5 as 0.500000.
std::string FloatText(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The null test has to come first, since building a std::string from a null pointer is undefined.
std::string StringText(const char* text) { return text != nullptr ? std::string(text) : std::string("(NULL)"); }

std::ostream& PrintStatusName(std::ostream& out, int32_t status) {
  return PrintFromTable(out, kStatusNames, status, "UNKNOWN(", ")");
}

std::ostream& PrintComponentName(std::ostream& out, int32_t component) {
  return PrintFromTable(out, kComponentNames, component, "COMPONENT_UNDEFINED(", ")");
}

// Prints status, component, error and SIP code in that order. The SIP code is written as a plain
// number, also when it is 0.
std::ostream& operator<<(std::ostream& out, const OVCCL_Status& status) {
  PrintStatusName(out, status.status) << ", ";
  PrintComponentName(out, status.component) << ", ";
  return out << ErrorCodeText(status.error) << ", " << status.sip_code;
}

std::ostream& PrintDeviceId(std::ostream& out, const OVCCL_DeviceId& id) {
  static const char kDigits[] = "0123456789abcdef";
  // High half first, so 0x0F prints as 0f with its leading zero. The digit table leaves the
  // stream's number base alone, where std::hex would stay set for whatever the caller prints next.
  for (uint8_t byte : id.bytes) out << kDigits[byte >> 4] << kDigits[byte & 15];
  return out;
}

std::ostream& PrintDeviceChangeType(std::ostream& out, int32_t type) {
  static const char* const names[] = {"ADDED", "REMOVED", "CURRENT", "PROPERTIES"};
  return PrintFromTable(out, names, type, "(Unknown:", ")");
}

std::ostream& PrintDirection(std::ostream& out, int32_t direction) {
  static const char* const names[] = {"NONE", "INPUT", "OUTPUT", "INPUT_AND_OUTPUT"};
  return PrintFromTable(out, names, direction, "(Unknown:", ")");
}

std::ostream& PrintOutputFormat(std::ostream& out, int32_t format) {
  static const char* const names[] = {"OVCCL_OUTPUT_FORMAT_DEFAULT", "OVCCL_OUTPUT_FORMAT_MONO",
                                      "OVCCL_OUTPUT_FORMAT_OSTRELHEADPHONE"};
  return PrintFromTable(out, names, format, "OVCCL_RENDERING_UNDEFINED(", ")");
}

namespace {
// Turns a callback of any signature into a plain pointer that PointerText can take. The result is
// for printing, never for calling.
template <typename F>
const void* Address(F function) {
  return reinterpret_cast<const void*>(function);
}
}  // namespace

// Writes to a stream of its own, so a caller's format flags have no influence. Callbacks, contexts
// and the platform configuration appear only as addresses; of the pointers, only the log file name
// is followed.
std::string ConfigText(const OVCCL_Config* config) {
  if (config == nullptr) return "(NULL)";
  const OVCCL_Config& c = *config;
  std::ostringstream out;
  out << "{" << "status_change_callback:" << PointerText(Address(c.status_change_callback)) << ", "
      << "device_change_callback:" << PointerText(Address(c.device_change_callback)) << ", "
      << "client_id_change_callback:" << PointerText(Address(c.client_id_change_callback)) << ", "
      << "sip_call_id_change_callback:" << PointerText(Address(c.sip_call_id_change_callback)) << ", "
      << "alarm_status_change_callback:" << PointerText(Address(c.alarm_status_change_callback)) << ", "
      << "callback_context:" << PointerText(c.callback_context) << ", "
      << "logging:" << "{" << "file:" << StringText(c.logging.file) << ", level:" << c.logging.level
      << ", callback_context:" << PointerText(c.logging.callback_context)
      << ", callback:" << PointerText(Address(c.logging.callback))
      << ", use_native_logger:" << c.logging.use_native_logger << "}"
      << "reserved:" << c.reserved << "platform specific config:" << PointerText(c.platform_specific_config)
      << "}";
  return out.str();
}

// Writes one aligned line per field, with the logging fields one indent step deeper. The order
// differs from ConfigText, so the two outputs cannot be compared position by position.
std::ostream& PrintConfigBlock(std::ostream& out, const OVCCL_Config& c, const std::string& indent,
                               const std::string& indentStep) {
  auto line = [&](const std::string& prefix, int width, const char* label, const std::string& value) {
    // setw covers only the next item, but std::left stays in force, so std::right follows the
    // label. With width 30, "reserved:" takes 9 characters and gets 21 spaces before its value.
    out << prefix << std::left << std::setw(width) << label << std::right << value << "\n";
  };
  line(indent, 30, "device_change_callback:", PointerText(Address(c.device_change_callback)));
  line(indent, 30, "sip_call_id_change_callback:", PointerText(Address(c.sip_call_id_change_callback)));
  line(indent, 30, "alarm_status_change_callback:", PointerText(Address(c.alarm_status_change_callback)));
  line(indent, 30, "status_change_callback:", PointerText(Address(c.status_change_callback)));
  line(indent, 30, "client_id_change_callback:", PointerText(Address(c.client_id_change_callback)));
  line(indent, 30, "callback_context:", PointerText(c.callback_context));
  line(indent, 30, "platform_specific_config:", PointerText(c.platform_specific_config));
  line(indent, 30, "reserved:", std::to_string(c.reserved));
  // Width 19 below leaves one space after "use_native_logger:", the longest inner label at 18
  // characters; a longer label would need a larger width to stay aligned.
  const std::string inner = indent + indentStep;
  line(inner, 19, "level:", std::to_string(c.logging.level));
  // A null file name prints as NULL here, without the parentheses that ConfigText writes.
  line(inner, 19, "file:", c.logging.file != nullptr ? c.logging.file : "NULL");
  line(inner, 19, "callback:", PointerText(Address(c.logging.callback)));
  line(inner, 19, "callback_context:", PointerText(c.logging.callback_context));
  line(inner, 19, "use_native_logger:", std::to_string(c.logging.use_native_logger));
  return out;
}

}  // namespace OVConferenceClient
