/*
 * Lists the capture devices with the formats they offer, and answers questions about them. A
 * refresh queries the device information object, picks a capability for each preferred size and
 * installs the finished list under devices_lock_; readers take copies out under the same lock. A
 * device carries two parallel lists, caps for what the camera delivers and info.fmt for what
 * callers are offered, so an index into one is used for the other. Cameras are reported at 16:9
 * heights, while screens keep their fitted or native size.
 */
#include "vid_dev/webrtc_capture_dev.h"

#include <cstdio>
#include <cstring>

#include "pj/log.h"
#include "vid_dev/webrtc_capture_stream.h"

namespace {

const char* const kThis = "webrtc_capture_dev.c";

struct PreferredSize {
  int w, h, f;
};
// Tried from top to bottom, so a camera's formats end up with falling widths, which
// default_format_index depends on. A rate of -1 accepts whatever the camera has; 720p must match
// 30 exactly.
constexpr PreferredSize kPreferred[] = {{1280, 720, 30}, {640, 480, -1}, {640, 360, -1}, {320, 240, -1}, {320, 180, -1}};
constexpr unsigned kMaxFormats = 16;

// The numbers are positions in the table of webrtc_video_type_name: 0 to 4 run from I420 to IYUV,
// 11 and 12 are NV12 and NV21.
bool isYuvFamily(int t) { return (t >= 0 && t <= 4) || t == 11 || t == 12; }

bool isScreenShare(const webrtc_cap_device& d) { return isScreenShareDeviceId(d.unique_id); }

void addFormat(webrtc_cap_device& d, pjmedia_format_id id, const webrtc::VideoCaptureCapability& c, int rate) {
  pjmedia_format f;
  pjmedia_format_init_video(&f, id, unsigned(c.width), unsigned(c.height), rate, 1);
  d.info.fmt.push_back(f);
}

}  // namespace

const char* webrtc_video_type_name(int type) {
  static const char* const names[] = {"I420",     "YV12",     "YUY2", "UYVY", "IYUV", "ARGB", "RGB24",
                                      "RGB565",   "ARGB4444", "ARGB1555", "MJPG", "NV12", "NV21", "BGRA"};
  return type >= 0 && type < 14 ? names[type] : "????";
}

// An odd height is rounded down to a multiple of 8, so the result is even: 176 gives 99, which
// becomes 96, while 1280 gives 720 and stays.
int heightFor16x9(int width) {
  int h = width * 9 / 16;
  if (h & 1) h &= ~7;
  return h;
}

// Fits a screen into 1920x1080 with its proportions kept; one that fits already is left alone. The
// tighter side gets its limit and the other follows from the ratio, raised to an even number:
// 3840x1600 is wider than 16:9, so it becomes 1920 by 1920 / 2.4 = 800.
void screenShareSize(int width, int height, int* outWidth, int* outHeight) {
  *outWidth = width;
  *outHeight = height;
  if (width <= 1920 && height <= 1080) return;
  if (height <= 0) return;
  const double r = double(width) / double(height);
  // Multiplied crosswise in 64 bits, so exact 16:9 is recognised without rounding and large sizes
  // don't overflow.
  if (int64_t(width) * 9 == int64_t(height) * 16) {
    *outWidth = 1920;
    *outHeight = 1080;
  } else if (int64_t(width) * 9 > int64_t(height) * 16) {
    *outWidth = 1920;
    *outHeight = (uint16_t(int(1920 / r)) + 1) & ~1;
  } else {
    *outHeight = 1080;
    *outWidth = (uint16_t(int(r * 1080)) + 1) & ~1;
  }
}

webrtc_cap_factory::webrtc_cap_factory(webrtc_cap_host host) : host_(std::move(host)) {}

webrtc_cap_factory::~webrtc_cap_factory() = default;

webrtc_cap_settings webrtc_cap_factory::settings() const { return host_.settings ? host_.settings() : webrtc_cap_settings{}; }

pj_status_t webrtc_cap_factory::init() {
  PJ_LOG(4, (kThis, "Init webrtc Capture factory"));
  return refresh();
}

// Rebuilds the whole list. The lock covers just the final swap, so device queries and host
// callbacks run unlocked. device_info_ is replaced outside the lock, so two refreshes must not
// overlap.
pj_status_t webrtc_cap_factory::refresh() {
  PJ_LOG(4, (kThis, "Refresh webrtc Capture factory"));
  const webrtc_cap_settings s = settings();
  PJ_LOG(4, (kThis, "CPU resolution capability %dX%d", s.cpu_width, s.cpu_height));
  const bool hd = s.cpu_width > 640 || s.cpu_height > 480;
  if (hd) PJ_LOG(4, (kThis, "CPU params support HD"));

  device_info_.reset(webrtc::createDeviceInfoDS(0));
  // The list is built aside and put in place at once, so readers see the old or the new one.
  std::vector<webrtc_cap_device> fresh;
  // Runs at each return, so a missing device_info_ installs an empty list instead of keeping the
  // old one. The CPU width goes in under the same lock because default_format_index compares it
  // with these formats. Being declared after fresh, it is destroyed first, and the old list is
  // freed once the lock is released.
  struct Install {
    webrtc_cap_factory* f;
    std::vector<webrtc_cap_device>& list;
    int cpu;
    ~Install() {
      std::lock_guard lock(f->devices_lock_);
      f->devices_.swap(list);
      f->cpu_width_ = cpu;
    }
  } install{this, fresh, s.cpu_width};
  if (!device_info_) return PJ_SUCCESS;
  const uint32_t count = device_info_->NumberOfDevices();
  for (uint32_t i = 0; i < count; ++i) {
    char name[256] = {}, uid[256] = {}, pid[256] = {};
    if (device_info_->GetDeviceName(i, name, sizeof name, uid, sizeof uid, pid, sizeof pid) != 0) continue;
    webrtc_cap_device d;
    // Name and driver are cut to 127 characters; unique_id is not, and it is the key for later
    // queries.
    d.info.name = std::string(name).substr(0, 127);
    d.info.driver = std::string(uid).substr(0, 127);
    d.info.dir = PJMEDIA_DIR_CAPTURE;
    d.info.has_callback = true;
    d.info.caps = PJMEDIA_VID_DEV_CAP_FORMAT | PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW;
    if (isScreenShareDeviceId(uid)) d.info.caps |= PJMEDIA_VID_DEV_CAP_SCREEN;
    d.unique_id = uid;
    d.product_id = pid;
    PJ_LOG(4, (kThis, "Found %2d > %s aka %s", int(i), name, uid));
    if (s.mac_camera) {
      PJ_LOG(4, (kThis, "Enabling the Mac Camera capability related changes"));
      device_info_->EnableMacCamera(true);
    }
    const int n = device_info_->NumberOfCapabilities(uid);
    PJ_LOG(4, (kThis, "Found %2d has %d capabilities", int(i), n));
    // A device that reports nothing is assumed to give I420 at 30 frames per second, with 720p
    // added if the CPU allows it and the name contains " HD", space included.
    if (n < 1) {
      webrtc::VideoCaptureCapability c;
      c.maxFPS = 30;
      c.rawType = webrtc::kVideoI420;
      auto add = [&](int w, int h) {
        c.width = w;
        c.height = h;
        d.caps.push_back(c);
        addFormat(d, PJMEDIA_FORMAT_I420, c, 30);
      };
      if (hd && d.info.name.find(" HD") != std::string::npos) {
        PJ_LOG(4, (kThis, "Found HD in device name %s, assuming HD support", name));
        add(1280, 720);
      }
      add(640, 480);
      add(320, 240);
    } else {
      for (size_t p = hd ? 0 : 1; p < std::size(kPreferred); ++p) {
        const PreferredSize& size = kPreferred[p];
        // A screen takes two rounds: the first fills slot 0 with fitted I420, the second slot 1
        // with full-size RGBA. For later sizes find_format returns false at slot 2.
        const int rounds = isScreenShare(d) ? 2 : 1;
        for (int r = 0; r < rounds && d.info.fmt.size() < kMaxFormats; ++r)
          find_format(n, d, unsigned(d.info.fmt.size()), size.w, size.h, size.f, hd);
      }
      // Reached when no preferred size gave a format, as with a camera that has just 1280x960. The
      // closest capability, or else the first, becomes the single format.
      if (d.info.fmt.empty()) {
        PJ_LOG(4, (kThis, "populateSupportedCapability failed to add capablity"));
        webrtc::VideoCaptureCapability want, got;
        want.maxFPS = 30;
        want.rawType = webrtc::kVideoUnknown;
        want.codecType = webrtc::kCaptureCodecUncompressed;
        if (hd) {
          PJ_LOG(4, (kThis, "HDcapable Device: Finding closest match to 720p"));
          want.width = 1280;
          want.height = 720;
        } else {
          PJ_LOG(4, (kThis, "Not HDcapable Device: Finding closest match to 360p"));
          want.width = 640;
          want.height = 360;
        }
        if (device_info_->GetBestMatchedCapability(uid, want, got) < 0) {
          PJ_LOG(4, (kThis, "GetBestMatchedCapability Failed: Adding first available capabilty"));
          device_info_->GetCapability(uid, 0, got);
        }
        PJ_LOG(4, (kThis, "Type %s - Codec %d, %dx%d @%dHz", webrtc_video_type_name(got.rawType), got.codecType,
                   got.width, got.height, got.maxFPS));
        if (got.width > 0 && got.height > 0) {
          d.caps.push_back(got);
          addFormat(d, PJMEDIA_FORMAT_I420, got, std::min(30, std::max(1, int(got.maxFPS))));
        }
      }
    }
    fresh.push_back(std::move(d));
  }
  return PJ_SUCCESS;
}

// Picks one capability for a size and stores it at slot. The caller passes the number of formats
// so far, which keeps caps[slot] and the format appended here at the same index. On false no
// format was added.
bool webrtc_cap_factory::find_format(int n, webrtc_cap_device& d, unsigned slot, int w, int h, int f, bool) {
  PJ_LOG(4, (kThis, "Looking for format %dx%d @%dHz", w, h, f));
  const webrtc_cap_settings s = settings();
  const bool screen = isScreenShare(d);
  std::optional<webrtc::VideoCaptureCapability> chosen, i420, yv12, mjpeg;
  const bool lowId = d.unique_id.find("vid_046d") != std::string::npos && d.unique_id.find("pid_0828") != std::string::npos;
  for (int i = 0; i < n; ++i) {
    webrtc::VideoCaptureCapability c;
    if (device_info_->GetCapability(d.unique_id.c_str(), uint32_t(i), c) != 0) continue;
    if (c.rawType == webrtc::kVideoMJPEG && lowId) {
      PJ_LOG(4, (kThis, "Ignoring MJPEG format for camera %s", "logitech B990"));
      continue;
    }
    PJ_LOG(4, (kThis, "Type %s - Codec %d, %dx%d @%dHz", webrtc_video_type_name(c.rawType), c.codecType, c.width,
               c.height, c.maxFPS));
    // A screen ignores the requested size and takes its first readable capability. Slot 0 gets the
    // fitted size and slot 1 the native one: 2560x1600 is offered as 1728x1080 and as 2560x1600.
    if (screen) {
      if (slot > 1) return false;
      chosen = c;
      int sw = 0, sh = 0;
      screenShareSize(c.width, c.height, &sw, &sh);
      if (d.caps.empty()) d.caps.push_back(c);
      d.caps[0].width = sw;
      d.caps[0].height = sh;
      if (slot == 0) chosen->width = sw, chosen->height = sh;
      break;
    }
    if (c.width != w || c.height != h || (f != -1 && c.maxFPS != f)) continue;
    // Raw formats win here: once a YUV type is chosen, just another YUV type can replace it, and
    // I420 or YV12 ends the search. YUY2 followed by MJPEG stays YUY2.
    if (!s.prefer_mjpeg || w <= 640 || h <= 480) {
      if (chosen && isYuvFamily(chosen->rawType)) {
        if (!isYuvFamily(c.rawType)) continue;
      }
      chosen = c;
      if (c.rawType == webrtc::kVideoI420 || c.rawType == webrtc::kVideoYV12) {
        PJ_LOG(4, (kThis, "%s is favored, skipping other formats", webrtc_video_type_name(c.rawType)));
        break;
      }
    } else if (c.rawType == webrtc::kVideoMJPEG) {
      mjpeg = c;
      PJ_LOG(4, (kThis, "%s is favored, added to preferred list", webrtc_video_type_name(c.rawType)));
      break;
    } else if (c.rawType == webrtc::kVideoI420 || c.rawType == webrtc::kVideoYV12) {
      (c.rawType == webrtc::kVideoI420 ? i420 : yv12) = c;
      PJ_LOG(4, (kThis, "%s is favored, added to preferred list", webrtc_video_type_name(c.rawType)));
    } else {
      chosen = c;
    }
  }
  // Set when MJPEG is preferred and the size is above 640x480: MJPEG beats I420, I420 beats YV12,
  // and all three beat another type found on the way.
  if (mjpeg || i420 || yv12) chosen = mjpeg ? mjpeg : i420 ? i420 : yv12;
  if (!chosen) {
    PJ_LOG(4, (kThis, "No Capability Added for %dX%d @%d Hz", w, h, f));
    return false;
  }
  const webrtc::VideoCaptureCapability& c = *chosen;
  PJ_LOG(4, (kThis, "Capability Added: Type %s - Codec %d, %dx%d @%dHz", webrtc_video_type_name(c.rawType),
             c.codecType, c.width, c.height, c.maxFPS));
  // A compressed capture without a raw format gives the streams nothing they can use.
  if (c.codecType != webrtc::kCaptureCodecUncompressed) return false;
  if (d.caps.size() <= slot) d.caps.resize(slot + 1);
  d.caps[slot] = c;
  const int rate = std::max(1, int(c.maxFPS));
  if (screen && slot == 1) {
    PJ_LOG(4, (kThis, "Populating RGB32 as the supported format"));
    addFormat(d, PJMEDIA_FORMAT_RGBA, c, rate);
  } else {
    addFormat(d, PJMEDIA_FORMAT_I420, c, rate);
  }
  return true;
}

unsigned webrtc_cap_factory::get_dev_count() {
  std::lock_guard lock(devices_lock_);
  return unsigned(devices_.size());
}

std::optional<webrtc_cap_device> webrtc_cap_factory::device(unsigned index) const {
  std::lock_guard lock(devices_lock_);
  if (index >= devices_.size()) return std::nullopt;
  return devices_[index];
}

// Works on a copy, so the host callbacks below run without devices_lock_. The 16:9 height is for
// the report alone: a 640x480 capability shows as 640x360 but stays 640x480 in caps, so two
// entries may look alike.
pj_status_t webrtc_cap_factory::get_dev_info(unsigned index, pjmedia_vid_dev_info* info) {
  const std::optional<webrtc_cap_device> found = device(index);
  if (!found) return PJMEDIA_EVID_BADINDEX;
  const webrtc_cap_device& d = *found;
  *info = d.info;
  if (!isScreenShare(d)) {
    for (auto& f : info->fmt) f.det.vid.size.h = unsigned(heightFor16x9(int(f.det.vid.size.w)));
    const webrtc_cap_settings s = settings();
    if (s.single_format && s.camera_table && info->fmt.size() > 1) {
      // An entry must be present and false to cut the list to its first format; a product the
      // table doesn't know keeps them all.
      if (std::optional<bool> entry = s.camera_table(d.product_id); entry && !*entry) info->fmt.resize(1);
    }
  }
  return PJ_SUCCESS;
}

// Looks for the point where widths fall below the CPU width and takes the format just before it.
// With widths 1280, 640, 640, 320, 320, a CPU width of 640 gives index 2, 320 gives the last, and
// 1920, wider than all of them, gives 0.
unsigned webrtc_cap_factory::default_format_index(unsigned device) const {
  std::lock_guard lock(devices_lock_);
  if (device >= devices_.size()) return 0;
  const auto& fmt = devices_[device].info.fmt;
  if (fmt.empty()) return 0;
  const unsigned c = unsigned(std::max(0, cpu_width_));
  for (size_t i = 0; i + 1 < fmt.size(); ++i)
    if (fmt[i].det.vid.size.w >= c && fmt[i + 1].det.vid.size.w < c) return unsigned(i);
  return fmt.back().det.vid.size.w >= c ? unsigned(fmt.size() - 1) : 0;
}

pj_status_t webrtc_cap_factory::default_param(unsigned index, pjmedia_vid_dev_param* param) {
  const std::optional<webrtc_cap_device> found = device(index);
  if (!found) return PJMEDIA_EVID_BADINDEX;
  const webrtc_cap_device& d = *found;
  *param = pjmedia_vid_dev_param{};
  param->dir = PJMEDIA_DIR_CAPTURE;
  param->cap_id = pjmedia_vid_dev_index(index);
  param->rend_id = PJMEDIA_VID_INVALID_DEV;
  // A device without formats still succeeds, with fmt and clock_rate left at their defaults.
  if (d.info.fmt.empty()) return PJ_SUCCESS;
  // The list may have been rebuilt since the copy: stay inside the copy's formats.
  param->fmt = d.info.fmt[std::min<size_t>(default_format_index(index), d.info.fmt.size() - 1)];
  param->clock_rate = unsigned(std::max(1, param->fmt.det.vid.fps.num)) * 1000;
  if (!isScreenShare(d)) param->fmt.det.vid.size.h = unsigned(heightFor16x9(int(param->fmt.det.vid.size.w)));
  return PJ_SUCCESS;
}

// Writes the fitted size of a resized screen to its first capability and to the outputs, then
// builds its formats again. If the id isn't listed, the outputs return the size that came in. The
// lock makes the change land in the old list or the new one; in the old one it is lost at the
// swap.
void webrtc_cap_factory::refresh_screen_share_device(const std::string& uniqueId, int width, int height,
                                                     int* outWidth, int* outHeight) {
  PJ_LOG(4, (kThis, "Refresh screen share device"));
  *outWidth = width;
  *outHeight = height;
  std::lock_guard lock(devices_lock_);
  for (size_t i = 0; i < devices_.size(); ++i) {
    webrtc_cap_device& d = devices_[i];
    PJ_LOG(4, (kThis, "Found %2d > %s aka %s", int(i), d.info.name.c_str(), d.unique_id.c_str()));
    if (d.unique_id != uniqueId || d.caps.empty()) continue;
    screenShareSize(width, height, outWidth, outHeight);
    d.caps[0].width = *outWidth;
    d.caps[0].height = *outHeight;
    const auto& c = d.caps[0];
    PJ_LOG(4, (kThis, "New Capability for screen device: Type %d - Codec %d, %dx%d @%dHz", c.rawType, c.codecType,
               c.width, c.height, c.maxFPS));
    if (c.codecType == webrtc::kCaptureCodecUncompressed) {
      d.info.fmt.clear();
      addFormat(d, PJMEDIA_FORMAT_I420, d.caps[0], std::max(1, int(d.caps[0].maxFPS)));
      if (d.caps.size() > 1) addFormat(d, PJMEDIA_FORMAT_RGBA, d.caps[1], std::max(1, int(d.caps[1].maxFPS)));
    }
  }
}

pj_status_t webrtc_cap_factory::create_stream(const pjmedia_vid_dev_param& param, unsigned local_index,
                                              const pjmedia_vid_dev_cb& cb, void* user_data,
                                              pjmedia_vid_dev_stream** out) {
  return webrtc_cap_stream_create(this, param, local_index, cb, user_data, out);
}

std::unique_ptr<webrtc_cap_factory> pjmedia_webrtc_capture_factory(webrtc_cap_host host) {
  auto f = std::make_unique<webrtc_cap_factory>(std::move(host));
  // refresh returns PJ_SUCCESS even without device information, so a new factory may simply have
  // no devices.
  f->init();
  return f;
}
