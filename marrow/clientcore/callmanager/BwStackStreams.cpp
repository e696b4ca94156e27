// The bandwidth glue's view of the call's streams through the user agent, and the packet hook
// on the process's media endpoint.
#include <pjmedia/endpoint.h>
#include <pjmedia/vid_stream.h>
#include <pjsua.h>

#include "marrow/clientcore/callmanager/BwMgr.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_loft {
namespace {

// Calls go straight to pjsua by call id. The one state kept between them is whether this object
// set the packet hook.
class StackStreams : public BwStreams {
 public:
  bool readStats(std::int32_t callId, int mediaIndex, BwStreamStats& out) override {
    if (callId < 0 || mediaIndex < 0) return false;
    pjmedia_aud_dev_stats stat;
    if (pjsua_call_get_stream_stat(callId, static_cast<unsigned>(mediaIndex), &stat) != PJ_SUCCESS) return false;
    // Cleared only once the read has succeeded: on failure the caller's record stays as it was,
    // and on success the frame counts start at 0 for media without camera counters.
    out = BwStreamStats{};
    out.bytesSent = stat.bytes_sent;
    out.bytesReceived = stat.bytes_received;
    out.packetsSent = stat.packets_sent;
    out.remoteLost = stat.tx_cumulative_lost;
    out.packetsReceived = stat.packets_received;
    out.lostOnReceive = stat.rx_cumulative_lost;
    // A round trip that is not positive becomes 0, because a negative one cast to unsigned would
    // turn into a huge delay.
    out.rttUs = stat.rtt_us > 0 ? static_cast<std::uint32_t>(stat.rtt_us) : 0;
    out.updateSeconds = stat.last_rtcp_rx_sec;
    out.updateMilliseconds = static_cast<std::int32_t>(stat.last_rtcp_rx_msec);
    // The frame counters of the camera stream (the call's first video stream).
    pjmedia_vid_stream* stream = nullptr;
    pjmedia_vid_stream_counters counters;
    // The stream lookup takes no media index, so the counters belong to index 1 alone. If a lookup
    // fails, the read still succeeds with the packet figures and zero frame counts.
    if (mediaIndex == 1 && pjsua_call_get_vid_stream(callId, &stream) == PJ_SUCCESS && stream &&
        pjmedia_vid_stream_get_counters(stream, &counters) == PJ_SUCCESS) {
      out.framesCaptured = counters.frames_captured;
      out.framesToEncoder = counters.frames_taken;
      out.framesSent = counters.frames_encoded;
    }
    return true;
  }
  bool videoRunsBothWays(std::int32_t callId) override {
    // BwMgr holds call id -1 until it has a call, and the guard answers false for it without
    // asking pjsua.
    return callId >= 0 && pjsua_call_vid_stream_is_running(callId, 1, PJMEDIA_DIR_ENCODING_DECODING) == 1;
  }
  void applyBitrate(std::int32_t callId, int mediaIndex, std::uint32_t bitrate) override {
    if (callId >= 0) pjsua_call_vid_apply_bitrate(callId, mediaIndex, bitrate);
  }
  void setRateControlBandwidth(std::int32_t callId, unsigned method, std::uint32_t bandwidth, int mediaIndex) override {
    if (callId >= 0) pjsua_call_vid_set_rc_bandwidth(callId, method, bandwidth, mediaIndex);
  }
  int sendTmmbr(std::int32_t callId, std::uint32_t bitrate, unsigned overhead) override {
    pjsua_call_vid_strm_op_param param;
    // The defaults fill the fields not set below. pjsua takes media index -1 as the call's default
    // video stream.
    pjsua_call_vid_strm_op_param_default(&param);
    param.med_idx = -1;
    param.value1 = bitrate;
    param.value2 = overhead;
    return pjsua_call_set_vid_strm(callId, PJSUA_CALL_VID_STRM_SEND_TMMBR, &param);
  }
  // A glue that never set the hook (a second call manager's) leaves the first one's alone.
  void setPacketHook(void* owner, PacketHook hook) override {
    if (!hook && !registered_) return;
    if (pjmedia_endpt* endpoint = SipManager::currentMediaEndpoint()) {
      pjmedia_endpt_set_rtp_callback(endpoint, owner, hook);
      // Changes only when an endpoint was there to take the hook, so it tells whether a later
      // removal has anything to undo.
      registered_ = hook != nullptr;
    }
  }

 private:
  bool registered_ = false;
};

}  // namespace

std::unique_ptr<BwStreams> makeStackStreams() { return std::make_unique<StackStreams>(); }

}  // namespace kst_loft
