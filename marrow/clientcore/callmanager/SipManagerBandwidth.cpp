// The call manager's side of the bandwidth glue: its set-up with each call, the call
// statistics job that drives it, and the page's bandwidth figures.
#include <pj/log.h>

#include <algorithm>

#include "marrow/clientcore/callmanager/BwMgr.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/Clock.h"

namespace kst_loft {
namespace {

// Counted from the end of one statistics pass, because logCallStats posts the next one as its last
// step.
constexpr std::uint32_t kCallStatsPeriodMs = 2000;
// In bits per second: the page's figures would show it as 384.
constexpr std::int32_t kStartSendRate = 384000;
constexpr const char* kBwTag = "BWMGR";

}  // namespace

std::unique_ptr<BwStreams> SipManager::makeBwStreams() { return makeStackStreams(); }

std::int32_t SipManager::cpuRateCap() { return BwMgr::kMaxRate; }

// The glue is created on first use and then kept. Its TMMBR callback captures this and only posts
// a message, so the request is handled later from the queue.
BwMgr& SipManager::bwMgr() {
  if (!bwMgr_) {
    bwMgr_ = std::make_unique<BwMgr>(makeBwStreams(), kst::platform::clock(), [this](std::uint32_t bitrate) {
      return post(MSG_SEND_TMMBR, bitrate);
    });
    bwMgr_->setDelayBased(delayBasedBwMgr.load());
  }
  return *bwMgr_;
}

// The flag is stored first, so a glue created by the bwMgr() call below already starts with the
// new value.
void SipManager::setDelayBased(bool on) {
  delayBasedBwMgr = on;
  bwMgr().setDelayBased(on);
}

void SipManager::setupBandwidthManagement(std::int32_t id) {
  BwMgr& glue = bwMgr();
  // The page may have switched delay-based management since start-up.
  if (glue.delayBased() != delayBasedBwMgr.load()) glue.setDelayBased(delayBasedBwMgr.load());
  glue.setup(id);
  glue.sendRate = kStartSendRate;
  glue.policy().setLimit(BandwidthPolicy::kVideoOut, kStartSendRate);
  // A stored maximum of 0 means none was set, so the ceiling is kMaxRate. Otherwise the smaller of
  // the two wins, compared as unsigned so that a huge value cannot turn negative in the cast.
  glue.setMaxRate(maxSendRate_ != 0 ? static_cast<std::int32_t>(std::min<std::uint32_t>(maxSendRate_, BwMgr::kMaxRate))
                                    : BwMgr::kMaxRate);
  glue.policy().contentAllowed = dualStreamEnabled_;
  if (hasMeetingFeature("vo_bwmgr2")) {
    for (auto& flag : glue.absSendTime) flag = 1;
  }
  if (dualStreamEnabled_) glue.policy().configureVideoOnly();
}

// The argument is inverted: reset() gets true when the meeting lacks vi_bwmgr2.
void SipManager::resetBandwidthPolicy() { bwMgr().policy().reset(!hasMeetingFeature("vi_bwmgr2")); }

void SipManager::removeBandwidthPacketHook() {
  // Tests the pointer instead of calling bwMgr(), so hanging up never creates a glue just to
  // unhook it.
  if (bwMgr_) bwMgr_->removePacketHook();
}

void SipManager::setBandwidthMaxRate(std::uint32_t rate) {
  // Kept in the member as well, because setupBandwidthManagement applies it again for the next
  // call.
  maxSendRate_ = rate;
  // 3000000000 becomes 2147483647 here; a bare cast would make it negative.
  bwMgr().setMaxRate(static_cast<std::int32_t>(std::min<std::uint32_t>(rate, 0x7FFFFFFF)));
}

void SipManager::setTcpBandwidthRates(std::uint32_t sendRate, std::uint32_t maxRate) {
  // Delay-based management stays off for later calls too, until setDelayBased turns it on again.
  setDelayBased(false);
  BwMgr& glue = bwMgr();
  glue.sendRate = static_cast<std::int32_t>(sendRate);
  glue.policy().setLimit(BandwidthPolicy::kVideoOut, sendRate);
  setBandwidthMaxRate(maxRate);
}

void SipManager::logCallStats() {
  // Both early returns skip the re-post at the end, so the periodic job stops with the call.
  if (callStarted_ && hangupRequested_) {
    postHangUp(callId_, 200, "Normal Call Clearing");
    return;
  }
  if (callId_ == -1) return;
  kst::platform::Clock& clock = kst::platform::clock();
  BwMgr& glue = bwMgr();
  const std::int64_t now = BwMgr::wallMs(clock);
  // Wall time goes in as whole seconds plus the remaining milliseconds: 5250 ms becomes 5 and 250.
  glue.onPeriodicStats(presentationEnabled_, now / 1000, static_cast<std::int32_t>(now % 1000));
  const BwMgr::MediaRecord& audio = glue.record(0);
  const BwMgr::MediaRecord& video = glue.record(1);
  const BwMgr::MediaRecord& content = glue.record(2);
  const auto kbps = [](std::uint32_t bits) { return static_cast<std::int32_t>(bits / 1000); };
  {
    // The lock covers only the map writes; the logging below runs without it.
    std::lock_guard<std::mutex> lock(bandwidthInfoLock_);
    bandwidthInfo_["AudioRecv"] = kbps(audio.recvBitrate);
    bandwidthInfo_["AudioSend"] = kbps(audio.sendBitrate);
    bandwidthInfo_["VideoRecv"] = kbps(video.recvBitrate);
    bandwidthInfo_["VideoSend"] = kbps(video.sendBitrate);
    bandwidthInfo_["ContentRecv"] = kbps(content.recvBitrate);
    bandwidthInfo_["ContentSend"] = kbps(content.sendBitrate);
  }
  PJ_LOG(5, (kBwTag, "AUDIO SEND BW: %d RECV BW: %d", kbps(audio.sendBitrate), kbps(audio.recvBitrate)));
  PJ_LOG(4, (kBwTag, "VIDEO SEND BW: %d Send FPS: %.2f ToEncoder FPS: %.2f Capture FPS: %.2f", kbps(video.sendBitrate),
             static_cast<double>(video.sendFps), static_cast<double>(video.toEncoderFps),
             static_cast<double>(video.captureFps)));
  PJ_LOG(5, (kBwTag, "CONTENT SEND BW: %d Send FPS: %.2f ToEncoder FPS: %.2f Capture FPS: %.2f",
             kbps(content.sendBitrate), static_cast<double>(content.sendFps), static_cast<double>(content.toEncoderFps),
             static_cast<double>(content.captureFps)));
  if (talk_base::Thread* t = sipThread()) t->PostDelayed(kCallStatsPeriodMs, this, MSG_LOG_CALL_STATS);
}

void SipManager::onExcessiveCpuLoad(std::int64_t seconds, std::int32_t milliseconds, std::uint32_t load) {
  excessiveCpu_.check(seconds, milliseconds, load);
}

std::int32_t tamberSipManager::cpuRateCap() {
  // Asked before the codec rates were set: the CPU details are logged here, once.
  if (logCpuDetailsOnce_) {
    platformCpuMonitor_->logCpuDetails(platformCpuMonitor_->getCpuParams());
    logCpuDetailsOnce_ = false;
  }
  const std::int32_t base = encodeBitrate_ > 0 ? encodeBitrate_ : BwMgr::kMaxRate;
  // Each verdict step takes off 50000: an encode rate of 1000000 with verdict 2 gives 900000. A
  // negative verdict counts as 0, so it cannot raise the cap.
  return base - 50000 * std::max(platformCpuMonitor_->verdict(), 0);
}

}  // namespace kst_loft
