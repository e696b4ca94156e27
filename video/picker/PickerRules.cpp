/*
 * Works on the values passed in and keeps no state, so the picker can apply these rules under its
 * own lock. Two functions shorten text for the lists of windows and applications. The third
 * compares two monitor lists and answers with independent bits, which the watcher turns into the
 * arguments of its signal.
 */
#include "video/picker/PickerRules.h"

#include "talk/base/logging.h"

namespace talk_base {

std::string applicationNameFromImagePath(std::string_view path) {
  const std::size_t element = path.find_last_of("/\\");
  const std::size_t start = element == std::string_view::npos ? 0 : element + 1;
  const std::size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory and is left alone. A dot that opens the
  // last element does count, so "/opt/.run" gives "/opt/".
  if (dot == std::string_view::npos || dot < start) return std::string(path);
  return std::string(path.substr(0, dot));
}

std::string cutWindowTitle(std::string_view title) {
  std::size_t characters = 0;
  // The count is compared before it grows, so the cut falls where character 501 starts and a title
  // of exactly 500 comes back whole. The limit is not in bytes: 500 two-byte characters keep 1000
  // bytes.
  for (std::size_t i = 0; i < title.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80 && characters++ == kMaxWindowTitleCharacters)
      return std::string(title.substr(0, i));
  }
  return std::string(title);
}

unsigned onMonitorLayoutChanged(const DesktopDescriptionList& before, const DesktopDescriptionList& after,
                                kst::platform::HMONITOR sharedMonitor) {
  bool endSharing = true;
  // A lone monitor replaced by another keeps the share even when its handle differs. Otherwise the
  // shared handle must still be listed, which 0 never satisfies.
  if (before.size() == 1 && after.size() == 1) {
    LOG(LS_INFO) << "Supressing end sharing as single monitor before and after";
    endSharing = false;
  } else {
    for (const DesktopDescription& d : after) {
      if (sharedMonitor != 0 && d.monitor == sharedMonitor) {
        LOG(LS_INFO) << "Supressing end sharing as shared monitor is still active";
        endSharing = false;
        break;
      }
    }
  }
  // Monitors are compared by position, so the same ones in another order count as a change.
  // Unequal sizes skip the loop, which keeps after[i] in range.
  bool layoutChanged = before.size() != after.size();
  for (std::size_t i = 0; !layoutChanged && i < before.size(); ++i)
    layoutChanged = before[i].monitor != after[i].monitor || before[i].primary != after[i].primary;

  LOG(LS_INFO) << "=== Monitor layout has changed, sharedId: " << sharedMonitor << " ====";
  for (const DesktopDescription& d : before)
    LOG(LS_INFO) << "Before(" << d.index << "): primary " << d.primary << " id " << d.monitor << " index " << d.index;
  for (const DesktopDescription& d : after)
    LOG(LS_INFO) << "After(" << d.index << "): primary " << d.primary << " id " << d.monitor << " index " << d.index;
  LOG(LS_INFO) << "=== layoutChanged: " << layoutChanged << ", endSharing: " << endSharing << " ====";
  return (layoutChanged ? kLayoutChanged : 0u) | (endSharing ? kEndSharing : 0u);
}

}  // namespace talk_base
