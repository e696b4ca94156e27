/*
 * Turns hardware identity texts into bus type, vendor, product and revision numbers.
 * composeDeviceInterface builds the Windows-style text from separate bus and id strings, and
 * parseHardwareId takes that form apart, finding the bus word first because it decides which tags
 * hold the ids. The composed text carries no revision, so findRevisionBySysfs looks for one in the
 * id files under a sysfs folder. Both readers get their numbers through parseHexField.
 */
#include "voice/devices/HardwareIds.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "voice/devices/DeviceRecords.h"

namespace OVCL {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string readLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

// Leaves out untouched on failure, which is how parseHardwareId keeps its zeros for absent fields.
// Blanks and a 0x prefix count toward the four characters: "id_0x1f9" with tag "id_" gives 0x1f,
// and the 9 is not read.
bool parseHexField(std::string_view text, std::string_view tag, uint16_t* out) {
  if (out == nullptr || tag.empty()) return false;
  size_t at = text.find(tag);
  if (at == std::string_view::npos || text.size() - (at + tag.size()) < 4) return false;
  std::string_view field = text.substr(at + tag.size(), 4);
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  // The prefix is skipped only when a hex digit follows it; otherwise the leading 0 is itself the
  // value.
  if (field.size() - i > 2 && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X') &&
      hexDigit(field[i + 2]) >= 0)
    i += 2;
  if (i >= field.size() || hexDigit(field[i]) < 0) return false;
  uint32_t value = 0;
  for (; i < field.size() && hexDigit(field[i]) >= 0; ++i) value = value * 16 + hexDigit(field[i]);
  *out = static_cast<uint16_t>(value);
  return true;
}

bool parseHardwareId(std::string_view interfaceText, uint16_t* vendor, uint16_t* product,
                     uint16_t* revision, uint32_t* type) {
  if (vendor == nullptr || product == nullptr || revision == nullptr) return false;
  *vendor = *product = *revision = 0;
  if (type != nullptr) *type = 0;
  const std::string text = lowerCase(interfaceText);
  size_t pair = text.find("?\\");
  size_t hash = text.find('#');
  auto bus = static_cast<uint32_t>(HardwareType::Unknown);
  if (pair != std::string::npos && hash != std::string::npos && hash > pair + 2) {
    const std::string word = text.substr(pair + 2, hash - (pair + 2));
    if (word == "pci" || word == "hdaudio") bus = static_cast<uint32_t>(HardwareType::PCI);
    if (word == "usb") bus = static_cast<uint32_t>(HardwareType::USB);
  }
  if (type != nullptr) *type = bus;
  if (bus == static_cast<uint32_t>(HardwareType::USB)) {
    parseHexField(text, "vid_", vendor);
    parseHexField(text, "pid_", product);
  } else if (bus == static_cast<uint32_t>(HardwareType::PCI)) {
    parseHexField(text, "ven_", vendor);
    parseHexField(text, "dev_", product);
  }
  if (bus != static_cast<uint32_t>(HardwareType::Unknown)) parseHexField(text, "rev_", revision);
  return true;
}

std::string composeDeviceInterface(std::string_view bus, std::string_view vendorId,
                                   std::string_view productId) {
  const std::string word = lowerCase(bus);
  const char* vendorTag = nullptr;
  const char* productTag = nullptr;
  if (word == "usb") {
    vendorTag = "vid_";
    productTag = "pid_";
  } else if (word == "pci") {
    vendorTag = "ven_";
    productTag = "dev_";
  } else {
    return {};
  }
  // The closing # also fills up a three-digit product id to the four characters parseHexField
  // demands: "a44#" still reads as 0xa44.
  return "\\\\?\\" + word + "#" + vendorTag + lowerCase(vendorId) + "&" + productTag + lowerCase(productId) +
         "#";
}

bool findRevisionBySysfs(const std::string& sysfsRoot, const std::string& devicePath, uint16_t vendor,
                         uint16_t product, uint16_t* revision) {
  if (revision == nullptr || devicePath.empty() || devicePath.find("..") != std::string::npos) return false;
  const std::filesystem::path root(sysfsRoot);
  std::filesystem::path folder = root / std::filesystem::path(devicePath).relative_path();
  // Climbs towards root one parent at a time; the has_relative_path test ends the walk if no
  // parent ever equals root.
  for (; folder != root && folder.has_relative_path(); folder = folder.parent_path()) {
    uint16_t v = 0, p = 0;
    // The added letter is the tag parseHexField needs. A missing file reads as an empty line,
    // fails here and sends the walk one folder up.
    if (!parseHexField("v" + readLine(folder / "idVendor"), "v", &v)) continue;
    if (!parseHexField("p" + readLine(folder / "idProduct"), "p", &p) || v != vendor || p != product) continue;
    return parseHexField("r" + readLine(folder / "bcdDevice"), "r", revision);
  }
  return false;
}

}  // namespace OVCL
