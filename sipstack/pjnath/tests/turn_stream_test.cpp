// Packet lengths on stream connections to a relay.
#include <pjnath/turn_sock.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A buffer of `size` bytes whose first four are the header's type byte and length.
std::vector<pj_uint8_t> stream(pj_uint8_t first, unsigned len, std::size_t size) {
    std::vector<pj_uint8_t> b(size, 0);
    // Each header byte is written only if the buffer reaches it, so sizes 0 to 3 give truncated
    // headers. The length is big-endian: 2980 is stored as 0x0b, 0xa4.
    if (size > 0) b[0] = first;
    if (size > 1) b[1] = 0x01;
    if (size > 2) b[2] = static_cast<pj_uint8_t>(len >> 8);
    if (size > 3) b[3] = static_cast<pj_uint8_t>(len);
    return b;
}

}  // namespace

// A result of 0 means wait for more bytes; a length that cannot fit returns the whole buffer size,
// so everything is dropped. STUN counts 20 + length: 2984 gives 3004, over the 3000 limit.
// ChannelData counts 4 + length rounded up to four: 5 gives 9, then 12, so 9 bytes must still
// wait.
TEST(TurnStream, CheckLenFindsWholePacketsAndDropsJunk) {
    struct Case {
        const char *name;
        pj_uint8_t first;
        unsigned len;
        std::size_t size, expected;
    } cases[] = {
        {"STUN, 2980 attribute bytes, all here", 0x01, 2980, 3000, 3000},
        {"STUN, 2980, one short", 0x01, 2980, 2999, 0},
        {"STUN, 2984 past the buffer: junk", 0x01, 2984, 100, 100},
        {"STUN header, 0 attributes", 0x01, 0, 20, 20},
        {"STUN, two packets: the first", 0x01, 4, 48, 24},
        {"ChannelData 2996, all here", 0x40, 2996, 3000, 3000},
        {"ChannelData 2997: junk", 0x40, 2997, 64, 64},
        {"ChannelData 5, padding here", 0x40, 5, 12, 12},
        {"ChannelData 5, padding late", 0x40, 5, 9, 0},
        {"ChannelData 5 not yet whole", 0x40, 5, 8, 0},
        {"ChannelData with a 4-byte multiple", 0x40, 8, 12, 12},
        {"three bytes", 0x40, 0, 3, 0},
        {"one byte", 0x01, 0, 1, 0},
        {"nothing", 0x01, 0, 0, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        auto b = stream(tc.first, tc.len, tc.size);
        EXPECT_EQ(turn_sock_check_len(nullptr, b.data(), b.size()), tc.expected);
    }
}
