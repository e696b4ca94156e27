/*
 * Runs one capture stream: it creates the capture module for a device, applies the host's settings
 * and carries frames from the module's thread to the stream's callback. Starting registers the
 * frame and cursor callbacks, and stopping detaches them before they are deleted. A frame is
 * scaled, cropped or passed on as it is, and handed over within the module's call. When a screen
 * changes size, the frame path updates the factory's list, publishes an event with the new size
 * and drops frames until the stream is restarted.
 */
#include "vid_dev/webrtc_capture_stream.h"

#include <cstring>
#include <new>

#include "pj/log.h"
#include "pj/os.h"
#include "pjmedia/event.h"
#include "vid_dev/webrtc_capture_dev.h"

namespace {
// The same sender string as in the factory's code, so log lines from the two can't be told apart
// by it.
const char* const kThis = "webrtc_capture_dev.c";
constexpr pjmedia_event_type kEventOrientation = PJMEDIA_FOURCC('O', 'R', 'N', 'T');

bool isRgb(const webrtc::BASEVideoFrame& f) {
  return f.video_type() == webrtc::kVideoARGB || f.video_type() == webrtc::kVideoRGB24;
}
}  // namespace

// Builds the stream without capturing yet; out is written on success alone. The factory pointer is
// kept and used at start and by the callbacks, so the factory must outlive the stream.
pj_status_t webrtc_cap_stream_create(webrtc_cap_factory* factory, const pjmedia_vid_dev_param& param,
                                     unsigned local_index, const pjmedia_vid_dev_cb& cb, void* user_data,
                                     pjmedia_vid_dev_stream** out) {
  PJ_LOG(4, (kThis, "In function %s", "webrtc_cap_factory_create_stream"));
  if (!factory || !out || param.dir != PJMEDIA_DIR_CAPTURE || param.fmt.type != PJMEDIA_TYPE_VIDEO ||
      param.fmt.detail_type != PJMEDIA_FORMAT_DETAIL_VIDEO)
    return PJ_EINVAL;
  const std::optional<webrtc_cap_device> dev = factory->device(local_index);
  if (!dev) return PJ_EINVAL;
  std::unique_ptr<webrtc_cap_stream> s(new webrtc_cap_stream());
  s->param = param;
  s->cb_ = cb;
  s->user_data_ = user_data;
  s->factory_ = factory;
  s->unique_id_ = dev->unique_id;
  s->name = dev->info.name;
  if (isScreenShareDeviceId(s->unique_id_)) s->scaler_ = std::make_unique<webrtc::FrameScaler>();
  s->module_ = webrtc::createVideoCaptureDS(0, s->unique_id_.c_str());
  if (!s->module_) {
    PJ_LOG(2, (kThis, "%s : Impossible to create !!!", s->unique_id_.c_str()));
    return PJ_ENOMEM;
  }
  // A second reference on top of the one from creation; the destructor gives back both.
  s->module_->AddRef();
  s->module_->EnableCameraResolutionAdjustment(factory->settings().resolution_adjustment);
  // The index counts formats but is used on caps, as the two lists run in parallel. The captured
  // size thus follows the factory's default for the CPU, while param.fmt sets the size to deliver.
  // The bound below matters because the list may have been rebuilt since dev was copied.
  const unsigned idx = factory->default_format_index(local_index);
  PJ_LOG(4, (kThis, "Create for %s with idx %d", s->unique_id_.c_str(), int(idx)));
  if (idx < dev->caps.size()) s->capability_ = dev->caps[idx];
  PJ_LOG(4, (kThis, "Cap choosen %dX%d@%d: ", s->capability_.width, s->capability_.height, s->capability_.maxFPS));
  *out = s.release();
  return PJ_SUCCESS;
}

webrtc_cap_stream::~webrtc_cap_stream() {
  PJ_LOG(4, (kThis, "Destroy webrtc capture"));
  if (started_) stop_capture();
  if (module_) {
    // The creator's reference and the stream's own.
    module_->Release();
    const int32_t left = module_->Release();
    PJ_LOG(4, (kThis, "Remaining : %d", left));
  }
}

// Without a window just the wish to run is recorded; set_cap calls start again when a window
// arrives, and capture begins then.
pj_status_t webrtc_cap_stream::start() {
  PJ_LOG(4, (kThis, "stream start"));
  if (!window_available_) {
    started_ = true;
    return PJ_SUCCESS;
  }
  const pj_status_t st = start_capture();
  started_ = st == PJ_SUCCESS;
  return st;
}

pj_status_t webrtc_cap_stream::stop() {
  stop_capture();
  started_ = false;
  return PJ_SUCCESS;
}

pj_status_t webrtc_cap_stream::start_capture() {
  if (module_->CaptureStarted()) return PJ_SUCCESS;
  PJ_LOG(4, (kThis, "Starting webrtc capture video : %dx%d @%d", capability_.width, capability_.height,
             capability_.maxFPS));
  const int w = int(param.fmt.det.vid.size.w), h = int(param.fmt.det.vid.size.h);
  auto data = std::make_unique<PjVideoCaptureDataCallback>(this, w, h);
  const webrtc_cap_settings s = factory_->settings();
  // Cropping, desired size and picture settings go to cameras. A screen is scaled in the frame
  // callback instead, and asks for RGB frames if its stream is RGBA.
  if (!screen_share()) {
    module_->EnableFrameCropping(s.frame_cropping);
    PJ_LOG(4, (kThis, "Setting Desired Size to %ux%u. WebRTCFrameCropping is %s.", unsigned(w), unsigned(h),
               s.frame_cropping ? "enabled" : "disabled"));
    module_->SetDesiredSize(w, h);
    module_->SetChromaScaleFactor(s.chroma_scale_factor);
    module_->EnableVideoVividness(s.vividness);
  } else if (param.fmt.id == PJMEDIA_FORMAT_RGBA) {
    PJ_LOG(4, (kThis, "Is a screen sharing device : %dx%d @%d Format Id %d", w, h, param.fmt.det.vid.fps.num,
               int(param.fmt.id)));
    module_->EnableRGBDelivery(true);
  }
  // The module gets the new callback before the capture starts, so the first frame finds it, and
  // before the assignment below deletes an earlier one.
  module_->RegisterCaptureDataCallback(*data);
  data_callback_ = std::move(data);
  const int32_t result = module_->StartCapture(capability_);
  cursor_callback_ = std::make_unique<PjMouseCursorChangeCallback>(this);
  module_->RegisterMouseCursorChangeCallback(cursor_callback_.get());
  return result == 0 ? PJ_SUCCESS : PJ_EUNKNOWN;
}

void webrtc_cap_stream::stop_capture() {
  if (!module_ || !module_->CaptureStarted()) return;
  // The order matters: frames are cut off, the capture stops, and the callback objects are deleted
  // last, because the module refers to them without owning them.
  module_->DeRegisterCaptureDataCallback();
  const int32_t result = module_->StopCapture();
  // The module keeps its cursor callback past a stop; take it away before deleting it.
  module_->RegisterMouseCursorChangeCallback(nullptr);
  data_callback_.reset();
  cursor_callback_.reset();
  PJ_LOG(4, (kThis, "Stop webrtc capture %d", result));
}

pj_status_t webrtc_cap_stream::get_cap(pjmedia_vid_dev_cap cap, void* value) {
  if (!value) return PJ_EINVAL;
  if (cap == PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW) {
    *static_cast<void**>(value) = nullptr;
    return PJ_SUCCESS;
  }
  return PJMEDIA_EVID_INVCAP;
}

pj_status_t webrtc_cap_stream::set_cap(pjmedia_vid_dev_cap cap, const void* value) {
  PJ_LOG(4, (kThis, "In function %s with cap:%d val:%p", "webrtc_cap_stream_set_cap", int(cap), value));
  switch (cap) {
    case PJMEDIA_VID_DEV_CAP_INPUT_SCALE:
      return PJ_SUCCESS;
    case PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW:
      // The first call opens the gate and it stays open: value isn't read, and further calls
      // change nothing.
      if (window_available_) return PJ_SUCCESS;
      PJ_LOG(4, (kThis, "We had no window available previously and now one is avail"));
      window_available_ = true;
      if (started_) {
        PJ_LOG(4, (kThis, "We should start capturing right now"));
        return start();
      }
      return PJ_SUCCESS;
    case PJMEDIA_VID_DEV_CAP_SET_VIEW: {
      // A missing parameter or view is logged and still returns PJ_SUCCESS, with the module left
      // untouched.
      const auto* sw = static_cast<const pjmedia_vid_dev_switch_param*>(value);
      if (!sw) {
        PJ_LOG(2, (kThis, "PJMEDIA_VID_DEV_CAP_SET_VIEW invalid switch_prm"));
        return PJ_SUCCESS;
      }
      const auto* view = static_cast<const webrtc_cap_view_config*>(sw->param);
      if (!view) {
        PJ_LOG(2, (kThis, "PJMEDIA_VID_DEV_CAP_SET_VIEW invalid view_config"));
        return PJ_SUCCESS;
      }
      if (view->mouse_only) {
        module_->setMouseCapture(view->mouse_capture != 0);
      } else {
        webrtc::CaptureFeatureSettings settings;
        settings.third = view->fields[1];
        // Where each flag comes from, not in rising order: flags[2] is fields[5] and flags[4] is
        // fields[4]. A nonzero field counts as true.
        const int order[6] = {2, 3, 5, 6, 4, 7};
        for (int i = 0; i < 6; ++i) settings.flags[i] = view->fields[order[i]] != 0;
        module_->SetCaptureFeatureSettings(settings);
      }
      return PJ_SUCCESS;
    }
    default:
      return PJMEDIA_EVID_INVCAP;
  }
}

// Runs on the thread that delivers the frame and returns when the receiver is done, which is why
// the caller may release the picture right after.
void webrtc_cap_stream::deliver(pjmedia_frame* frame) {
  if (cb_.capture_cb) cb_.capture_cb(this, user_data_, frame);
}

PjVideoCaptureDataCallback::PjVideoCaptureDataCallback(webrtc_cap_stream* stream, int targetWidth, int targetHeight)
    : stream_(stream), targetWidth_(targetWidth), targetHeight_(targetHeight) {}

// The factory writes the fitted size straight into the target size, which the event then
// announces. Nothing here clears resetInProgress_: start_capture makes a new callback object with
// its target from param.fmt, so param must hold the announced size by then, or the first frame
// differs again.
void PjVideoCaptureDataCallback::reconfigure() {
  stream_->factory()->refresh_screen_share_device(stream_->unique_id(), lastWidth_, lastHeight_, &targetWidth_,
                                                  &targetHeight_);
  pjmedia_event ev;
  pjmedia_event_init(&ev, kEventOrientation, 0, stream_);
  ev.values[0] = targetWidth_;
  ev.values[1] = targetHeight_;
  pjmedia_event_publish(nullptr, stream_, &ev, PJMEDIA_EVENT_PUBLISH_DEFAULT);
  resetInProgress_ = true;
}

void PjVideoCaptureDataCallback::OnIncomingCapturedFrame(int32_t, webrtc::BASEVideoFrame& frame) {
  // PJLIB calls, logging among them, need a registered thread. The descriptor is thread_local
  // because it must live as long as the thread does.
  thread_local pj_thread_desc desc;
  pj_thread_t* thread = nullptr;
  if (!pj_thread_is_registered()) pj_thread_register("webrtc_cap", desc, &thread);

  int cropX = 0, cropY = 0;
  const int fw = frame.width(), fh = frame.height();
  if (stream_->screen_share()) {
    // Once reconfigured, a screen stream waits for its restart; it announces the size once.
    if (resetInProgress_) {
      PJ_LOG(2, (kThis, "Capture reset is in progress, do nothing"));
      return;
    }
    // The first frame is checked against the size the stream was opened with. A 2560x1600 screen
    // fits to 1728x1080, so a stream opened at another size is reconfigured at once.
    if (firstFrame_) {
      int sw = 0, sh = 0;
      screenShareSize(fw, fh, &sw, &sh);
      if (sw != targetWidth_ || sh != targetHeight_) sizeChanged_ = true;
      lastWidth_ = fw;
      lastHeight_ = fh;
      firstFrame_ = false;
    }
    if (fw != lastWidth_ || fh != lastHeight_) {
      lastWidth_ = fw;
      lastHeight_ = fh;
      reconfigure();
    } else if (sizeChanged_) {
      reconfigure();
    } else {
      stream_->scaler()->ScaleFrame(&frame, targetWidth_, targetHeight_);
    }
  } else if (fw >= 1920 && fh >= 1080) {
    // Large camera frames are scaled, not cropped: a 1920x1080 frame for a 640x360 stream keeps
    // its whole picture.
    webrtc::FrameScaler scaler;
    scaler.ScaleFrame(&frame, targetWidth_, targetHeight_);
  } else if (!stream_->module()->FrameCroppingEnabled()) {
    // A frame smaller than the stream in either dimension goes on uncropped: the offsets
    // would point before the picture.
    if (fw >= targetWidth_ && fh >= targetHeight_) {
      // Centres the crop: a 640x480 frame for 640x360 gives offsets 0 and 60. One surplus pixel
      // halves to 0 and by itself starts no crop.
      cropX = (fw - targetWidth_) / 2;
      cropY = (fh - targetHeight_) / 2;
    }
  } else if ((fw != targetWidth_ || fh != targetHeight_) && !cropWarningGiven_) {
    PJ_LOG(2, (kThis,
               "OnIncomingCapturedFrame: Encountered unexpected case where frame needs to be cropped from %dx%d to "
               "%dx%d.  Cropping will not be done.",
               fw, fh, targetWidth_, targetHeight_));
    cropWarningGiven_ = true;
  }
  // Catches the very frame that caused the reconfiguration, which was not scaled to the new
  // target.
  if (resetInProgress_) {
    PJ_LOG(2, (kThis, "Capture reset is in progress, do nothing"));
    return;
  }

  webrtc::I420VideoFrame* cropped = nullptr;
  if ((cropX || cropY) && !isRgb(frame)) {
    auto* f = new webrtc::RefCountImpl<webrtc::I420VideoFrame>();
    // This reference is given back on failure or after delivery; a receiver that took its own
    // keeps the picture alive.
    f->AddRef();
    const int w = targetWidth_, h = targetHeight_;
    // Chroma strides round up, so a width of 175 gets rows of 88 bytes.
    f->CreateEmptyFrame(w, h, w, (w + 1) / 2, (w + 1) / 2);
    const webrtc::VideoType type = webrtc::rawVideoTypeToVideoType(frame.video_type());
    // The planes are first packed into one block, as ConvertToI420 reads from a single buffer and
    // cuts the target rectangle out of it at the offsets.
    if (!CopyToI420(frame, buffer_) ||
        webrtc::ConvertToI420(type, buffer_.data(), cropX, cropY, fw, fh, buffer_.size(), 0, f) < 0) {
      PJ_LOG(2, (kThis, "Failed to crop I420 frame"));
      f->Release();
      return;
    }
    f->set_render_time_ms(frame.render_time_ms());
    cropped = f;
  }

  // Receivers keep the picture only by taking a reference during the call.
  pjmedia_frame record;
  record.type = PJMEDIA_FRAME_TYPE_VIDEO;
  record.timestamp = uint64_t(frame.render_time_ms());
  record.image = cropped ? static_cast<webrtc::BASEVideoFrame*>(cropped) : &frame;
  stream_->deliver(&record);
  if (cropped) {
    PJ_LOG(6, (kThis,
               "REFCOUNT: Capture thread: croppedFrame about to be released as it falls out of scope: ts=%llu, "
               "obj=0x%X",
               static_cast<unsigned long long>(record.timestamp), unsigned(reinterpret_cast<uintptr_t>(cropped))));
    cropped->Release();
  }
}

// Copies the pixels in the frame's own format; nothing is converted here. The caller passes a
// buffer it keeps between frames, so memory is allocated again when a frame needs more than
// before. A 640x480 I420 frame takes 460800 bytes.
bool PjVideoCaptureDataCallback::CopyToI420(webrtc::BASEVideoFrame& frame, std::vector<uint8_t>& buffer) {
  const int size = webrtc::CalcBufferSize(webrtc::rawVideoTypeToVideoType(frame.video_type()), frame.width(),
                                          frame.height());
  if (size < 0) {
    PJ_LOG(2, (kThis, "Failed to CalcBufferSize, color Format is unrecognised"));
    return false;
  }
  try {
    buffer.resize(size_t(size));
  } catch (const std::bad_alloc&) {
    PJ_LOG(2, (kThis, "Failed to allocate frame buffer."));
    return false;
  }
  if (isRgb(frame)) {
    auto* rgb = dynamic_cast<webrtc::RGBVideoFrame*>(&frame);
    if (!rgb) {
      PJ_LOG(2, (kThis, "Failed to retrieve RGB Video frame buffer."));
      return false;
    }
    std::memcpy(buffer.data(), rgb->buffer(), std::min<size_t>(size_t(rgb->bufferSize()), buffer.size()));
    return true;
  }
  auto* i420 = dynamic_cast<webrtc::I420VideoFrame*>(&frame);
  if (!i420) {
    PJ_LOG(2, (kThis, "Failed to retrieve I420 Video frame buffer."));
    return false;
  }
  if (webrtc::ExtractBuffer(*i420, buffer.size(), buffer.data()) < 0) {
    PJ_LOG(2, (kThis, "Failed to extract frame buffer."));
    return false;
  }
  return true;
}

// Passes the cursor type to the host, or drops it if the host has no receiver. The value is stored
// unsigned, so -1 would arrive as 4294967295.
void PjMouseCursorChangeCallback::OnMouseCursorChange(int32_t cursorType) {
  const webrtc_cap_host& host = stream_->factory()->host();
  if (!host.post_cursor_info) return;
  kst_rdc_input record;
  record.flags = RDC_INPUT_CURSOR;
  record.eventType = 200;
  record.value = uint32_t(cursorType);
  host.post_cursor_info(record);
}
