// The plug-in's questions to the operating system and a few desktop utilities. Every one
// runs on its caller's thread, keeps no state between calls and reports failure through its
// answer, never by throwing. Queries that only Windows can answer (UAC, .NET, the Windows
// version) give the answer of a failed query.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FB/PluginWindow.h"
#include "common/ThumbnailDataUri.h"
#include "platform/NetworkQueries.h"

// Whether the user holds administrator rights, and the UAC settings text.
struct UserPrivilege {
  std::int32_t state = 2;  // 0 administrator, 1 not, 2 unknown
  std::string uacSettings;
};

struct ClientPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Administrators: the super-user, or a member of the system's administration group
// ("sudo", "wheel" or "admin"), whether or not the process runs elevated.
UserPrivilege queryUserPrivilege();
std::int32_t privilegeStateFor(std::uint32_t effectiveUid, const std::vector<std::string>& groupNames);
std::string_view privilegeText(std::int32_t state);  // "Admin", "Standard", "Unknown"

// The UAC policy as the property-tree JSON writer prints it. Each value is empty when it
// could not be read; any empty one gives the empty tree "{\n}\n".
struct UacPolicy {
  std::optional<std::uint32_t> elevationType;
  std::optional<std::uint32_t> consentPromptBehaviorAdmin;
  std::optional<std::uint32_t> consentPromptBehaviorUser;
  std::optional<std::uint32_t> enableLua;
};
std::string uacSettingsJson(const UacPolicy& policy);
// This system has no UAC: every value is missing.
UacPolicy queryUacPolicy();

// The part of the machine registry the .NET list reads: sub-key names in index order and
// typed values. Paths use '\' and no trailing separator.
class RegistryView {
 public:
  virtual ~RegistryView() = default;
  // Empty when the key cannot be opened.
  virtual std::optional<std::vector<std::string>> subKeys(const std::string& key) const = 0;
  virtual std::optional<std::string> readString(const std::string& key, const std::string& name) const = 0;
  virtual std::optional<std::uint32_t> readDword(const std::string& key, const std::string& name) const = 0;
};
// Installed .NET Framework versions, ", "-separated; empty when none.
std::string dotNetVersions(const RegistryView& registry);
// This system has no .NET Framework registry: the list is empty.
std::string getDotNetVersionsText();

// Logs "Active power scheme: " and the active power profile's name, or "Failed to determine
// the active power scheme". The profile comes from the platform profile file.
void logActivePowerScheme();
void logActivePowerScheme(const std::string& profilePath);

// The Windows version cannot be read here, so these answer as for a failed read.
bool isWindowsVersionAbove61();
// -1 on Windows 5.1 with service pack 1 or 2, 1 with service pack 3, else 0.
int osServicePackName();

// "UVC Camera VendorID_<vid> ProductID_<pid>" with the hexadecimal ids of the device path
// written in decimal; a part that is not found stays empty.
std::string parseUsbVidPid(std::string devicePath);

// Converts a point in the plug-in window's client area to root-window coordinates in place.
// Without a window (or without a display) the point is left as it is.
void clientToScreen(unsigned long windowId, ClientPoint& point);
inline void clientToScreen(const FB::PluginWindow* window, ClientPoint& point) {
  clientToScreen(window ? window->getWindowId() : 0ul, point);
}

// The standard system cursor id for a remote cursor shape number.
std::int32_t cursorIdForType(std::int32_t shape);

// Moves the pointer one pixel right and down; returns the number of events inserted.
int simulateUserActivity();
// Presses and releases F11 for the focused window; returns the number of events inserted.
int sendFullScreenKey();

// Frame interval of a rendering rate, in whole ms; a rate that is not positive keeps the
// renderer's default of 33 ms instead of dividing by zero.
std::int32_t frameIntervalForFps(std::int32_t fps);
