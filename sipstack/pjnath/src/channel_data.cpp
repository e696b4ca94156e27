/*
 * Builds and parses TURN ChannelData messages: a 16-bit channel number, a 16-bit data length, the
 * data and, on streams, padding to a multiple of four.
 */
#include <pjnath/channel_data.h>
#include <pjnath/errno.h>

#include "wire.h"

#include <algorithm>

using namespace pjnath_wire;

pj_status_t pj_turn_channel_data_build(std::uint16_t channel, std::span<const std::uint8_t> data, bool padded,
                                       std::uint8_t pad_byte, std::vector<std::uint8_t> *out) {
    if (!out || channel < PJ_TURN_CHANNEL_MIN || channel > PJ_TURN_CHANNEL_MAX || data.size() > 0xFFFF)
        return PJ_EINVAL;
    unsigned size = PJ_TURN_CHANNEL_HEADER_SIZE + static_cast<unsigned>(data.size());
    // The padding is not counted in the length field: 5 data bytes make a size of 9 and a padded
    // message of 12 bytes whose length field says 5.
    out->assign(padded ? pad4(size) : size, pad_byte);
    put16(out->data(), channel);
    put16(out->data() + 2, static_cast<std::uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), out->begin() + PJ_TURN_CHANNEL_HEADER_SIZE);
    return PJ_SUCCESS;
}

pj_status_t pj_turn_channel_data_parse(std::span<const std::uint8_t> pkt, bool isDatagram, pj_turn_channel_data *hdr,
                                       std::span<const std::uint8_t> *data, unsigned *consumed) {
    pjnath_register_strerror();
    // A datagram cannot grow, so a short one is an error; a stream answers PJ_EPENDING and is
    // parsed again with more bytes.
    if (pkt.size() < PJ_TURN_CHANNEL_HEADER_SIZE) return isDatagram ? PJNATH_EINCHANNELDATA : PJ_EPENDING;
    std::uint16_t channel = get16(pkt.data());
    if (channel < PJ_TURN_CHANNEL_MIN || channel > PJ_TURN_CHANNEL_MAX) return PJNATH_EINCHANNELDATA;
    unsigned len = get16(pkt.data() + 2);
    unsigned need = PJ_TURN_CHANNEL_HEADER_SIZE + len;
    if (need > pkt.size()) return isDatagram ? PJNATH_EINCHANNELDATA : PJ_EPENDING;
    unsigned used = need;
    if (!isDatagram) {
        used = pad4(need);
        if (used > pkt.size()) return PJ_EPENDING;
    }
    if (hdr) *hdr = {channel, static_cast<std::uint16_t>(len)};
    if (data) *data = pkt.subspan(PJ_TURN_CHANNEL_HEADER_SIZE, len);
    // A stream stops after the padding, where the next message starts.
    if (consumed) *consumed = isDatagram ? static_cast<unsigned>(pkt.size()) : used;
    return PJ_SUCCESS;
}
