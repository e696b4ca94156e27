/*
 * Steers the send rate of a call's video from its stream statistics and feeds received video
 * packets to a delay-based engine. Call setup first: it clears the records, builds the engine if
 * delay-based mode is on and installs the packet hook. After that onPeriodicStats drives each
 * cycle: it refreshes the per-media records, lets either the loss-based controller or the loss
 * detector look at the new counters, and pushes a changed rate through the policy to the streams.
 * The controller only sets sendRate and rateChanged; setSendBitrate applies the rate.
 */
#include "marrow/clientcore/callmanager/BwMgr.h"

#include <pj/log.h>
#include <pjmedia/rtp.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "bwmgr/src/adjustments.h"
#include "platform/Clock.h"

namespace kst_loft {
namespace {

constexpr const char* kTag = "BwMgr";
constexpr std::size_t kRtpHeader = 12;
constexpr std::int32_t kCorrelationRateLimit = 512000;

void engineLog(void* /*context*/, int level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  PJ_LOG(level < 1 ? 1 : level, (kTag, "%s", text));
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// ceil(Δbytes · 8 / elapsed + 0.5) in single precision, as the rates have always been shown.
std::uint32_t bitrateOf(std::uint64_t now, std::uint64_t before, double elapsed) {
  // A counter that went backwards counts as no traffic. An idle stream shows 1, not 0, because
  // ceil(0.5) is 1; elapsed must not be 0.
  const float bits = static_cast<float>(now >= before ? now - before : 0) * 8.0f;
  return static_cast<std::uint32_t>(std::ceil(bits / static_cast<float>(elapsed) + 0.5f));
}

float fpsOf(std::uint32_t now, std::uint32_t before, double elapsed) {
  // The unsigned difference stays right across a 32-bit wrap: 4 - 4294967290 is 10 frames.
  return static_cast<float>(static_cast<std::uint32_t>(now - before)) / static_cast<float>(elapsed);
}

}  // namespace

// Once the ring is full, next points at the oldest value, which has to leave the running sum
// before it is overwritten.
void BwMgr::Window::add(double value) {
  if (count == kSize) sum -= ring[next];
  else ++count;
  ring[next] = value;
  next = (next + 1) % kSize;
  sum += value;
  average = sum / static_cast<double>(count);
}

// Keeps the five sums of the Pearson formula up to date pair by pair; a pair that drops out must
// be subtracted from all of them before its slot is reused.
void BwMgr::Correlation::add(double x, double y) {
  if (count == kSize) {
    const auto [ox, oy] = ring[next];
    sx -= ox, sy -= oy, sxy -= ox * oy, sxx -= ox * ox, syy -= oy * oy;
  } else {
    ++count;
  }
  ring[next] = {x, y};
  next = (next + 1) % kSize;
  sx += x, sy += y, sxy += x * y, sxx += x * x, syy += y * y;
}

// Pearson coefficient of the stored pairs. One pair counts as full correlation; no pairs, or a
// side that did not vary, make the product 0 and give 0 instead of a division by zero.
double BwMgr::Correlation::coefficient() const {
  if (count == 1) return 1.0;
  const double n = static_cast<double>(count);
  const double product = (n * sxx - sx * sx) * (n * syy - sy * sy);
  if (product == 0.0) return 0.0;
  return (n * sxy - sx * sy) / std::sqrt(product);
}

std::int64_t BwMgr::wallMs(kst::platform::Clock& clock) {
  // Reads again if the second ticked over in between; otherwise second 9 paired with millisecond 2
  // of second 10 would give 9002 instead of 10002.
  for (;;) {
    const std::int64_t seconds = clock.unixSeconds();
    const int ms = clock.millisecond();
    if (clock.unixSeconds() == seconds) return seconds * 1000 + ms;
  }
}

BwMgr::BwMgr(std::unique_ptr<BwStreams> streams, kst::platform::Clock& clock, TmmbrPoster poster)
    : streams_(std::move(streams)), clock_(clock), poster_(std::move(poster)) {}

// The hook was given a raw pointer to this object, so it must go before the object does.
BwMgr::~BwMgr() { removePacketHook(); }

void BwMgr::setup(std::int32_t id) {
  callId = id;
  records_ = {};
  const std::int64_t now = wallMs(clock_);
  const std::int64_t seconds = now / 1000;
  const auto ms = static_cast<std::int32_t>(now % 1000);
  for (std::size_t i = 0; i < packetTimeMs_.size(); ++i) {
    packetTimeMs_[i] = now;
    newestUpdateMs_[i] = now;
    updateAdvanced_[i] = false;
  }
  prevSeconds_ = seconds;
  prevMilliseconds_ = ms;

  // Built once and kept for later calls; setDelayBased(true) has to come before setup for an
  // engine to exist.
  if (delayBased_ && !engine_) {
    bwmgr::BwMgrConfig config;
    config.mIncomingEnabled = true;
    config.mOutgoingEnabled = false;
    config.mUnused = 5000;
    config.mMediaTypesForDelay = bwmgr::kMediaVideo;
    config.mMediaTypesForInLoss = bwmgr::kMediaVideo;
    config.mMediaTypesForOutLoss = 0;
    config.mStartBitrate = 384;
    config.mMaxBitrate = kMaxRate;
    config.mMinBitrate = kMinRate;
    config.mIncomingMaxBitrate = kMaxRate;
    config.mIncomingMinBitrate = kMinRate;
    config.mLogFunction = engineLog;
    config.mLogContext = this;
    config.mIncomingHandler = &handler_;
    config.mAdjustments = bwmgr::SmartPointer<bwmgr::Adjustments>(new bwmgr::StaticKSTAdjustments);
    engine_ = std::make_unique<bwmgr::AutoSelectBwMgr>(config);
    enginePtr_ = engine_.get();
  }
  if (detector_) detector_->clear();
  PJ_LOG(4, (kTag, "Setting the pjmedia endpoint with update and change callback pointers"));
  // Installed last, so that a packet finds the times and the engine already in place.
  if (streams_) streams_->setPacketHook(this, &BwMgr::onEndpointPacket);
}

void BwMgr::removePacketHook() {
  if (streams_) streams_->setPacketHook(nullptr, nullptr);
}

void BwMgr::setMaxRate(std::int32_t rate) {
  maxRate = rate;
  BandwidthPolicy::Limits& video = policy_.entry(BandwidthPolicy::kVideoOut);
  video.a = video.c = video.d = video.effective = static_cast<std::uint32_t>(rate);
  if (delayBased_ && engine_) engine_->setMaxBitrate(rate);
}

void BwMgr::setDelayBased(bool on) {
  PJ_LOG(3, (kTag, on ? "Delay based bandwidth management is enabled" : "Delay based bandwidth management is not enabled"));
  delayBased_ = on;
}

void BwMgr::onEndpointPacket(void* owner, int mediaIndex, const void* packet, std::size_t length, int packetClass) {
  if (!owner) return;
  static_cast<BwMgr*>(owner)->feedRtpPacket(mediaIndex, static_cast<const std::uint8_t*>(packet), length, packetClass);
}

void BwMgr::feedRtpPacket(int mediaIndex, const std::uint8_t* packet, std::size_t length, int packetClass) {
  if (mediaIndex < 0 || mediaIndex >= static_cast<int>(packetTimeMs_.size())) return;
  const std::int64_t stamp = wallMs(clock_);
  packetTimeMs_[static_cast<std::size_t>(mediaIndex)] = stamp;
  bwmgr::AutoSelectBwMgr* engine = enginePtr_.load();
  if (!delayBased_ || mediaIndex != kVideo || !engine) return;
  if (!packet || length < kRtpHeader) return;
  bwmgr::RtpPacketInfo info;
  // Wraps at 32 bits as it always has; reduced in 64 bits so that the wrap is defined.
  info.arrivalTimeMs = arrivalTimeMs(stamp);
  // RTP fields are big-endian: the sequence number sits in bytes 2 and 3, the timestamp in bytes 4
  // to 7.
  info.timestamp = get32(packet + 4);
  info.sequenceNumber = get16(packet + 2);
  info.size = static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xFFFF));
  info.ssrc = 0;
  const unsigned id = absSendTime[kVideo].load();
  std::uint32_t value = 0;
  info.hasAbsoluteSendTime = id != 0 && pjmedia_rtp_get_hdr_ext_u24(packet, length, id, &value) == 1;
  info.absoluteSendTime = info.hasAbsoluteSendTime ? value : 0;
  const int kind = packetClass == 1 || packetClass == 2 ? packetClass : 0;
  engine->onRtpPacket(bwmgr::kMediaVideo, info, kind);
  engine->process(bwmgr::kMediaVideo);
}

// Turns the cumulative counters into rates against the previous reading, then stores them as the
// next baseline. The caller must pass an index that fits records_; when the statistics cannot be
// read, the record stays as it was.
bool BwMgr::refresh(int mediaIndex, double elapsed, BwStreamStats* out) {
  BwStreamStats s;
  if (!streams_ || !streams_->readStats(callId, mediaIndex, s)) return false;
  MediaRecord& r = records_[static_cast<std::size_t>(mediaIndex)];
  r.sendBitrate = bitrateOf(s.bytesSent, r.prevBytesSent, elapsed);
  r.recvBitrate = bitrateOf(s.bytesReceived, r.prevBytesReceived, elapsed);
  r.prevBytesSent = s.bytesSent;
  r.prevBytesReceived = s.bytesReceived;
  r.packetsSent = s.packetsSent;
  r.remoteLost = s.remoteLost;
  r.packetsReceived = s.packetsReceived;
  r.lostOnReceive = s.lostOnReceive;
  r.captureFps = fpsOf(s.framesCaptured, r.prevCaptured, elapsed);
  r.toEncoderFps = fpsOf(s.framesToEncoder, r.prevToEncoder, elapsed);
  r.sendFps = fpsOf(s.framesSent, r.prevSent, elapsed);
  r.prevCaptured = s.framesCaptured;
  r.prevToEncoder = s.framesToEncoder;
  r.prevSent = s.framesSent;
  const std::int64_t update = s.updateSeconds * 1000 + s.updateMilliseconds;
  const std::size_t i = static_cast<std::size_t>(mediaIndex);
  // The update time only moves forward, starting from the time of setup, so an old or repeated one
  // does not count.
  if (update > newestUpdateMs_[i]) {
    newestUpdateMs_[i] = update;
    updateAdvanced_[i] = true;
  }
  if (out) *out = s;
  return true;
}

void BwMgr::onPeriodicStats(bool presentation, std::int64_t seconds, std::int32_t milliseconds) {
  const double elapsed =
      static_cast<double>((seconds - prevSeconds_) * 1000 + (milliseconds - prevMilliseconds_)) * 0.001;
  // A second call for the same millisecond has no interval to divide by, so it leaves everything
  // untouched.
  if (elapsed == 0.0) return;
  prevSeconds_ = seconds;
  prevMilliseconds_ = milliseconds;

  BwStreamStats s;
  MediaRecord& video = records_[kVideo];
  if (streams_ && streams_->videoRunsBothWays(callId)) {
    const std::uint32_t lostBefore = video.remoteLost;
    const std::uint32_t sentBefore = video.packetsSent;
    if (refresh(kVideo, elapsed, &s)) {
      const std::uint32_t dLost = s.remoteLost - lostBefore;
      const std::uint32_t dSent = s.packetsSent - sentBefore;
      const std::int32_t rttMs = static_cast<std::int32_t>(s.rttUs / 1000);
      // Without newly sent packets there is no loss share to compute, and a total of 0 would break
      // the average packet size.
      if (dSent != 0 && s.packetsSent != 0) {
        if (!delayBased_) {
          const auto packetSize = static_cast<std::uint32_t>(s.bytesSent / s.packetsSent);
          updateSendRate(packetSize, rttMs, static_cast<double>(dLost) / static_cast<double>(dSent));
        } else if (detector_) {
          // The outbound sample carries the time of the newest statistics update instead of the
          // time of this cycle, so its window spans updates.
          const std::int64_t newest = newestUpdateMs_[kVideo];
          detector_->checkOutbound(sendRate, LossSample{s.packetsSent, static_cast<std::int32_t>(s.remoteLost),
                                                        newest / 1000, static_cast<std::int32_t>(newest % 1000)});
          const std::int32_t incoming = engine_ ? engine_->getIncomingBitrate() : 0;
          detector_->checkInbound(incoming, LossSample{s.packetsReceived, static_cast<std::int32_t>(s.lostOnReceive),
                                                       seconds, milliseconds});
        }
      }
      bool modeChanged = false;
      // While content is not allowed the new mode is not taken over, so the difference is seen
      // again in the next cycle.
      if (presentation != presentationMode && policy_.contentAllowed) {
        PJ_LOG(4, (kTag, "Presentation mode changed to %s", presentation ? "true" : "false"));
        presentationMode = presentation;
        modeChanged = true;
      }
      const bool changed = rateChanged;
      rateChanged = false;
      if ((changed || modeChanged) && sendRate != 0) setSendBitrate(sendRate, presentation);
    }
  } else {
    // The whole record, not only its update time: the call statistics read its rates every cycle.
    refresh(kVideo, elapsed, nullptr);
  }
  refresh(2, elapsed, nullptr);
  if (refresh(0, elapsed, &s)) audioRttMs_ = static_cast<std::int32_t>(s.rttUs / 1000);
}

// TCP throughput equation of TFRC with a retransmit timeout of four round trips; the result is in
// bit/s, and -1 means no estimate. 1000-byte packets, 100 ms and 2 percent loss give 8000 /
// 0.01365, about 586000.
std::int32_t BwMgr::tfrcRate(std::int16_t packetSize, std::int32_t rttMs, double loss) {
  if (rttMs == 0 || loss <= 0) return -1;
  const double s = packetSize;
  const double r = rttMs / 1000.0;
  const double p = loss;
  const double denominator = r * std::sqrt(2 * p / 3) + 4 * r * 3 * std::sqrt(3 * p / 8) * p * (1 + 32 * p * p);
  const double rate = 8 * s / denominator;
  // Written with negations so that a NaN also lands here and gives -1; converting an out-of-range
  // double to an integer would be undefined.
  if (!(rate < 2147483647.0) || !(rate > -2147483648.0)) return rate > 0 ? 2147483647 : -1;
  return static_cast<std::int32_t>(rate);
}

// Gives -1 to lower the rate, 1 to raise it and 0 to keep it. Loss above the threshold normally
// lowers it; when loss is frequent yet does not follow the rate, the rate is kept or, below
// 512000, even raised.
int BwMgr::correlateLossAndRate(double loss) {
  const double threshold = lossSeen ? 0.03 : 0.02;
  lossAverage.add(loss);
  if (loss > 0.25) {
    correlation.clear();
    PJ_LOG(4, (kTag, "Reset correlation data - loss: %4.2f, rate: %d", loss, sendRate));
  }
  if (loss > 0) correlation.add(static_cast<double>(sendRate / 1000), loss * 100);
  int result = 0;
  if (loss > threshold) {
    lossFrequency.add(1.0);
    const double c = correlation.coefficient();
    if (frequentLoss && correlation.count == Correlation::kSize && loss <= 0.05 && c <= 0.25) {
      if (c < 0) {
        if (sendRate < kCorrelationRateLimit) {
          PJ_LOG(4, (kTag, "No correlation (%2.2f) with loss (%2.2f), increasing bandwidth", c, loss));
          result = 1;
        } else {
          PJ_LOG(4, (kTag, "No correlation (%2.2f) with loss (%2.2f), but no increase above %d", c, loss,
                     kCorrelationRateLimit));
        }
      } else {
        PJ_LOG(4, (kTag, "Minimal correlation (%2.2f) with loss (%2.2f), keeping bandwidth", c, loss));
      }
    } else {
      lossSeen = true;
      // Emptying the average means that a raise on low loss needs a whole new window of nearly
      // lossless intervals.
      lossAverage.clear();
      result = -1;
    }
  } else {
    lossFrequency.add(0.0);
    if (lossAverage.full() && lossAverage.average < 0.005) {
      result = 1;
      lossSeen = false;
    }
  }
  if (lossFrequency.full()) {
    // Frequent means that at least 40 percent of the window's intervals were above the threshold;
    // a change either way puts the raise factor back to its start value.
    const bool frequent = lossFrequency.average >= 0.4;
    if (frequent != frequentLoss) {
      frequentLoss = frequent;
      PJ_LOG(4, (kTag, "Frequent loss indicator changed to %s, loss frequncy is %f", frequent ? "'true'" : "'false'",
                 lossFrequency.average));
      increaseFactor = kStartFactor;
    }
  }
  return result;
}

void BwMgr::updateSendRate(std::uint32_t packetSize, std::int32_t rttMs, double loss) {
  const int r = correlateLossAndRate(loss);
  std::int64_t next = sendRate;
  if (r < 0) {
    decreasedOnLoss = true;
    // Half the loss, but at least 5 percent: loss 0.3 turns 1000000 into 850000, loss 0.04 into
    // 950000.
    const double d = std::max(loss / 2, 0.05);
    // Loss came back although raises already used the held factor, so from now on raises are
    // spaced out.
    if (increaseFactor == kHeldFactor) {
      holdArmed = true;
      holdCount = 0;
    }
    next = static_cast<std::int64_t>((1 - d) * sendRate);
  } else if (r > 0) {
    if (holdCount != 0 && !frequentLoss) {
      --holdCount;
    } else {
      // Once armed, a raise is followed by four raise verdicts that only count down, unless loss
      // is frequent.
      if (holdArmed) holdCount = 4;
      if (decreasedOnLoss && !frequentLoss) increaseFactor = kHeldFactor;
      // The step is at least 3000 bit/s, so a low rate still climbs noticeably.
      next = std::max(static_cast<std::int64_t>(sendRate * increaseFactor), std::int64_t{sendRate} + 3000);
    }
  }
  const auto size = static_cast<std::int16_t>(packetSize);
  const std::int32_t tfrc = size > 0 ? tfrcRate(size, rttMs, loss) : -1;
  // A cut that would end below the TFRC estimate is dropped: from 500000, with a cut to 475000 and
  // an estimate of 480000, the rate stays 500000.
  if (r < 0 && tfrc > 0 && next < tfrc) next = sendRate;
  // The floor is applied last, so minRate wins over a lower cap.
  next = std::max<std::int64_t>(std::min<std::int64_t>({next, maxRate, rateCap}), minRate);
  if (next != 0 && next != sendRate) {
    PJ_LOG(4, (kTag, "Updating bandwidth from %d to %d loss is %2.2f rtt is %d TFRC rate is %d, avg: %d", sendRate,
               static_cast<int>(next), loss, rttMs, tfrc, static_cast<int>(size)));
    sendRate = static_cast<std::int32_t>(next);
    rateChanged = true;
  }
}

void BwMgr::setSendBitrate(std::int32_t rate, bool presentation) {
  if (rate == 0) return;
  sendRate = std::max(rate, minRate);
  // This sets only one of the policy's limits; the others still count, so the rate applied can be
  // lower than sendRate.
  policy_.setLimit(BandwidthPolicy::kVideoOut, static_cast<std::uint32_t>(sendRate));
  if (presentation) {
    PJ_LOG(4, (kTag, "Configuring bandwidth policy for sending video and content"));
    policy_.configureVideoAndContent();
  } else {
    policy_.configureVideoOnly();
  }
  if (streams_) {
    streams_->applyBitrate(callId, kVideo, policy_.entry(BandwidthPolicy::kVideoOut).effective);
    if (presentation) {
      const std::uint32_t content = policy_.entry(BandwidthPolicy::kContentOut).effective;
      streams_->setRateControlBandwidth(callId, 2, content, kVideo);
      streams_->applyBitrate(callId, 2, content);
    }
  }
  presentationMode = presentation;
}

void BwMgr::sendTmmbr(std::uint32_t bitrate) {
  if (!streams_) return;
  if (const int status = streams_->sendTmmbr(callId, bitrate, 0)) {
    PJ_LOG(3, (kTag, "Fail to send tmmbr with status %p", reinterpret_cast<void*>(static_cast<std::intptr_t>(status))));
  }
}

void BwMgr::setRateCap(std::int32_t rate) {
  std::int32_t v = std::max(rate, kMinCap);
  v = std::min(v, maxRate);
  policy_.entry(BandwidthPolicy::kVideoOut).d = static_cast<std::uint32_t>(v);
  // The comparison needs the old cap, so it comes before the assignment. In loss-based mode
  // updateSendRate applies the cap and sets the flag itself.
  if (delayBased_) rateChanged = v != rateCap;
  rateCap = v;
}

void BwMgr::createLossMonitors(InsufficientBandwidthDetector::EventSink sink, std::int32_t windowSeconds,
                               std::int32_t lossPercent) {
  // A new detector starts with empty windows; without one, delay-based mode does no loss checks.
  detector_ = std::make_unique<InsufficientBandwidthDetector>(std::move(sink), windowSeconds, lossPercent);
}

}  // namespace kst_loft
