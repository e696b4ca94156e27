/*
 * Holds what the encoders share: choosing a frame size for a bitrate, scaling, rotation and
 * checking input frames. selectLadder picks a size table by aspect ratio, and proposeSize later
 * looks the bitrate up in it and can hold back increases that follow a decrease. configure,
 * setDynamicSize and setResolutionHysteresis set fields that selectLadder reads, so they have to
 * run before it. setInputSize fills m_vafp, on which setScaling, checkInputFrame and the width
 * correction in proposeSize rely.
 */
#include "video/basevideoencoder.h"

#include <cmath>
#include <cstring>
#include <new>

#include "pj/log.h"
#include "video/video_frame.h"

namespace {
const char* enDis(bool on) { return on ? "En" : "Dis"; }
constexpr int64_t kHoldOffSeconds = 15;
}  // namespace

basevideoencoder::basevideoencoder() = default;

basevideoencoder::~basevideoencoder() { delete[] scaledBuffer_; }

void basevideoencoder::configure(int maxWidth, int maxHeight, int fps, int cpuWidth, int cpuHeight) {
  maxWidth_ = maxWidth;
  maxHeight_ = maxHeight;
  frameRate_ = fps;
  cpuMaxWidth_ = cpuWidth;
  cpuMaxHeight_ = cpuHeight;
}

int basevideoencoder::setDynamicSize(bool on) {
  dynamicSize_ = on;
  PJ_LOG(4, (name_.c_str(), "Encoder set dynamic size to: %s ", on ? "TRUE" : "FALSE"));
  return 0;
}

int basevideoencoder::setReferenceFrameSelection(bool on) {
  referenceFrameSelection_ = on;
  PJ_LOG(4, (name_.c_str(), "Encoder set reference frame selection to: %s ", on ? "TRUE" : "FALSE"));
  return 0;
}

void basevideoencoder::setResolutionHysteresis(bool on) {
  resolutionHysteresis_ = on;
  PJ_LOG(4, (name_.c_str(), "%sabling resolution hysteresis", enDis(on)));
}

void basevideoencoder::setScreenShareStaticMode(bool on) {
  screenShareStaticMode_ = on;
  PJ_LOG(4, (name_.c_str(), "%sabling screen share static mode", enDis(on)));
}

void basevideoencoder::setImprovedTemporalScalability(bool on) {
  improvedTemporalScalability_ = on;
  PJ_LOG(4, (name_.c_str(), "%sabling improved temporal scalability code", enDis(on)));
}

void basevideoencoder::setReducedTemporalScalabilityCpu(bool on) {
  reducedTemporalScalabilityCpu_ = on;
  PJ_LOG(4, (name_.c_str(), "%sabling reduced temporal scalability CPU feature", enDis(on)));
}

void basevideoencoder::setScaleFilter(bool box) {
  scaleFilter_ = box ? 3 : 2;
  PJ_LOG(4, (name_.c_str(), "I420Scale will use filter type: %s\n", box ? "kFilterBox" : "kFilterBilinear"));
}

pj_status_t basevideoencoder::setInputSize(unsigned width, unsigned height) {
  if (!pictureFormat_) return PJ_EINVAL;
  m_vafp = pjmedia_video_apply_fmt_param{};
  m_vafp.size = {width, height};
  return pictureFormat_->apply_fmt(pictureFormat_, &m_vafp);
}

// The old buffer goes first in every case, so scaledBuffer_ stays null when input and target sizes
// match. Otherwise one block holds all three planes: 640x360 I420 with tight planes takes 230400 +
// 57600 + 57600 = 345600 bytes.
pj_status_t basevideoencoder::setScaling(int width, int height) {
  delete[] scaledBuffer_;
  scaledBuffer_ = nullptr;
  if (unsigned(width) == m_vafp.size.w && unsigned(height) == m_vafp.size.h) {
    scaled_ = m_vafp;
    return PJ_SUCCESS;
  }
  PJ_LOG(3, (name_.c_str(), "Scaling from %dx%d to %dx%d", int(m_vafp.size.w), int(m_vafp.size.h), width, height));
  scaled_ = pjmedia_video_apply_fmt_param{};
  scaled_.size = {unsigned(width), unsigned(height)};
  if (!pictureFormat_) return PJ_EINVAL;
  pj_status_t st = pictureFormat_->apply_fmt(pictureFormat_, &scaled_);
  if (st != PJ_SUCCESS) return st;
  const size_t bytes = size_t(scaled_.plane_bytes[0]) + scaled_.plane_bytes[1] + scaled_.plane_bytes[2];
  scaledBuffer_ = new (std::nothrow) uint8_t[bytes];
  return scaledBuffer_ ? PJ_SUCCESS : PJ_ENOMEM;
}

// Swaps the maximum sides for input and output, so 1280x720 becomes 720x1280 when turned on.
// sizeForBitrate swaps the ladder rows by the same flag.
pj_status_t basevideoencoder::setRotation(bool on) {
  if (on == rotation_) return PJ_SUCCESS;
  rotation_ = on;
  PJ_LOG(3, (name_.c_str(), "Rotation is %s", on ? "enabled" : "disabled"));
  const unsigned w = unsigned(on ? maxHeight_ : maxWidth_);
  const unsigned h = unsigned(on ? maxWidth_ : maxHeight_);
  pj_status_t st = setInputSize(w, h);
  if (st != PJ_SUCCESS) return st;
  return resize(int(w), int(h));
}

void basevideoencoder::sizeForBitrate(const SizeLadderEntry* ladder, unsigned bitrateKbps, unsigned* width,
                                      unsigned* height, unsigned* fps, float scale) {
  if (!ladder) {
    *width = unsigned(currentWidth_);
    *height = unsigned(currentHeight_);
    *fps = unsigned(currentFrameRate_);
    return;
  }
  if (ladderLength_ < 1) ladderLength_ = 1;
  const int n = ladderLength_;
  // Row 0 is the fallback and its threshold is never tested. With thresholds 0, 300 and 800 and a
  // scale of 1, 500 kbps stops at i = 2 and uses row 1; a scale of 2 raises 300 to 600 and leaves
  // row 0.
  int i = 1;
  while (i < n && unsigned(float(ladder[i].threshold) * scale) <= bitrateKbps) ++i;
  const SizeLadderEntry& row = ladder[i - 1];
  *width = rotation_ ? row.height : row.width;
  *height = rotation_ ? row.width : row.height;
  *fps = unsigned(frameRate_);
}

void basevideoencoder::proposeSize(unsigned bitrateKbps, unsigned* width, unsigned* height, unsigned* fps,
                                   float scale) {
  if (!dynamicSize_) {
    *width = unsigned(currentWidth_);
    *height = unsigned(currentHeight_);
    *fps = unsigned(currentFrameRate_);
    return;
  }
  unsigned w = 0, h = 0;
  sizeForBitrate(ladder_, bitrateKbps, &w, &h, fps, scale);
  if (holdOffLadder_) {
    const uint32_t proposed = w * h;
    const uint32_t current = uint32_t(currentWidth_) * uint32_t(currentHeight_);
    // Sizes are compared by pixel count. Increases are held back only once a decrease has followed
    // an encoded frame; until then a larger size passes at once.
    if (decreasedOnce_ && proposed > current) {
      const long seconds = long((clock_->nowMs() - lastDownwardResizeMs_) / 1000);
      // Whole seconds count, so 14999 ms still holds the current size, while 15000 ms allows a new
      // lookup by the hold-off ladder's own thresholds.
      if (seconds >= kHoldOffSeconds) {
        sizeForBitrate(holdOffLadder_, bitrateKbps, &w, &h, fps, scale);
      } else {
        PJ_LOG(4, (name_.c_str(),
                   "An increase to %ux%u has been proposed, but the last resize down was %ld seconds ago. Not "
                   "enough time has elapsed. Holding frame size the same.",
                   w, h, seconds));
        w = unsigned(currentWidth_);
        h = unsigned(currentHeight_);
      }
    } else if (proposed < current) {
      if (!decreasedOnce_ && frameEncoded_) {
        decreasedOnce_ = true;
        PJ_LOG(4, (name_.c_str(), "First frame size decrease."));
      }
      // Each smaller proposal restarts the wait, including those made before decreasedOnce_ is
      // set.
      lastDownwardResizeMs_ = clock_->nowMs();
      PJ_LOG(4, (name_.c_str(), "Reset the time of last downward resolution resize"));
    }
  }
  if (sizeMode_ == 2 && m_vafp.size.h != 0) {
    // Keeps the input's aspect ratio by deriving the width from the height: 1280x800 input and a
    // proposed height of 360 give 1280 * 360 / 800 = 576.
    const unsigned follow = m_vafp.size.w * h / m_vafp.size.h;
    if (follow != w) w = follow;
  }
  *width = w;
  *height = h;
}

unsigned basevideoencoder::selectLadder(const SizeLadderSet& set, const char* p) {
  const float r = float(maxWidth_) / float(maxHeight_);
  const SizeLadderEntry* ladder;
  unsigned rows;
  holdOffLadder_ = nullptr;
  // Each test asks whether the ratio is at least as close to the wider shape as to the next
  // narrower one, so 1280x720 takes 16/9, 640x480 takes 4/3 and 352x288 takes 11/9.
  if (std::fabs(r - 1.6f) >= std::fabs(r - 16.0f / 9.0f)) {
    ladder = set.l16x9, rows = set.n16x9;
    // The lookup reads both ladders with the same ladderLength_, so this table needs at least as
    // many rows as l16x9.
    if (resolutionHysteresis_) holdOffLadder_ = set.up16x9;
    PJ_LOG(4, (name_.c_str(), "%sUsing 16/9 table", p));
  } else if (std::fabs(r - 4.0f / 3.0f) >= std::fabs(r - 1.6f)) {
    ladder = set.l8x5, rows = set.n8x5;
    PJ_LOG(4, (name_.c_str(), "%sUsing 8/5 table", p));
  } else if (std::fabs(r - 11.0f / 9.0f) >= std::fabs(r - 4.0f / 3.0f)) {
    ladder = set.l4x3, rows = set.n4x3;
    PJ_LOG(4, (name_.c_str(), "%sUsing 4/3 table", p));
  } else {
    ladder = set.l11x9, rows = set.n11x9;
    PJ_LOG(4, (name_.c_str(), "%sUsing 11/9 table", p));
  }
  ladder_ = ladder;
  // An exact match ends the usable part of the ladder at that row, so larger rows are not
  // proposed. The return value is still the full row count.
  for (unsigned i = 0; i < rows; ++i)
    if (int(ladder[i].width) == cpuMaxWidth_ && int(ladder[i].height) == cpuMaxHeight_) {
      highestLadderIndex_ = ladderLength_ = int32_t(i + 1);
      return rows;
    }
  if (dynamicSize_) {
    PJ_LOG(4, (name_.c_str(), "%sEncoder can't find resolution in table, switching to closest match", p));
    // Finds the last row in sequence that fits both limits: with rows 320x180, 640x360 and
    // 1280x720 and a limit of 1000x700, stop ends at 2, so 640x360 becomes the maximum and the
    // length is 2. Row 0 is taken even if it exceeds the limit.
    unsigned stop = 1;
    while (stop < rows && int(ladder[stop].width) <= cpuMaxWidth_ && int(ladder[stop].height) <= cpuMaxHeight_)
      ++stop;
    const unsigned row = stop - 1;
    maxWidth_ = int32_t(ladder[row].width);
    maxHeight_ = int32_t(ladder[row].height);
    highestLadderIndex_ = ladderLength_ = int32_t(row + 1);
  } else {
    // Every row may be used; the lookup never reads past the ladder.
    highestLadderIndex_ = ladderLength_ = int32_t(rows);
  }
  return rows;
}

// The plane bytes must add up to the layout's size exactly. The width and height test is still
// needed after that, because 640x480 and 480x640 with tight planes both hold 460800 bytes.
pj_status_t basevideoencoder::checkInputFrame(const webrtc::I420VideoFrame* frame) const {
  if (!frame) return PJ_EINVAL;
  const uint64_t inputBytes = uint64_t(frame->allocated_size(webrtc::kYPlane)) +
                              uint64_t(frame->allocated_size(webrtc::kUPlane)) +
                              uint64_t(frame->allocated_size(webrtc::kVPlane));
  if (inputBytes < m_vafp.framebytes) {
    PJ_LOG(2, (name_.c_str(), "Frame provided is too small (inputSize %u m_vafp.framebytes %u)!", unsigned(inputBytes),
               m_vafp.framebytes));
    return PJ_ETOOSMALL;
  }
  if (inputBytes > m_vafp.framebytes) {
    PJ_LOG(2, (name_.c_str(), "Frame provided is too big (inputSize %u m_vafp.framebytes %u)!", unsigned(inputBytes),
               m_vafp.framebytes));
    return PJ_ETOOBIG;
  }
  // The planes are read at the layout's size with the frame's own strides.
  if (unsigned(frame->width()) != m_vafp.size.w || unsigned(frame->height()) != m_vafp.size.h) return PJ_EINVAL;
  return PJ_SUCCESS;
}
