// Power scheme, version test, camera names, cursor shapes and the frame interval.
#include <algorithm>
#include <cctype>
#include <fstream>

#include "talk/base/logging.h"
#include "winUtils.h"

namespace {

constexpr const char* kPlatformProfilePath = "/sys/firmware/acpi/platform_profile";
constexpr std::size_t kMaxSchemeName = 256;
constexpr std::int32_t kDefaultFrameIntervalMs = 33;

// Reads just the first line and trims its trailing white space; an unreadable file or a blank line
// gives nullopt.
std::optional<std::string> readActiveScheme(const std::string& path) {
  std::ifstream in(path);
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  if (name.empty()) return std::nullopt;
  if (name.size() > kMaxSchemeName) name.resize(kMaxSchemeName);
  return name;
}

// The decimal value of up to four hexadecimal characters after `tag`; empty when the tag or
// its digits are missing.
std::string hexFieldAsDecimal(const std::string& path, std::string_view tag) {
  const std::size_t at = path.find(tag);
  if (at == std::string::npos) return {};
  // substr stops at the end of the path, so a tag right at the end yields no digits instead of
  // throwing.
  const std::string digits = path.substr(at + tag.size(), 4);
  std::size_t used = 0;
  unsigned long value = 0;
  for (; used < digits.size() && std::isxdigit(static_cast<unsigned char>(digits[used])); ++used) {
    const char c = digits[used];
    // Letters must be upper case for this arithmetic, which parseUsbVidPid ensures beforehand.
    // "046D" becomes 4 * 256 + 6 * 16 + 13 = 1133.
    value = value * 16 + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10);
  }
  // Counting digits rather than testing the value keeps a genuine "0000" as "0".
  return used == 0 ? std::string() : std::to_string(value);
}

}  // namespace

void logActivePowerScheme() { logActivePowerScheme(kPlatformProfilePath); }

void logActivePowerScheme(const std::string& profilePath) {
  if (std::optional<std::string> name = readActiveScheme(profilePath)) {
    LOG(LS_INFO) << "Active power scheme: " << *name;
  } else {
    LOG(LS_INFO) << "Failed to determine the active power scheme";
  }
}

bool isWindowsVersionAbove61() { return false; }

int osServicePackName() { return 0; }

// Upper-cases its own copy, so tags match in either case. "vid_046d&pid_0825" gives "UVC Camera
// VendorID_1133 ProductID_2085"; a missing tag leaves its number blank.
std::string parseUsbVidPid(std::string devicePath) {
  std::transform(devicePath.begin(), devicePath.end(), devicePath.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "UVC Camera VendorID_" + hexFieldAsDecimal(devicePath, "VID_") + " ProductID_" +
         hexFieldAsDecimal(devicePath, "PID_");
}

// Several shapes share an image id: 4, 11 and 12 all give 32645. Shape 0, negative values and the
// gap from 13 to 16 take the default arrow.
std::int32_t cursorIdForType(std::int32_t shape) {
  switch (shape) {
    case 1: return 32513;  // I-beam
    case 2: case 7: case 8: return 32649;  // hand
    case 3: case 9: case 10: return 32644;  // west-east
    case 4: case 11: case 12: return 32645;  // north-south
    case 5: return 32515;  // cross
    case 6: return 32648;  // no
    case 17: return 32514;  // wait
    case 18: return 32516;  // up arrow
    case 19: return 32642;  // north-west/south-east
    case 20: return 32643;  // north-east/south-west
    case 21: return 32646;  // all directions
    case 22: return 32650;  // application starting
    case 23: return 32651;  // help
    default: return 32512;  // arrow
  }
}

// The division drops the remainder: 30 gives 33 ms and 60 gives 16 ms. Zero and negative rates
// take the default, which also avoids dividing by zero.
std::int32_t frameIntervalForFps(std::int32_t fps) {
  return fps > 0 ? 1000 / fps : kDefaultFrameIntervalMs;
}
