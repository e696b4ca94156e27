// The call's periodic jobs on the SIP thread: each handler posts itself again until cleared.
#include <pjsua.h>

#include "common/ksthelpers.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

// Runs the call's repeating jobs as delayed messages on the SIP thread. setCallTimers drops the
// pending ones and, on start, posts the first round of five jobs; from then on a job lives only as
// long as its handler posts the next round. The RTP table is opened for the current call before
// its first round and closed at every setCallTimers, whether starting or stopping.
constexpr std::uint32_t kOptionsPeriodMs = 10000;
constexpr int kGracefulEventPeriodMs = 250;
constexpr int kCallStatsPeriodMs = 2000;
constexpr int kRtpStatsPeriodMs = 60000;
// Id 71 has no job of its own but goes with the others.
constexpr std::uint32_t kUnnamedTimerMsg = 71;

}  // namespace

// Clearing comes first on a start too; otherwise a second start would leave two chains of each job
// running side by side.
void SipManager::setCallTimers(bool start) {
  talk_base::Thread* t = sipThread();
  if (!t) return;
  for (std::uint32_t id : {std::uint32_t{MSG_SEND_OPTIONS}, std::uint32_t{MSG_LOG_CALL_STATS},
                           std::uint32_t{MSG_UPDATE_SYSTEM_STATS}, kUnnamedTimerMsg, std::uint32_t{MSG_LOG_RTP_STATS},
                           std::uint32_t{MSG_GRACEFUL_EVENT_TICK}}) {
    t->Clear(this, id);
  }
  rtpStatsLog_.close();
  if (!start) return;
  t->PostDelayed(kOptionsPeriodMs, this, MSG_SEND_OPTIONS);
  t->PostDelayed(kCallStatsPeriodMs, this, MSG_LOG_CALL_STATS);
  systemStatsDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSystemStatsPeriodMs);
  t->PostDelayed(kSystemStatsPeriodMs, this, MSG_UPDATE_SYSTEM_STATS);
  // The table is opened for callId_, so the call must have its id before the timers start.
  rtpStatsLog_.open(callId_, KST::getLogFilePrefix());
  t->PostDelayed(kRtpStatsPeriodMs, this, MSG_LOG_RTP_STATS);
  t->PostDelayed(kGracefulEventPeriodMs, this, MSG_GRACEFUL_EVENT_TICK);
}

void SipManager::logRtpStats() {
  rtpStatsLog_.writeTable(
      [this](int media, RtpStreamRow& outgoing, RtpStreamRow& incoming) { return rtpStreamRows(media, outgoing, incoming); });
  if (talk_base::Thread* t = sipThread()) t->PostDelayed(kRtpStatsPeriodMs, this, MSG_LOG_RTP_STATS);
}

// Returns false without touching the rows when there is no call, the index is negative or the
// stack answers PJ_EINVAL. Any other status still fills them.
bool SipManager::rtpStreamRows(int media, RtpStreamRow& outgoing, RtpStreamRow& incoming) {
  if (callId_ == -1 || media < 0) return false;
  pjsua_rtp_streams streams;
  if (pjsua_call_get_rtp_streams(callId_, unsigned(media), &streams) == PJ_EINVAL) return false;
  outgoing = {streams.tx_running, streams.tx_ssrc, streams.local_addr, std::int32_t(streams.rtp_sent),
              std::int32_t(streams.rtcp_sent)};
  incoming = {streams.rx_running, streams.rx_ssrc, streams.remote_addr, std::int32_t(streams.rtp_received),
              std::int32_t(streams.rtcp_received)};
  return true;
}

// Logging and counting see every collected event, and only then is the glitch entry removed for
// the page. If it was the sole entry, the page gets an empty map.
void SipManager::gracefulEventTick() {
  std::map<std::string, bool> events;
  gracefulEvents_.takeCollected(events);
  if (!events.empty()) {
    for (const auto& entry : events) LOG(LS_INFO) << "GracefulEvent(" << entry.first << ")";
    for (const auto& [name, on] : events) {
      // An event that is reported as false, or has no statistic id, is logged but not counted.
      const std::optional<std::uint8_t> id = gracefulEventStatisticId(name);
      if (on && id) setRtcpStatOnce(*id, 1);
    }
    // The page hears of driver glitches elsewhere; the far end still does here.
    events.erase("AudioDriverGlitch");
    postResult(API_MSG_GRACEFUL_EVENTS, new talk_base::TypedMessageData<std::map<std::string, bool>>(events));
  }
  if (talk_base::Thread* t = sipThread()) t->PostDelayed(kGracefulEventPeriodMs, this, MSG_GRACEFUL_EVENT_TICK);
}

void SipManager::sendOptions() {
  // Returning before the repost ends this job once the call is gone, unlike the RTP table and the
  // event tick, which go on until setCallTimers clears them.
  if (callId_ == -1) return;
  logSip(4, "Sending OPTIONS message");
  sendRequest(callId_, "OPTIONS", "application/sdp", nullptr);
  if (talk_base::Thread* t = sipThread()) t->PostDelayed(kOptionsPeriodMs, this, MSG_SEND_OPTIONS);
}

}  // namespace kst_loft
