/*
 * Chooses whether and how to ask the far end for a key frame. The method bits are narrowed to what
 * the remote SDP offers, then weighed against the time since the last request, which the caller
 * keeps.
 */
#include "keyframe_request.h"

#include <algorithm>

namespace pjsua_impl {

const char *const kKeyframeInfoType = "application/media_control+xml";
const char *const kKeyframeInfoBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><media_control><vc_primitive><to_encoder><picture_fast_update/>"
    "</to_encoder></vc_primitive></media_control>";

namespace {
constexpr std::size_t kMaxLines = 16;
constexpr std::int64_t kMinIntervalMs = 500, kMaxIntervalMs = 3000;
constexpr std::int64_t kInfoIntervalMs = 3000;
}  // namespace

unsigned narrowKeyframeMethod(unsigned method, const pjmedia_sdp_session &remote) {
    unsigned offered = 0;
    for (std::size_t i = 0; i < remote.media.size() && i < kMaxLines; ++i)
        for (const pjmedia_sdp_attr &a : remote.media[i].attr) {
            if (a.name != "rtcp-fb") continue;
            // A value holding both texts counts as FIR only.
            if (a.value.find("fir") != std::string::npos) offered |= kKeyframeByFir;
            else if (a.value.find("pli") != std::string::npos) offered |= kKeyframeByPli;
        }
    const unsigned narrowed = method & offered;
    // The loop gathers only FIR and PLI, so SIP INFO survives just when neither is left.
    return narrowed == 0 && (method & kKeyframeBySipInfo) ? unsigned(kKeyframeBySipInfo) : narrowed;
}

std::int64_t keyframeRequestIntervalMs(std::uint32_t rttMs) {
    // An RTT of 100 gives 300, raised to 500; 400 gives 1200. Widening first prevents overflow.
    return std::clamp<std::int64_t>(std::int64_t(rttMs) * 3, kMinIntervalMs, kMaxIntervalMs);
}

KeyframeRequest keyframeRequestDue(unsigned method, std::optional<std::int64_t> lastMs, std::int64_t nowMs,
                                   std::uint32_t rttMs) {
    // With no earlier request, the first is due at once.
    const std::int64_t since = lastMs ? nowMs - *lastMs : INT64_MAX;
    if (since < keyframeRequestIntervalMs(rttMs)) return KeyframeRequest::None;
    // SIP INFO outranks RTCP: 1000 ms after the last request the answer is None, even with FIR
    // set.
    if (method & kKeyframeBySipInfo) return since >= kInfoIntervalMs ? KeyframeRequest::SipInfo : KeyframeRequest::None;
    if (method & kKeyframeByFir) return KeyframeRequest::Fir;
    if (method & kKeyframeByPli) return KeyframeRequest::Pli;
    return KeyframeRequest::None;
}

}  // namespace pjsua_impl
