#include "platform/KnownFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/ServiceSlot.h"

namespace kst::platform {
namespace {

// XDG_DATA_HOME when it is an absolute path, otherwise ~/.local/share.
std::string xdgDataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  } else {
    throw std::runtime_error("no per-user data folder: neither XDG_DATA_HOME nor a home folder is set");
  }
  return home + "/.local/share/";
}

class LinuxKnownFolders final : public KnownFolders {
 public:
  // Linux keeps no separate low-trust data folder: both are the XDG data folder.
  std::string localAppDataLow() override { return xdgDataHome(); }
  std::string localAppData() override { return xdgDataHome(); }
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
