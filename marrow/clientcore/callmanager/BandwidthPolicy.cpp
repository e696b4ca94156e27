/*
 * Keeps a set of competing limits per media kind and works out what camera video and shared
 * content may send. The smallest limit of the video entry gives the send total, which is then
 * split by one of two rules. The configure methods store the result in the effective fields; the
 * split never reads those, so it can write them in place.
 */
#include "marrow/clientcore/callmanager/BandwidthPolicy.h"

#include <pj/log.h>

#include <algorithm>

namespace kst_loft {
namespace {

constexpr const char* kTag = "BandwidthPolicy";

std::uint32_t min4(const BandwidthPolicy::Limits& l) { return std::min({l.a, l.c, l.b, l.d}); }

void logSplit(bool content, std::uint32_t video, std::uint32_t share) {
  PJ_LOG(4, (kTag, "Bandwidth policy send rates (content %s) - video: %d, content: %d ", content ? "enabled" : "disabled",
             static_cast<int>(video), static_cast<int>(share)));
}

}  // namespace

void BandwidthPolicy::reset(bool adaptiveContentSplit) {
  const auto fill = [](Limits& l, std::uint32_t top) { l = Limits{top, kNoLimit, kNoLimit, top, top}; };
  fill(limits_[kAudioOut], kMaxRate);
  fill(limits_[kVideoOut], kMaxRate);
  fill(limits_[kContentOut], kContentRate);
  fill(limits_[kAudioIn], kMaxRate);
  fill(limits_[kVideoIn], kMaxRate);
  fill(limits_[kContentIn], kContentRate);
  adaptive_ = adaptiveContentSplit;
}

void BandwidthPolicy::setLimit(int kind, std::uint32_t value) {
  if (kind < 0 || kind >= static_cast<int>(limits_.size())) return;
  std::uint32_t floor = 0;
  switch (kind) {
    case kVideoOut: floor = kMinVideoRate; break;
    case kVideoIn: floor = 96000; break;
    case kContentOut:
    case kContentIn: floor = 1; break;
    default: break;
  }
  // A value of 0 is not raised to the floor, while 1 for outgoing video becomes 64000.
  if (value != 0 && value < floor) value = floor;
  Limits& l = entry(kind);
  l.c = value;
  l.effective = kind <= kContentOut ? min4(l) : std::min(l.a, l.c);
}

std::uint32_t BandwidthPolicy::effectiveLimit(int kind) const {
  if (kind < 0 || kind >= static_cast<int>(limits_.size())) return kNoLimit;
  return min4(entry(kind));
}

std::uint32_t BandwidthPolicy::videoTotal() const { return std::max(min4(entry(kVideoOut)), kMinVideoRate); }

void BandwidthPolicy::splitSendRates(std::uint32_t& videoOut, std::uint32_t& contentOut, bool contentEnabled) const {
  const std::uint32_t total = videoTotal();
  if (!contentEnabled) {
    videoOut = total;
    contentOut = 0;
  } else if (adaptive_) {
    // Content gets half the total up to its own ceiling. With the limits as reset, a total of
    // 2000000 gives 512000 to content and 1488000 to video. The video floor can push the sum over
    // the total: 100000 gives 50000 and 64000.
    contentOut = std::min(std::max(std::min(total / 2, entry(kContentOut).a), 1u), effectiveLimit(kContentOut));
    videoOut = std::max(total - std::min(contentOut, total), kMinVideoRate);
  } else {
    videoOut = total;
    if (total <= 128000) {
      contentOut = 64000;
    } else if (total >= 1024000) {
      contentOut = 512000;
    } else {
      // Linear between the two ends: a total of 576000 gives 64000 + 224000 = 288000. In this mode
      // content comes on top of the video rate, not out of it.
      contentOut = 64000 + static_cast<std::uint32_t>(static_cast<float>(total - 128000) * 448000.0f / 896000.0f);
    }
  }
  logSplit(contentEnabled, videoOut, contentOut);
}

void BandwidthPolicy::configureVideoAndContent() {
  splitSendRates(entry(kVideoOut).effective, entry(kContentOut).effective, true);
}

void BandwidthPolicy::configureVideoOnly() {
  PJ_LOG(4, (kTag, "Configuring stream bwmgr sending only video"));
  entry(kVideoOut).effective = videoTotal();
  entry(kContentOut).effective = 0;
  logSplit(false, entry(kVideoOut).effective, 0);
}

}  // namespace kst_loft
