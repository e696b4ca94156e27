#include "platform/KnownFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/ServiceSlot.h"

namespace kst::platform {
namespace {

// The variable when it is an absolute path, otherwise the home folder's fallback below it.
std::string xdgFolder(const char* variable, const char* fallback) {
  const char* xdg = std::getenv(variable);
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  } else {
    throw std::runtime_error(std::string("no per-user folder: neither ") + variable + " nor a home folder is set");
  }
  return home + "/" + fallback + "/";
}

std::string xdgDataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

class LinuxKnownFolders final : public KnownFolders {
 public:
  // Linux keeps no separate low-trust data folder: both are the XDG data folder.
  std::string localAppDataLow() override { return xdgDataHome(); }
  std::string localAppData() override { return xdgDataHome(); }
  std::string roamingAppData() override { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
};

ServiceSlot<KnownFolders>& slot() {
  static auto* s = new ServiceSlot<KnownFolders>(*new LinuxKnownFolders);
  return *s;
}

}  // namespace

KnownFolders& knownFolders() {
  return slot().get();
}
void setKnownFolders(KnownFolders* replacement) {
  slot().set(replacement);
}

}  // namespace kst::platform
