/*
 * Builds the plug-in's folders, file paths and store key names by joining strings, each function
 * extending the result of a more basic one. The base folders come from the platform layer, while
 * the plug-in path and log name are process-wide texts that have to be set before the paths built
 * from them are useful. One mutex guards both texts, and readers get copies. Apart from the pcaps
 * folder, the path functions create nothing on disk.
 */
#include "common/ksthelpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "platform/KeyValueStore.h"
#include "platform/KnownFolders.h"
#include "talk/base/logging.h"

namespace KST {
namespace {

// The lock and the two texts are allocated once and never freed, so a thread still running while
// the process exits does not meet a destroyed object.
std::mutex& textLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// Written on the browser thread, read by the SIP and upload threads; guarded by textLock().
std::string& pluginPath() {
  static auto* text = new std::string;
  return *text;
}
std::string& logName() {
  static auto* text = new std::string;
  return *text;
}

// The copy is made before the lock is released, so callers can use it while another thread sets a
// new path.
std::string getPluginPath() {
  std::lock_guard lock(textLock());
  return pluginPath();
}

constexpr char kRegistryRoot[] = "HKCU\\Software\\Kestrin\\";

}  // namespace

void setPluginPath(const std::string& path) {
  std::lock_guard lock(textLock());
  pluginPath() = path;
}

void setLogName(const std::string& name) {
  std::lock_guard lock(textLock());
  logName() = name;
}

std::string getLogName() {
  std::lock_guard lock(textLock());
  return logName();
}

std::string getMakerDataFolder() {
  return kst::platform::knownFolders().localAppDataLow() + "Kestrin";
}
std::string getMakerLocalFolder() {
  return kst::platform::knownFolders().localAppData() + "Kestrin";
}
std::string getDataFolder() {
  return getMakerDataFolder() + "/kstplugin";
}
std::string getLogsFolder() {
  return getDataFolder() + "/logs";
}
std::string getDownloadsFolder() {
  return getDataFolder() + "/downloads";
}

std::string getPcapsFolder() {
  std::string folder = getDataFolder() + "/pcaps/";
  // Both calls are the throwing kind, so a folder that cannot be checked or created raises an
  // exception to the caller.
  if (!std::filesystem::exists(folder)) std::filesystem::create_directory(folder);
  return folder;
}

std::string getPluginFolder() {
  std::string path = getPluginPath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    LOG(LS_ERROR) << "Invalid plugin path: " << path;
    return path;
  }
  // The slash itself is dropped, which is why the functions below add their own:
  // "/opt/kst/plugin.so" gives "/opt/kst".
  return path.substr(0, slash);
}

std::string getUpdaterPath() {
  return getPluginFolder() + "/kstupdateplugin.exe";
}
std::string getConfigFolder() {
  return getPluginFolder() + "/config/";
}
std::string getConfigXmlPath() {
  return getConfigFolder() + "config.xml";
}
std::string getLogFilePrefix() {
  return getLogsFolder() + "/" + getLogName() + "_";
}

std::string getRegistryKeyName(const std::string& name) {
  return kRegistryRoot + name;
}

std::string getPluginName(const std::string& baseName, int color) {
  std::string base = baseName;
  // Removing an old colour letter first keeps letters from piling up: "rkstplugin" with colour 2
  // becomes "kstplugin" and then "gkstplugin". Names shorter than four characters simply do not
  // match.
  if (base.compare(0, 4, "rkst") == 0 || base.compare(0, 4, "gkst") == 0) base.erase(0, 1);
  switch (color) {
    case 1:
      return "r" + base;
    case 2:
      return "g" + base;
    case 3:
      return base;
    default:
      LOG(LS_ERROR) << "Invalid plugin color " << color;
      return std::string();
  }
}

std::string getPluginRegistryKey(int color) {
  return getRegistryKeyName(getPluginName("kstplugin", color));
}

std::string getPluginUninstallValue(int color) {
  auto value = kst::platform::keyValueStore().readValue(getPluginRegistryKey(color), "Uninstall");
  return value ? *value : std::string();
}

std::string getNamedUninstallValue(const std::string& name) {
  // Key names are held in 128 wide characters, terminator included: a longer one names no key.
  const std::string key = getRegistryKeyName(name);
  // Counts characters rather than bytes by skipping UTF-8 continuation bytes, whose top bits are
  // 10. The root takes 22 characters, which leaves 105 for the name.
  const auto characters = std::count_if(key.begin(), key.end(), [](char c) { return (c & 0xC0) != 0x80; });
  if (characters > 127) {
    LOG(LS_INFO) << "getVersion: key name of " << characters << " characters is too long";
    return "";
  }
  return kst::platform::keyValueStore().readValue(key, "Uninstall").value_or("");
}

int getPluginColor(const std::string& fileName) {
  // The order gives the colour: position plus one is the number getPluginName expects.
  static const char* const kNames[] = {"rkstplugin", "gkstplugin", "kstplugin"};
  if (fileName.size() >= 9) {
    for (int i = 0; i < 3; ++i) {
      bool same = true;
      // Nine characters are enough to tell the three names apart, and whatever follows is ignored,
      // so "GKSTPlugin64.so" gives 2. The cast is needed because tolower is undefined for negative
      // char values.
      for (size_t c = 0; c < 9 && same; ++c)
        same =
            std::tolower(static_cast<unsigned char>(fileName[c])) == static_cast<unsigned char>(kNames[i][c]);
      if (same) return i + 1;
    }
  }
  LOG(LS_ERROR) << "Invalid plugin color " << fileName;
  return 0;
}

std::string getPluginVersion() {
  // The same literal stands in common/PluginVersion.h, so the two have to change together.
  return "2.240.19.5";
}
std::string getInstallType() {
  return "user";
}
std::string getPackageType() {
  return std::string();
}
std::string defaultBrowserName() {
  return "Browser";
}

void refreshElevationPolicy() {}

std::string getLatestLogFile() {
  const std::string folder = getLogsFolder();
  std::string latest;
  std::int64_t latestTime = 0;
  std::error_code ec;
  // With the error code passed in, a missing folder yields no entries instead of an exception, and
  // the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Nanoseconds put files written within the same second in order.
    std::int64_t t = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The first regular file is taken whatever its time, so even a time before 1970 can win.
    if (latest.empty() || t >= latestTime) {
      latest = entry.path().filename().string();
      latestTime = t;
    }
  }
  return latest.empty() ? std::string() : folder + "/" + latest;
}

}  // namespace KST
