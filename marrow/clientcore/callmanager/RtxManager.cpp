/*
 * Decides from RTCP figures whether retransmission runs, with what delay and how many NACK
 * repeats. onRtcpStats() takes the round-trip time and outbound loss, RtxInBound() the inbound
 * loss; both feed decideEnablement() and updateNackRetransmits(), which tell the handler of
 * changes. Nothing runs on a timer: time limits are checked only when figures arrive. While the
 * handler is not ready the figures are ignored, and setHandlerReady(true) sends it the present
 * state.
 */
#include "marrow/clientcore/callmanager/RtxManager.h"

#include <pj/log.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kst_loft {
namespace {

constexpr const char* kTag = "RTX";
constexpr std::int64_t kHourMs = 3600 * 1000;
constexpr std::int64_t kLossWindowMs = 60 * 1000;
constexpr std::int64_t kLossReportMs = 8 * 1000;
constexpr std::int64_t THRESHOLD_TO_ENABLE_RTX_SEC = 2;
constexpr std::int64_t THRESHOLD_TO_DISABLE_RTX_SEC = 120;
constexpr unsigned kMinRttMs = 10;

struct LossToRetransmits {
  float low, high;
  unsigned count;
};
// Neighbouring rows share their edge and the first match wins, so a loss of exactly 0.005 gives 1
// and 0.03 gives 2.
constexpr LossToRetransmits kRetransmitTable[] = {
    {0.0f, 0.001f, 1}, {0.001f, 0.005f, 1}, {0.005f, 0.03f, 2}, {0.03f, 1.0f, 3}};

// Adds 60 ms to the round trip and rounds up to a multiple of 20: 80 gives 140, 81 gives 160.
unsigned delayFor(unsigned rttMs) { return 20 * ((rttMs + 79) / 20); }

}  // namespace

std::int64_t RtxManager::steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Overwrites the oldest of the eight values once the ring is full. The extremes are worked out
// again each time, as the value that left may have been one of them.
void RtxManager::RttWindow::add(float v) {
  values[next] = v;
  next = (next + 1) % kSize;
  count = std::min(count + 1, kSize);
  minimum = maximum = values[0];
  for (unsigned i = 0; i < count; ++i) {
    minimum = std::min(minimum, values[i]);
    maximum = std::max(maximum, values[i]);
  }
}

float RtxManager::RttWindow::average() const {
  if (count == 0) return 0;
  float sum = 0;
  for (unsigned i = 0; i < count; ++i) sum += values[i];
  return sum / static_cast<float>(count);
}

// Starts enabled. When handlerReady is true the handler is called from inside this constructor, so
// it must already be able to take the calls.
RtxManager::RtxManager(RtxEventHandler* handler, bool handlerReady, RtxSettings settings, Clock clock)
    : mHandler(handler), mClock(clock ? std::move(clock) : Clock(steadyMs)) {
  PJ_LOG(4, (kTag, "Constructing RtxManager"));
  const std::int64_t now = mClock();
  // An hour back means the waiting times for a delay change, a loss report and switching on have
  // already run out at the start.
  mLastChangeMs = mLastLossReportMs = mEnableFailedMs = now - kHourMs;
  // Unlike the others this starts at now, so a call without loss keeps retransmission for a little
  // over 120 s before it can go off.
  mKeepEnabledMs = now;
  mMaxAllowedDelayInMs = settings.maxAllowedDelayInMs;
  mTolerableInBoundLoss = settings.tolerableInBoundLoss;
  PJ_LOG(4, (kTag, "RtxManager configured to mMaxAllowedDelayInMs: %ld mTolerableInBoundLoss: %f         ",
             mMaxAllowedDelayInMs, static_cast<double>(mTolerableInBoundLoss)));
  setHandlerReady(handlerReady);
}

RtxManager::~RtxManager() = default;

void RtxManager::setHandlerReady(bool ready) {
  const char* state = mRtxEnabled ? "enabled" : "disabled";
  if (ready) {
    PJ_LOG(4, (kTag, "Handler is ready and RtxManager is %s.", state));
    if (mHandler) {
      // The handler may have missed changes, so the delay and repeat count are sent again, ahead
      // of the enablement that puts them to use.
      if (mRtxEnabled) {
        mHandler->OnRtxDelayChange(mCurrentDelay);
        mHandler->OnRtxNumNackRetransmitChange(mNumNackRetransmits);
      }
      mHandler->OnRtxEnablementChange(mRtxEnabled);
    }
  } else {
    PJ_LOG(4, (kTag, "Handler is NOT ready and RtxManager is %s.", state));
  }
  mHandlerReady = ready;
}

void RtxManager::onRtcpStats(unsigned rttMs, std::int32_t lost, std::int32_t received) {
  if (!mHandlerReady) return;
  const std::int64_t now = mClock();
  UpdateRoundTripTime(now, rttMs);
  updateOutboundLoss(now, lost, received);
}

void RtxManager::RtxInBound(std::int32_t lost, std::int32_t received) {
  if (!mHandlerReady) return;
  const std::int64_t now = mClock();
  // A repeated sample brings no news, so no decision is taken on it. A first sample does go on,
  // with the loss rate known so far.
  if (!updateInboundLoss(now, lost, received)) return;
  PJ_LOG(4, (kTag, "RtxInBound: inLossPercent : %f mRtxReqEnabled %d tolerableLossInPercent %f",
             static_cast<double>(mInBoundLossRate) * 100.0, mRtxEnabled ? 1 : 0,
             static_cast<double>(mTolerableInBoundLoss) * 100.0));
  decideEnablement(now);
  updateNackRetransmits();
}

void RtxManager::UpdateRoundTripTime(std::int64_t now, unsigned rttMs) {
  // The floor of 10 ms also keeps the average at 10 or more, so the logarithm below stays
  // positive.
  unsigned rtt = std::max(rttMs, kMinRttMs);
  if (mRtt.count > 0) {
    const float avg = mRtt.average();
    if (static_cast<float>(rtt) > avg) {
      // A single late report may raise the average only by the logarithm of the average.
      const float cap = avg + (10.0f / std::log(2.0f)) * std::log(avg);
      // With an average of 100 ms the cap is 100 + 10 * log2(100), about 166, so a report of 500
      // counts as 166. Falling values are not limited.
      rtt = std::min(rtt, static_cast<unsigned>(cap));
      PJ_LOG(5, (kTag, "saturated RTT %u", rtt));
    }
  }
  ++mRttUpdates;
  mRtt.add(static_cast<float>(rtt));
  mAverageRtt = static_cast<unsigned>(mRtt.average());
  if (mHandler) mHandler->OnRtxRttChange(mAverageRtt);

  // Between the resets at the end of this method mMaxDelay can only rise, so one short round trip
  // does not pull the delay down.
  mMaxDelay = std::max(mMaxDelay, delayFor(mAverageRtt));
  PJ_LOG(5, (kTag, "Setting mMaxDelay to %u", mMaxDelay));
  decideEnablement(now);

  if (mRtxEnabled) {
    // Whole seconds, so "s > 2" means at least 3 s since the last change. If decideEnablement()
    // has just switched on, mLastChangeMs is now and neither branch runs.
    const std::int64_t s = (now - mLastChangeMs) / 1000;
    if (mMaxDelay > mCurrentDelay && s > 2) {
      PJ_LOG(4, (kTag, "Increasing delay from %u ms to %u ms.", mCurrentDelay, mMaxDelay));
      mCurrentDelay = mMaxDelay;
      mLastChangeMs = now;
      // Only the handler's value is held to the allowed maximum; mCurrentDelay keeps the full
      // figure for later comparisons.
      if (mHandler) mHandler->OnRtxDelayChange(static_cast<unsigned>(std::min<long>(mMaxDelay, mMaxAllowedDelayInMs)));
    } else if (mCurrentDelay > mMaxDelay + 20 && s > 60) {
      PJ_LOG(4, (kTag, "Decreasing delay from %u to %u", mCurrentDelay, mMaxDelay + 20));
      mCurrentDelay = mMaxDelay + 20;
      mLastChangeMs = now;
      if (mHandler)
        mHandler->OnRtxDelayChange(static_cast<unsigned>(std::min<long>(mCurrentDelay, mMaxAllowedDelayInMs)));
    }
  }
  // Eight updates refill the whole window, so the new ceiling rests on values added since the last
  // reset: a maximum of 166 gives 240.
  if (mRttUpdates % 8 == 0) {
    mMaxDelay = delayFor(static_cast<unsigned>(mRtt.maximum));
    PJ_LOG(5, (kTag, "updating mMaxDelay to %u", mMaxDelay));
  }
}

// The counts are cumulative, so the rate comes from the difference to the oldest sample still
// inside the window. With 1000 received and 10 lost then, and 1095 and 15 now, it is 5 / (95 + 5)
// = 0.05. If the queue is empty, the sample only becomes the baseline for later ones.
bool RtxManager::lossOver60s(std::deque<LossSample>& q, std::int64_t now, std::int32_t lost, std::int32_t received,
                             const char* resetText, bool* dropped, float* rate) {
  *dropped = false;
  bool rated = false;
  if (!q.empty()) {
    if (received == q.back().received) {
      *dropped = true;
      return false;
    }
    while (!q.empty() && now - q.front().timeMs > kLossWindowMs) q.pop_front();
  }
  if (!q.empty()) {
    // Differences in 64 bits: counters from the far end may be anything.
    const std::int64_t dReceived = std::int64_t(received) - q.front().received;
    const std::int64_t dLost = std::int64_t(lost) - q.front().lost;
    // A falling received count, or a lost count falling by more than 5% of the packets received,
    // means the counters no longer continue the old ones. The history goes and this sample starts
    // a new one; a smaller fall counts as no loss.
    if (dReceived < 0 || static_cast<double>(dLost) < -0.05 * static_cast<double>(dReceived)) {
      PJ_LOG(4, (kTag, resetText, static_cast<int>(dReceived), static_cast<int>(dLost)));
      q.clear();
    } else {
      const std::int64_t sum = dReceived + dLost;
      *rate = dLost >= 0 && sum > 0 ? static_cast<float>(static_cast<double>(dLost) / static_cast<double>(sum)) : 0.0f;
      *rate = std::min(*rate, 0.5f);
      rated = true;
    }
  }
  q.push_back({now, lost, received});
  return rated;
}

void RtxManager::updateOutboundLoss(std::int64_t now, std::int32_t lost, std::int32_t received) {
  bool dropped = false;
  float rate = 0;
  if (lossOver60s(mOutBoundSamples, now, lost, received, "Resetting loss details -- deltaPackets: %d deltaLoss: %d",
                  &dropped, &rate)) {
    mOutBoundLossRate = rate;
    // The stored rate changes with each rated sample, but the handler hears of it at most once in
    // about 8 s.
    if (now - mLastLossReportMs > kLossReportMs) {
      PJ_LOG(4, (kTag, "Updating loss rate to %f", static_cast<double>(rate)));
      if (mHandler) mHandler->OnRtxOutboundLossRateChange(rate);
      mLastLossReportMs = now;
    }
  }
  if (!dropped) updateNackRetransmits();
}

bool RtxManager::updateInboundLoss(std::int64_t now, std::int32_t lost, std::int32_t received) {
  bool dropped = false;
  float rate = 0;
  if (lossOver60s(mInBoundSamples, now, lost, received,
                  "Resetting InBoundloss details -- deltaPackets: %d deltaLoss: %d", &dropped, &rate)) {
    mInBoundLossRate = rate;
    PJ_LOG(5, (kTag, "Inbound loss rate is %f", static_cast<double>(rate)));
  }
  return !dropped;
}

// Switching on needs more than 2 s since the conditions last failed; switching off needs more than
// 120 s since they last held. With the default limits, a loss of exactly 0.001 or a delay of
// exactly 300 ms keeps it on but does not bring it on.
void RtxManager::decideEnablement(std::int64_t now) {
  const long maxDelay = static_cast<long>(mMaxDelay);
  if (mRtxEnabled) {
    // The edges differ on purpose: staying on is easier than coming on.
    if (mInBoundLossRate >= mTolerableInBoundLoss && maxDelay <= mMaxAllowedDelayInMs) {
      mKeepEnabledMs = now;
      return;
    }
    if (now - mKeepEnabledMs > THRESHOLD_TO_DISABLE_RTX_SEC * 1000) {
      PJ_LOG(4, (kTag, "Either InBoundLoss: %f is below threshold OR RTT: %d", static_cast<double>(mInBoundLossRate),
                 static_cast<int>(mAverageRtt)));
      mRtxEnabled = false;
      if (mHandler) {
        mHandler->OnRtxEnablementChange(false);
        mHandler->OnRtxDelayChange(0);
      }
      mCurrentDelay = 0;
    }
    // Restarts the wait for switching on, so after going off the conditions must hold for over 2 s
    // again.
    mEnableFailedMs = now;
    return;
  }
  if (mInBoundLossRate > mTolerableInBoundLoss && maxDelay < mMaxAllowedDelayInMs) {
    if (now - mEnableFailedMs > THRESHOLD_TO_ENABLE_RTX_SEC * 1000) {
      mRtxEnabled = true;
      if (mHandler) {
        mHandler->OnRtxEnablementChange(true);
        // No limit is applied here, as the condition above already holds mMaxDelay under the
        // allowed maximum.
        mHandler->OnRtxDelayChange(mMaxDelay);
      }
      mCurrentDelay = mMaxDelay;
      mLastChangeMs = now;
    }
    mKeepEnabledMs = now;
  } else {
    mEnableFailedMs = now;
  }
}

void RtxManager::updateNackRetransmits() {
  // The worse direction decides: 0.004 out and 0.02 in gives 2 repeats.
  const float x = std::max(mOutBoundLossRate, mInBoundLossRate);
  for (const LossToRetransmits& row : kRetransmitTable) {
    if (row.low <= x && x <= row.high) {
      if (row.count != mNumNackRetransmits) {
        mNumNackRetransmits = row.count;
        if (mHandler) mHandler->OnRtxNumNackRetransmitChange(row.count);
      }
      return;
    }
  }
}

}  // namespace kst_loft
