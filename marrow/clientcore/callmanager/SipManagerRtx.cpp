// The retransmission manager's slots: what it decides reaches the call's video stream, and
// a path that turns worse gets temporal layers and forward error correction.
#include <pjsua.h>

#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

constexpr const char* kSender = "SipManager";
constexpr int kCameraMedia = 1;
constexpr unsigned kTemporalLayersOnLoss = 3;

// Slots with a figure pass the address of a local variable as value; switching RTX on or off needs
// none and passes null.
pj_status_t videoStreamOp(std::int32_t call, int op, void* value) {
  pjsua_call_vid_strm_op_param param;
  pjsua_call_vid_strm_op_param_default(&param);
  param.med_idx = kCameraMedia;
  param.value_ptr = value;
  return pjsua_call_set_vid_strm(call, op, &param);
}

void logFailure(const char* slot, pj_status_t status) {
  if (status != PJ_SUCCESS) PJ_LOG(2, (kSender, "%s: pjsua_call_set_vid_strm() returned %d", slot, status));
}

}  // namespace

void SipManager::buildRtxManager(bool videoRunning) {
  // A manager that already exists is kept, so a repeated call neither loses its figures nor sends
  // the enable operation again.
  if (!videoRunning || !hasMeetingFeature("rtx_video2") || rtxManager_) return;
  RtxSettings settings;
  // A value the configuration leaves unset (negative) keeps the manager's own.
  if (configHandler_ && configHandler_->maxAllowedRTXDelay >= 0) settings.maxAllowedDelayInMs = configHandler_->maxAllowedRTXDelay;
  // Zero counts as set: 0.0 replaces the manager's own tolerance, while -1.0 leaves it alone.
  if (configHandler_ && configHandler_->minLossToEnableRtx >= 0.0f)
    settings.tolerableInBoundLoss = configHandler_->minLossToEnableRtx;
  rtxManager_ = std::make_unique<RtxManager>(this, videoRunning, settings);
  setRtxFigures(rtxManager_.get());
  // RTX both ways with NACK requests; the stream may not exist yet, its creation applies it.
  const pj_status_t st = videoStreamOp(callId_, PJSUA_CALL_VID_STRM_ENABLE_RTX, nullptr);
  if (st != PJ_SUCCESS) PJ_LOG(5, (kSender, "RTX mode 3 waits for the video stream (%d)", st));
  // Set whether or not the operation succeeded, so a call whose video stream is still to come
  // already counts as having RTX active.
  rtxActive_ = true;
}

void SipManager::onRtxRtcpStats(const RtxRtcpStats& stats) {
  // The feature is asked again for each report, so once it is off the manager gets no more figures
  // even though it still exists.
  if (!rtxManager_ || !hasMeetingFeature("rtx_video2")) return;
  rtxManager_->onRtcpStats(stats.rttMs, stats.lost, stats.received);
}

void SipManager::onRtxInboundLoss(const RtxInboundLoss& loss) {
  if (!rtxManager_ || !hasMeetingFeature("rtx_video2")) return;
  rtxManager_->RtxInBound(loss.lost, loss.received);
}

void SipManager::OnRtxEnablementChange(bool on) {
  const pj_status_t st =
      videoStreamOp(callId_, on ? PJSUA_CALL_VID_STRM_ENABLE_RTX : PJSUA_CALL_VID_STRM_DISABLE_RTX, nullptr);
  PJ_LOG(4, (kSender, "OnRtxEnablementChange %d", on ? 1 : 0));
  logFailure("kst_loft::SipManager::OnRtxEnablementChange", st);
}

void SipManager::OnRtxDelayChange(unsigned ms) {
  unsigned delay = ms;
  const pj_status_t st = videoStreamOp(callId_, PJSUA_CALL_VID_STRM_SET_RTX_DELAY, &delay);
  PJ_LOG(4, (kSender, "OnRtxDelayChange %u ms", ms));
  logFailure("kst_loft::SipManager::OnRtxDelayChange", st);
  // The audio waits as long as the video, so that both stay in step.
  const std::map<std::string, std::int32_t> setting{{"extra_delay", static_cast<std::int32_t>(ms)}};
  if (const pj_status_t snd = pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_CONFIG_MAP, &setting, false); snd != PJ_SUCCESS)
    PJ_LOG(2, (kSender, "%s: pjsua_snd_set_setting() returned %d", "kst_loft::SipManager::OnRtxDelayChange", snd));
}

void SipManager::OnRtxOutboundLossRateChange(float loss) {
  float value = loss;
  logFailure("kst_loft::SipManager::OnRtxOutboundLossRateChange",
             videoStreamOp(callId_, PJSUA_CALL_VID_STRM_SET_OUTBOUND_LOSS_RATE, &value));
  if (rtxFigures_) switchTemporalLayersAndFec(rtxFigures_->lastRtt(), loss);
}

// The stream has no setting for the RTT here; the figure matters only for the choice of temporal
// layers and FEC.
void SipManager::OnRtxRttChange(unsigned ms) {
  if (rtxFigures_) switchTemporalLayersAndFec(ms, rtxFigures_->lastOutboundLoss());
}

void SipManager::OnRtxNumNackRetransmitChange(unsigned count) {
  PJ_LOG(4, (kSender, "OnRtxNumNackRetransmitChange %u", count));
  unsigned value = count;
  logFailure("kst_loft::SipManager::OnRtxNumNackRetransmitChange",
             videoStreamOp(callId_, PJSUA_CALL_VID_STRM_SET_NACK_RETRANSMITS, &value));
}

void SipManager::OnRtxNackIntervalChange(unsigned ms) {
  PJ_LOG(4, (kSender, "Nothing is done for OnRtxNackIntervalChange %u", ms));
}

// Both figures must lie strictly above their limits to switch on, and one of them falling back is
// enough to switch off. With limits of 200 ms and 0.05, an RTT of 250 and a loss of 0.06 switch
// on; a later loss of 0.05 switches off, because 0.05 is not above 0.05.
void SipManager::switchTemporalLayersAndFec(unsigned rtt, float loss) {
  // The defaults (the largest RTT, a loss below zero) never switch on.
  const unsigned rttThreshold = configHandler_ ? static_cast<unsigned>(configHandler_->maxLowRTT) : 0xFFFFFFFFu;
  const float maxLoss = configHandler_ ? configHandler_->maxLoss : -1.0f;
  if (rtt > rttThreshold && loss > maxLoss) {
    // temporalFecOn_ remembers what was last applied, so layers and FEC are set only when the
    // state changes and not on every new figure.
    if (temporalFecOn_) return;
    pjsua_call_vid_apply_temporal_layers(callId_, kCameraMedia, kTemporalLayersOnLoss);
    pjsua_call_vid_enable_fec(callId_, kCameraMedia, true);
    temporalFecOn_ = true;
    PJ_LOG(4, (kSender, "Temporal layer and fec being enabled because RTT or loss increased. RTT: %u loss %f", rtt,
               static_cast<double>(loss)));
  } else if (temporalFecOn_) {
    pjsua_call_vid_apply_temporal_layers(callId_, kCameraMedia, 0);
    pjsua_call_vid_enable_fec(callId_, kCameraMedia, false);
    temporalFecOn_ = false;
    PJ_LOG(4, (kSender, "Temporal layer and fec being disabled because RTT or loss decreased. RTT: %u loss %f", rtt,
               static_cast<double>(loss)));
  }
}

}  // namespace kst_loft
