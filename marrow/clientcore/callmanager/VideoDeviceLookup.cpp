/*
 * Walks the media library's device list and answers the first device that fits; index is written
 * only on success.
 */
#include "marrow/clientcore/callmanager/VideoDeviceLookup.h"

#include <strings.h>

#include <pj/log.h>
#include <pjmedia/videodev.h>

namespace kst_loft {

bool findVideoDeviceIdx(const std::string& id, const std::string& name, int& index, VideoDeviceSide side) {
  const bool capture = side == VideoDeviceSide::Capture;
  const unsigned dir = capture ? PJMEDIA_DIR_CAPTURE : PJMEDIA_DIR_RENDER;
  const unsigned count = pjmedia_vid_dev_count();
  for (unsigned i = 0; i < count; ++i) {
    pjmedia_vid_dev_info info;
    if (pjmedia_vid_dev_get_info(pjmedia_vid_dev_index(i), &info) != PJ_SUCCESS) continue;
    PJ_LOG(4, ("SipManager", "Video devices: %d:%s %d drivername: %s", int(i), info.name.c_str(), int(info.dir),
               info.driver.c_str()));
    // The direction must match exactly, so a device reporting both directions is passed over.
    // Names compare without regard to case.
    if (info.dir != dir || strcasecmp(info.name.c_str(), name.c_str()) != 0) continue;
    // For capture the id must also equal the driver name; for rendering it is ignored.
    if (capture && strcasecmp(info.driver.c_str(), id.c_str()) != 0) continue;
    index = int(i);
    PJ_LOG(4, ("SipManager", "Found video device with Id: %d", index));
    return true;
  }
  return false;
}

}  // namespace kst_loft
