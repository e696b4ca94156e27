// Feeds outside bytes to the STUN decoder, the integrity check and the ChannelData parser,
// as they arrive on UDP and on streams.
#include <pjnath/channel_data.h>
#include <pjnath/stun_msg.h>

#include <cstddef>
#include <cstdint>
#include <span>

// Runs the same bytes through datagram framing and then stream framing, re-encoding whatever
// decodes; statuses are discarded, so a finding is a crash, hang or sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::span<const std::uint8_t> pkt(data, size);
    static const std::uint8_t key[] = {'s', 'e', 'c', 'r', 'e', 't'};
    for (unsigned options : {unsigned(PJ_STUN_IS_DATAGRAM), 0u}) {
        pj_stun_msg msg;
        unsigned used = 0;
        if (pj_stun_msg_decode(pkt, options, &msg, &used) == PJ_SUCCESS) {
            // A stream buffer may run on past the first message, so the check gets just the bytes
            // the decoder consumed.
            volatile pj_status_t mi = pj_stun_msg_check_integrity(pkt.first(used), msg, key);
            (void)mi;
            std::vector<std::uint8_t> again;
            volatile pj_status_t enc = pj_stun_msg_encode(msg, key, &again);
            (void)enc;
        }
        // Outside the branch, so input the decoder refused gets here too.
        volatile pj_status_t check = pj_stun_msg_check(pkt, options);
        (void)check;
        pj_turn_channel_data hdr;
        std::span<const std::uint8_t> payload;
        unsigned consumed = 0;
        // The second pass has options 0, which selects stream framing here.
        volatile pj_status_t cd = pj_turn_channel_data_parse(pkt, options != 0, &hdr, &payload, &consumed);
        (void)cd;
    }
    return 0;
}
