// The picker's rules that need no display: the application name from an image path, window
// titles cut to length, and the decision whether a new monitor layout ends a screen share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monitors/Monitors.h"

namespace talk_base {

// One monitor as the picker lists it.
struct DesktopDescription {
  kst::platform::HMONITOR monitor = 0;
  int index = 0;  // position in the enumeration
  std::string title;  // always empty
  bool primary = false;
};
using DesktopDescriptionList = std::vector<DesktopDescription>;

// Window titles come from other programs: at most this many characters are kept.
constexpr std::size_t kMaxWindowTitleCharacters = 500;

// The image path without the extension of its last path element: "/opt/app.bin/run" keeps
// its whole name, "/opt/app/run.sh" gives "/opt/app/run".
std::string applicationNameFromImagePath(std::string_view path);
// The first kMaxWindowTitleCharacters characters of a UTF-8 title, cut on a character boundary.
std::string cutWindowTitle(std::string_view title);

// The bits of the layout check.
constexpr unsigned kLayoutChanged = 1, kEndSharing = 2;
// Whether the layout changed and whether the share of sharedMonitor (0 for an application) ends;
// logs the decision with both lists.
unsigned onMonitorLayoutChanged(const DesktopDescriptionList& before, const DesktopDescriptionList& after,
                                kst::platform::HMONITOR sharedMonitor);

}  // namespace talk_base
