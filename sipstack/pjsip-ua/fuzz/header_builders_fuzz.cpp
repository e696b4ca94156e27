// Outside text through the header and SDP attribute builders: whatever the text, the printed
// request parses again with exactly the headers that were built (one built from the text at
// most, none injected by it), and the printed description with its attributes.
#include <pjmedia/sdp.h>
#include <pjsip/sip_parser.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Names the call layer gives headers that carry outside text.
constexpr std::array<std::string_view, 6> kNames = {"X-User-Agent", "X-Cpu-Params", "X-Proxy-Info",
                                                    "X-Proxy-Transport", "X-TURN-NODEID", "Subject"};

constexpr std::string_view kRequest =
    "INVITE sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
    "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>\r\nCall-ID: c1\r\nCSeq: 1 INVITE\r\n"
    "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";

constexpr std::string_view kSdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                                  "m=video 4000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view name = kNames[data[0] % kNames.size()];
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);

    pjsip_msg msg;
    if (pjsip_parse_msg(kRequest, msg) != PJ_SUCCESS) std::abort();
    const std::size_t base = msg.hdrs.size();
    msg.add_hdr(pjsip_generic_string_hdr_create(name, text));
    pjsip_msg again;
    std::string error;
    if (pjsip_parse_msg(pjsip_msg_print(msg), again, &error) != PJ_SUCCESS) std::abort();
    if (again.hdrs.size() != base + (pjsip_text_fits_line(text) ? 1 : 0)) std::abort();
    for (std::size_t i = 0; i < base; ++i)
        if (again.hdrs[i].name != msg.hdrs[i].name) std::abort();

    pjmedia_sdp_session sdp;
    if (pjmedia_sdp_parse(kSdp, sdp) != PJ_SUCCESS) std::abort();
    const std::size_t attrs = sdp.media[0].attr.size();
    sdp.media[0].attr.push_back({"X-relay-server", std::string(text), true});
    pjmedia_sdp_session sdpAgain;
    if (pjmedia_sdp_parse(pjmedia_sdp_print(sdp), sdpAgain) != PJ_SUCCESS) std::abort();
    if (sdpAgain.media.size() != 1 || sdpAgain.bandw.size() != 0 || sdpAgain.media[0].bandw.size() != 0)
        std::abort();
    if (sdpAgain.media[0].attr.size() != attrs + (pjsip_text_fits_line(text) ? 1 : 0)) std::abort();
    return 0;
}
