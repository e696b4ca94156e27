// Per-user base folders. Every answer ends with '/'. Throws std::runtime_error when no folder
// can be found.
#pragma once

#include <string>

namespace kst::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Folder for per-user data of low-trust programs (the browser plug-in's data).
  virtual std::string localAppDataLow() = 0;
  // Folder for per-user local data.
  virtual std::string localAppData() = 0;
  // Folder for per-user settings that follow the user (roaming application data).
  virtual std::string roamingAppData() = 0;
};

KnownFolders& knownFolders();
void setKnownFolders(KnownFolders* replacement);

// The folder of an installed version of one of the maker's products (no trailing '/'). Throws
// as knownFolders() does.
inline std::string installedVersionFolder(const std::string& product, const std::string& version) {
  return knownFolders().roamingAppData() + "Kestrin/" + product + "/" + version;
}

}  // namespace kst::platform
