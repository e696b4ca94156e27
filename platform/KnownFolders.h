// Per-user base folders. Both answers end with '/'. Throws std::runtime_error when no folder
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

}  // namespace kst::platform
