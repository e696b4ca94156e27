// Feeds arbitrary bytes to the SIP framing, parser and printer; a parsed message
// must print and parse again.
#include <pjsip/sip_parser.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::size_t frame = 0;
    volatile pj_status_t framed = pjsip_find_msg(text, false, &frame);
    (void)framed;
    pjsip_msg msg;
    std::string error;
    if (pjsip_parse_msg(text, msg, &error) != PJ_SUCCESS) return 0;
    (void)pjsip_msg_check_mandatory(msg, &error);
    std::string printed = pjsip_msg_print(msg);
    pjsip_msg again;
    if (pjsip_parse_msg(printed, again, &error) != PJ_SUCCESS) std::abort();
    if (pjsip_msg_print(again) != printed) std::abort();
    return 0;
}
