// TURN ChannelData messages (RFC 5766 section 11.4).
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Channel Number        |            Length             |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                       Application Data (padded to four on streams)
#pragma once

#include <pj/types.h>

#include <cstdint>
#include <span>
#include <vector>

inline constexpr unsigned PJ_TURN_CHANNEL_HEADER_SIZE = 4;
inline constexpr std::uint16_t PJ_TURN_CHANNEL_MIN = 0x4000;
inline constexpr std::uint16_t PJ_TURN_CHANNEL_MAX = 0x7FFF;

struct pj_turn_channel_data {
    std::uint16_t ch_number = 0;
    std::uint16_t length = 0;  // of the application data, without padding
};

// Header and data, padded to four with pad_byte when `padded` (required on streams,
// optional on UDP). PJ_EINVAL for a channel outside 0x4000-0x7FFF or data over 65535 bytes.
pj_status_t pj_turn_channel_data_build(std::uint16_t channel, std::span<const std::uint8_t> data, bool padded,
                                       std::uint8_t pad_byte, std::vector<std::uint8_t> *out);

// Reads the header at the start of pkt. On a datagram the data must fit the packet; on
// a stream *consumed gets the padded length, and PJ_EPENDING says more bytes are needed.
// PJNATH_EINCHANNELDATA when the bytes are not ChannelData.
pj_status_t pj_turn_channel_data_parse(std::span<const std::uint8_t> pkt, bool isDatagram, pj_turn_channel_data *hdr,
                                       std::span<const std::uint8_t> *data, unsigned *consumed);
