// Installed .NET Framework versions, read from the machine registry's setup keys.
#include "winUtils.h"

namespace {

constexpr const char* kSetupKey = "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP";
constexpr const char* kFullKey = "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full";
constexpr std::size_t kMaxKeyName = 260;
// The value buffer holds 260 bytes of UTF-16 text with its terminator.
constexpr std::size_t kMaxVersionChars = 260 / 2 - 1;

// A value longer than 129 characters counts as missing, so the caller moves on to the sub-keys
// just as if there were no value.
std::optional<std::string> readVersion(const RegistryView& registry, const std::string& key) {
  std::optional<std::string> version = registry.readString(key, "Version");
  if (version && version->size() > kMaxVersionChars) return std::nullopt;
  return version;
}

// Thresholds run from highest to lowest and the first match wins: 394271 fails 394802 but passes
// 394254, giving v4.6.1. The last test is strict, so 378388 itself yields null and adds no item.
const char* releaseName(std::uint32_t release) {
  if (release >= 394802) return ".Net v4.6.2 or later";
  if (release >= 394254) return ".Net v4.6.1";
  if (release >= 393295) return ".Net v4.6";
  if (release >= 379893) return ".Net v4.5.2";
  if (release >= 378675) return ".Net v4.5.1";
  if (release > 378388) return ".Net v4.5";
  return nullptr;
}

// Answers every query with nullopt, which callers treat as an absent key or value.
class EmptyRegistry : public RegistryView {
 public:
  std::optional<std::vector<std::string>> subKeys(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> readString(const std::string&, const std::string&) const override {
    return std::nullopt;
  }
  std::optional<std::uint32_t> readDword(const std::string&, const std::string&) const override {
    return std::nullopt;
  }
};

}  // namespace

std::string dotNetVersions(const RegistryView& registry) {
  std::optional<std::vector<std::string>> versions = registry.subKeys(kSetupKey);
  // Without the setup key the result is empty, and the Release value is not read either.
  if (!versions) return {};
  std::string text;
  auto add = [&text](const std::string& item) {
    if (!text.empty()) text += ", ";
    text += item;
  };
  for (const std::string& name : *versions) {
    // Only sub-keys starting with a lowercase v are taken as versions; other names beside them are
    // skipped.
    if (name.empty() || name.size() > kMaxKeyName || name[0] != 'v') continue;
    const std::string key = std::string(kSetupKey) + "\\" + name;
    if (std::optional<std::string> version = readVersion(registry, key)) {
      add(".Net v" + *version);
      continue;
    }
    // A version without its own value (such as 4) is listed by its sub-keys (Client, Full).
    for (const std::string& sub : registry.subKeys(key).value_or(std::vector<std::string>{})) {
      if (sub.size() > kMaxKeyName) continue;
      if (std::optional<std::string> version = readVersion(registry, key + "\\" + sub)) {
        add(".Net " + sub + " v" + *version);
      }
    }
  }
  // Added after the loop, on top of what the Full sub-key gave: Version 4.6.01055 with Release
  // 394271 reads ".Net Full v4.6.01055, .Net v4.6.1".
  if (std::optional<std::uint32_t> release = registry.readDword(kFullKey, "Release")) {
    if (const char* item = releaseName(*release)) add(item);
  }
  return text;
}

// The empty view has no setup key, so this returns an empty string.
std::string getDotNetVersionsText() { return dotNetVersions(EmptyRegistry()); }
