// Video hooks for page scripts: pictures of a call's video, VP8-encoded and decoded by the
// plug-in's own codec, delivered on a video thread to the renderer the page handed to the call
// manager; and what a tile's window shows, compared with the last decoded picture.
#include "VideoHooks.h"

// Before any X11 header, whose macros clash with it; the picture helpers below use it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../RecordingCallManager.h"
#include "WinKstRenderer.h"
#include "tests/VideoWindowFixture.h"
#include "video/VideoCodecFactory.h"
#include "platform/MediaDevices.h"
#include "video/capture/pattern_camera.h"
#include "video/tests/pattern_node.h"

#include <pj/log.h>
#include <xcb/xcb.h>

namespace {

using kst_test::RecordingCallManager;

// The last picture delivered, for the comparison with the window.
std::mutex lastLock;
std::unique_ptr<webrtc::I420VideoFrame> last;

std::int32_t intArg(napi_env env, napi_value value) {
  std::int32_t out = 0;
  napi_get_value_int32(env, value, &out);
  return out;
}

std::vector<napi_value> argsOf(napi_env env, napi_callback_info info) {
  size_t count = 8;
  std::vector<napi_value> args(count);
  napi_get_cb_info(env, info, &count, args.data(), nullptr, nullptr);
  args.resize(count);
  return args;
}

// The renderer the call manager was last handed for slot (waiting, bounded, for a hand-over to
// reach its thread); null when none.
KSTExternalRenderer* rendererInSlot(std::int32_t slot) {
  RecordingCallManager* manager = RecordingCallManager::current();
  if (!manager) return nullptr;
  void* renderer = nullptr;
  for (const auto& m : manager->waitForMessage(kst_loft::MSG_SET_RENDERER_SLOT))
    if (const auto* r = m.as<kst_loft::remote_renderer>(); r && r->slot == slot) renderer = r->renderer;
  // The peer connection hands over the tile renderer's render-device view.
  return static_cast<KSTExternalRenderer*>(renderer);
}

// A VP8 encoder and decoder of the plug-in's codec factory, on a private codec manager.
class Vp8RoundTrip {
 public:
  Vp8RoundTrip(unsigned width, unsigned height) : width_(width), height_(height) {
    factory_ = createVideoCodecFactory(&mgr_, {});
    pjmedia_vid_codec_info info;
    pjmedia_vid_codec_param param;
    if (mgr_.get_codec_info(kVp8Pt, &info) != PJ_SUCCESS ||
        mgr_.get_default_param(&info, &param) != PJ_SUCCESS || mgr_.alloc_codec(&info, &codec_) != PJ_SUCCESS)
      return;
    param.enc_fmt.det.vid.size = {width, height};
    param.enc_fmt.det.vid.avg_bps = 1500000;
    param.dec_fmt.det.vid.size = {width, height};
    param.stream_mode = 1;
    ready_ = codec_->op->open(codec_, &param) == PJ_SUCCESS;
  }
  ~Vp8RoundTrip() {
    if (codec_) {
      codec_->op->close(codec_);
      mgr_.dealloc_codec(codec_);
    }
    destroyVideoCodecFactory(factory_);
  }
  bool ready() const { return ready_; }

  // The picture after encoding and decoding; false when the codec failed.
  bool roundTrip(webrtc::I420VideoFrame& picture, std::uint64_t ms, webrtc::I420VideoFrame* decoded) {
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::uint8_t> buffer(2000);
    pjmedia_frame in;
    in.type = PJMEDIA_FRAME_TYPE_VIDEO;
    in.timestamp = ms;
    in.image = &picture;
    pjmedia_frame packet;
    packet.buf = buffer.data();
    pj_bool_t more = PJ_FALSE;
    unsigned estimate = 0;
    pj_status_t status =
        codec_->op->encode_begin(codec_, nullptr, &in, unsigned(buffer.size()), &packet, &more, &estimate);
    while (status == PJ_SUCCESS) {
      if (packet.size) payloads.emplace_back(buffer.data(), buffer.data() + packet.size);
      if (!more) break;
      packet = pjmedia_frame{};
      packet.buf = buffer.data();
      status = codec_->op->encode_more(codec_, unsigned(buffer.size()), &packet, &more);
    }
    if (status != PJ_SUCCESS) return false;
    std::vector<pjmedia_frame> packets(payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      packets[i].buf = payloads[i].data();
      packets[i].size = payloads[i].size();
      packets[i].timestamp = ms;
    }
    const unsigned ySize = width_ * height_, cSize = ((width_ + 1) / 2) * ((height_ + 1) / 2);
    std::vector<std::uint8_t> out(ySize + 2 * cSize);
    pjmedia_frame output;
    output.buf = out.data();
    status = codec_->op->decode(codec_, packets.size(), packets.data(), unsigned(out.size()), &output);
    if (status == PJ_ETOOSMALL) {  // the first frame announces the format; the stream hands it again
      output = pjmedia_frame{};
      output.buf = out.data();
      status = codec_->op->decode(codec_, packets.size(), packets.data(), unsigned(out.size()), &output);
    }
    if (status != PJ_SUCCESS || output.size != out.size()) return false;
    const int w = int(width_), h = int(height_), cw = (w + 1) / 2;
    return decoded->CreateFrame(int(ySize), out.data(), int(cSize), out.data() + ySize, int(cSize),
                                out.data() + ySize + cSize, w, h, w, cw, cw) == 0;
  }

 private:
  unsigned width_, height_;
  pjmedia_vid_codec_mgr mgr_;
  VideoCodecFactory* factory_ = nullptr;
  pjmedia_vid_codec* codec_ = nullptr;
  bool ready_ = false;
};

napi_value boolValue(napi_env env, bool b) {
  napi_value v;
  napi_get_boolean(env, b, &v);
  return v;
}

// deliverDecodedVideo(slot, width, height, frames): on a video thread of its own, the size
// change and then each decoded picture go to the renderer of the call manager's slot.
napi_value deliverDecodedVideo(napi_env env, napi_callback_info info) {
  auto args = argsOf(env, info);
  if (args.size() < 4) return boolValue(env, false);
  KSTExternalRenderer* renderer = rendererInSlot(intArg(env, args[0]));
  const int width = intArg(env, args[1]), height = intArg(env, args[2]), frames = intArg(env, args[3]);
  if (!renderer || width <= 0 || height <= 0 || frames <= 0) return boolValue(env, false);
  bool delivered = false;
  std::thread([&] {
    Vp8RoundTrip codec{unsigned(width), unsigned(height)};
    if (!codec.ready()) return;
    // The encoder may hold the picture by its reference count.
    auto release = [](webrtc::I420VideoFrame* frame) { frame->Release(); };
    std::unique_ptr<webrtc::I420VideoFrame, decltype(release)> held(
        new webrtc::RefCountImpl<webrtc::I420VideoFrame>(), release);
    held->AddRef();
    webrtc::I420VideoFrame& picture = *held;
    kst::testing::fillPicture(picture, width, height);
    auto decoded = std::make_unique<webrtc::I420VideoFrame>();
    renderer->onFrameSizeChanged(width, height, 1, 0);
    for (int i = 0; i < frames; ++i) {
      if (!codec.roundTrip(picture, 1000 + 33 * std::uint64_t(i), decoded.get())) return;
      renderer->renderFrame(decoded.get());
    }
    std::lock_guard lock(lastLock);
    last = std::move(decoded);
    delivered = true;
  }).join();
  return boolValue(env, delivered);
}

// windowDiffers(windowId, width, height, tolerance): the pixels of the window that differ from
// the last delivered picture, converted and scaled to the window, by more than tolerance in a
// channel; -1 when there is nothing to compare.
napi_value windowDiffers(napi_env env, napi_callback_info info) {
  auto args = argsOf(env, info);
  napi_value out;
  std::int32_t answer = -1;
  if (args.size() >= 4) {
    std::uint32_t window = 0;
    napi_get_value_uint32(env, args[0], &window);
    const int width = intArg(env, args[1]), height = intArg(env, args[2]);
    std::lock_guard lock(lastLock);
    if (last && width > 0 && height > 0) {
      auto want = kst::testing::expectedPicture(*last, width, height);
      for (auto& p : want) p &= 0xFFFFFF;
      answer = kst::testing::differingPixels(kst::testing::windowPixels(window, width, height), want,
                                             intArg(env, args[3]));
    }
  }
  napi_create_int32(env, answer, &out);
  return out;
}

// The system's device lists with the pattern camera after the cameras, as a device list
// would show a camera plugged in.
class WithPatternCamera final : public kst::platform::MediaDevices {
 public:
  explicit WithPatternCamera(kst::platform::MediaDevices& system) : system_(system) {}
  std::vector<kst::platform::MediaDevice> audioCaptureDevices() override { return system_.audioCaptureDevices(); }
  std::vector<kst::platform::MediaDevice> audioPlayoutDevices() override { return system_.audioPlayoutDevices(); }
  std::vector<kst::platform::MediaDevice> videoCaptureDevices() override {
    auto cameras = system_.videoCaptureDevices();
    cameras.push_back({webrtc::kPatternCameraName, webrtc::kPatternCameraId, "", false});
    return cameras;
  }

 private:
  kst::platform::MediaDevices& system_;
};

// addPatternCamera(): the pattern camera joins the platform camera list, where the call
// manager's camera devices find it when they are made, and the page's device lists.
napi_value addPatternCamera(napi_env env, napi_callback_info) {
  webrtc::addPlatformCamera(webrtc::createPatternCamera());
  static WithPatternCamera listed(kst::platform::mediaDevices());
  if (&kst::platform::mediaDevices() != &listed) kst::platform::setMediaDevices(&listed);
  return boolValue(env, true);
}

// addPatternNode(): the pattern camera as a V4L2 node of the scripted device layer instead,
// listed by the page as a camera and captured through the capture module as one.
napi_value addPatternNode(napi_env env, napi_callback_info) {
  static webrtc::PatternNode node;
  return boolValue(env, true);
}

// patternBars(): the pattern camera's eight bars as [y, u, v], left to right.
napi_value patternBars(napi_env env, napi_callback_info) {
  napi_value bars;
  napi_create_array_with_length(env, 8, &bars);
  for (uint32_t i = 0; i < 8; ++i) {
    napi_value bar, part;
    napi_create_array_with_length(env, 3, &bar);
    const std::uint8_t yuv[3] = {STANDIN_BARS[i].y, STANDIN_BARS[i].u, STANDIN_BARS[i].v};
    for (uint32_t j = 0; j < 3; ++j) {
      napi_create_uint32(env, yuv[j], &part);
      napi_set_element(env, bar, j, part);
    }
    napi_set_element(env, bars, i, bar);
  }
  return bars;
}

// windowRgb(windowId, width, height): what the X server shows in the window (XGetImage), as
// a buffer of width x height RGB triples; empty when the window cannot be read.
napi_value windowRgb(napi_env env, napi_callback_info info) {
  auto args = argsOf(env, info);
  std::vector<std::uint8_t> rgb;
  if (args.size() >= 3) {
    std::uint32_t window = 0;
    napi_get_value_uint32(env, args[0], &window);
    const int width = intArg(env, args[1]), height = intArg(env, args[2]);
    if (width > 0 && height > 0) {
      for (std::uint32_t p : kst::testing::windowPixels(window, width, height)) {
        rgb.push_back(std::uint8_t(p >> 16));
        rgb.push_back(std::uint8_t(p >> 8));
        rgb.push_back(std::uint8_t(p));
      }
    }
  }
  napi_value out;
  void* data = nullptr;
  napi_create_buffer_copy(env, rgb.size(), rgb.data(), &data, &out);
  return out;
}

// One text property of a window; empty when it has none or the window is gone.
std::string windowText(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  std::string text;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  if (reply && reply->format == 8)
    text.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
  free(reply);
  return text;
}

xcb_atom_t atomOf(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(reply);
  return atom;
}

// viewableWindows(classes): the viewable children of the root whose class (WM_CLASS's second
// string) is one of classes, as {id, title, cls, x, y, width, height}: what xwininfo reads of
// them (the title from _NET_WM_NAME, else WM_NAME; the absolute upper-left corner outside the
// border), read in this process, so a poll costs no program start. Errors of windows gone
// meanwhile come back as missing replies: they are left out.
napi_value viewableWindows(napi_env env, napi_callback_info info) {
  auto args = argsOf(env, info);
  std::vector<std::string> classes;
  std::uint32_t count = 0;
  if (!args.empty()) napi_get_array_length(env, args[0], &count);
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value item;
    napi_get_element(env, args[0], i, &item);
    char name[256];
    std::size_t length = 0;
    napi_get_value_string_utf8(env, item, name, sizeof name, &length);
    classes.emplace_back(name, length);
  }
  napi_value out;
  napi_create_array(env, &out);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return out;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t netName = atomOf(c, "_NET_WM_NAME");
  std::uint32_t n = 0;
  if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      const xcb_window_t w = children[i];
      const std::string wmClass = windowText(c, w, XCB_ATOM_WM_CLASS);
      const std::size_t nul = wmClass.find('\0');
      if (nul == std::string::npos) continue;
      std::string cls = wmClass.substr(nul + 1);
      if (const std::size_t end = cls.find('\0'); end != std::string::npos) cls.resize(end);
      if (std::find(classes.begin(), classes.end(), cls) == classes.end()) continue;
      xcb_get_window_attributes_reply_t* attributes =
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
      const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      free(attributes);
      if (!viewable) continue;
      xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
      if (!geometry) continue;
      const std::int16_t border = static_cast<std::int16_t>(geometry->border_width);
      xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
          c, xcb_translate_coordinates(c, w, root, static_cast<std::int16_t>(-border), static_cast<std::int16_t>(-border)),
          nullptr);
      if (at) {
        std::string title = windowText(c, w, netName);
        if (title.empty()) title = windowText(c, w, XCB_ATOM_WM_NAME);
        napi_value record, value;
        napi_create_object(env, &record);
        const auto setNumber = [&](const char* name, double v) {
          napi_create_double(env, v, &value);
          napi_set_named_property(env, record, name, value);
        };
        const auto setText = [&](const char* name, const std::string& v) {
          napi_create_string_utf8(env, v.data(), v.size(), &value);
          napi_set_named_property(env, record, name, value);
        };
        setNumber("id", w);
        setText("title", title);
        setText("cls", cls);
        setNumber("x", at->dst_x);
        setNumber("y", at->dst_y);
        setNumber("width", geometry->width);
        setNumber("height", geometry->height);
        napi_set_element(env, out, n++, record);
      }
      free(at);
      free(geometry);
    }
    free(tree);
  }
  xcb_disconnect(c);
  return out;
}

// watchStackLog(): the stack's log lines from now on are also kept here (the plug-in's own log
// still gets them); stackLogLines(text): the kept lines holding text, oldest first.
std::mutex stackLogLock;
std::vector<std::string> stackLog;
pj_log_func chainedLog = nullptr;

napi_value watchStackLog(napi_env env, napi_callback_info) {
  pj_log_func current = pj_log_get_log_func();
  if (chainedLog == nullptr || current != chainedLog) {
    static pj_log_func previous;
    previous = current;
    chainedLog = [](int level, const char* data, int len) {
      {
        std::lock_guard<std::mutex> lock(stackLogLock);
        stackLog.emplace_back(data, static_cast<std::size_t>(len));
      }
      if (previous) previous(level, data, len);
    };
    pj_log_set_log_func(chainedLog);
  }
  return boolValue(env, true);
}

napi_value stackLogLines(napi_env env, napi_callback_info info) {
  const std::vector<napi_value> args = argsOf(env, info);
  std::string text;
  if (!args.empty()) {
    std::size_t length = 0;
    napi_get_value_string_utf8(env, args[0], nullptr, 0, &length);
    text.resize(length + 1);
    napi_get_value_string_utf8(env, args[0], text.data(), text.size(), &length);
    text.resize(length);
  }
  napi_value out;
  napi_create_array(env, &out);
  std::lock_guard<std::mutex> lock(stackLogLock);
  std::uint32_t n = 0;
  for (const std::string& line : stackLog) {
    if (line.find(text) == std::string::npos) continue;
    napi_value value;
    napi_create_string_utf8(env, line.data(), line.size(), &value);
    napi_set_element(env, out, n++, value);
  }
  return out;
}

}  // namespace

void addVideoHooks(napi_env env, napi_value exports) {
  const std::pair<const char*, napi_callback> functions[] = {
      {"deliverDecodedVideo", deliverDecodedVideo},
      {"windowDiffers", windowDiffers},
      {"addPatternCamera", addPatternCamera},
      {"addPatternNode", addPatternNode},
      {"patternBars", patternBars},
      {"windowRgb", windowRgb},
      {"viewableWindows", viewableWindows},
      {"watchStackLog", watchStackLog},
      {"stackLogLines", stackLogLines},
  };
  for (const auto& [name, function] : functions) {
    napi_value fn;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, function, nullptr, &fn);
    napi_set_named_property(env, exports, name, fn);
  }
}
