// Arbitrary bytes into the SDP parser; what parses must print and parse back
// the same, and the negotiator must take it as an offer or answer without harm. A line
// locked down to one codec keeps a format if it had one and holds at most one codec.
#include <pjmedia/sdp_neg.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    pjmedia_sdp_session sdp;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (pjmedia_sdp_parse(text, sdp) != PJ_SUCCESS) return 0;
    std::string printed = pjmedia_sdp_print(sdp);
    pjmedia_sdp_session again;
    if (pjmedia_sdp_parse(printed, again) != PJ_SUCCESS || pjmedia_sdp_print(again) != printed) std::abort();

    // As a remote offer against itself, and as the answer to itself.
    pjmedia_sdp_neg neg;
    if (pjmedia_sdp_neg_create_w_remote_offer(sdp, sdp, neg) == PJ_SUCCESS) {
        pjmedia_sdp_neg_set_local_answer(neg, nullptr);
        pjmedia_sdp_neg_negotiate(neg);
    }
    pjmedia_sdp_neg offerer;
    if (pjmedia_sdp_neg_create_w_local_offer(sdp, offerer) == PJ_SUCCESS &&
        pjmedia_sdp_neg_set_remote_answer(offerer, sdp) == PJ_SUCCESS)
        pjmedia_sdp_neg_negotiate(offerer);

    for (pjmedia_sdp_media m : sdp.media) {
        const bool hadFormat = !m.desc.fmt.empty();
        pjmedia_sdp_media_keep_one_codec(m);
        auto codecs = std::count_if(m.desc.fmt.begin(), m.desc.fmt.end(),
                                    [&](const std::string &f) { return !is_non_codec_format(m, f); });
        if ((hadFormat && m.desc.fmt.empty()) || codecs > 1) std::abort();
    }
    return 0;
}
