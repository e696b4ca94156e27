/*
 * Cuts H.264 streams into RTP payloads and joins them again, checking the payload types, the
 * fragment header bits and the round trip. annexB() makes the stream, packetizeAll() calls the
 * packetizer until the position reaches the end, and unpacketizeAll() appends each payload's units
 * to one buffer. Both directions report progress through a position that the caller keeps between
 * calls. Other tests feed hand-written payloads to the depacketiser to fix what it refuses and how
 * it treats a fragment whose start was lost.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pj/errno.h"
#include "pjmedia/h264_packetizer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An Annex B stream of units with the given types and sizes (header byte included).
Bytes annexB(const std::vector<std::pair<uint8_t, size_t>>& units) {
  Bytes out;
  uint8_t fill = 1;
  for (auto [header, size] : units) {
    out.insert(out.end(), {0, 0, 0, 1, header});
    for (size_t i = 1; i < size; ++i) out.push_back(uint8_t(fill++ | 1));  // never a start code
  }
  return out;
}

// Each call takes up where the last one left the position, and one unit may need several calls.
// Payloads are copied at once, so nothing depends on how long the returned pointer stays valid.
std::vector<Bytes> packetizeAll(pjmedia_h264_packetizer& p, const Bytes& bits) {
  std::vector<Bytes> payloads;
  size_t pos = 0;
  while (pos < bits.size()) {
    const uint8_t* payload = nullptr;
    size_t length = 0;
    const pj_status_t st = p.packetize(bits.data(), bits.size(), &pos, &payload, &length);
    if (st == PJ_EINVAL) break;
    EXPECT_EQ(st, PJ_SUCCESS);
    payloads.emplace_back(payload, payload + length);
  }
  return payloads;
}

Bytes unpacketizeAll(const std::vector<Bytes>& payloads, size_t room = 1 << 20) {
  // One object serves all payloads, because a continued fragment is accepted only after its start
  // was seen.
  pjmedia_h264_packetizer p(1200, pjmedia_h264_packetizer_mode::non_interleaved);
  Bytes out(room);
  size_t pos = 0;
  for (const auto& payload : payloads) EXPECT_EQ(p.unpacketize(payload.data(), payload.size(), out.data(), out.size(), &pos), PJ_SUCCESS);
  out.resize(pos);
  return out;
}

struct RoundTripCase {
  const char* name;
  std::vector<std::pair<uint8_t, size_t>> units;
  std::vector<uint8_t> expectedTypes;  // NAL type of each payload
};

TEST(H264Packetizer, NonInterleavedRoundTripsWithinTheMtu) {
  // Type 24 is an aggregate and 28 a fragment. The three units of the first case need 1 + 3 * 2 +
  // 316 = 323 bytes and fit together. A fragment spends 2 bytes on headers and leaves out the
  // unit's own, so 2500 bytes become 2499 in pieces of up to 1198, which makes three, and 1201
  // bytes make two.
  const RoundTripCase cases[] = {
      {"parameter sets and a small slice aggregate", {{0x67, 12}, {0x68, 4}, {0x65, 300}}, {24}},
      {"a large slice is fragmented", {{0x67, 12}, {0x68, 4}, {0x65, 2500}}, {24, 28, 28, 28}},
      {"a unit of exactly the MTU goes whole", {{0x41, 1200}}, {1}},
      {"one byte over the MTU fragments", {{0x41, 1201}}, {28, 28}},
      {"a small unit after a large one goes alone", {{0x41, 1300}, {0x41, 10}}, {28, 28, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pjmedia_h264_packetizer p(1200, pjmedia_h264_packetizer_mode::non_interleaved);
    const Bytes bits = annexB(c.units);
    const auto payloads = packetizeAll(p, bits);
    std::vector<uint8_t> types;
    for (const auto& payload : payloads) {
      EXPECT_LE(payload.size(), 1200u);
      types.push_back(payload[0] & 0x1F);
    }
    EXPECT_EQ(types, c.expectedTypes);
    // The result is equal byte for byte because the input uses the same four-byte start codes that
    // the depacketiser writes.
    EXPECT_EQ(unpacketizeAll(payloads), bits);
  }
}

TEST(H264Packetizer, FragmentsCarryStartEndBitsAndTheUnitsHeader) {
  pjmedia_h264_packetizer p(100, pjmedia_h264_packetizer_mode::non_interleaved);
  const auto payloads = packetizeAll(p, annexB({{0x65, 250}}));
  // 249 bytes follow the unit's header and 98 fit in each fragment: 98, 98 and 53.
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0][0], 0x60 | 28);  // NRI of the unit
  // The second byte holds the start bit 0x80 or the end bit 0x40 above the unit's type, 5; the
  // middle fragment has neither.
  EXPECT_EQ(payloads[0][1], 0x80 | 5);
  EXPECT_EQ(payloads[1][1], 5);
  EXPECT_EQ(payloads[2][1], 0x40 | 5);
}

TEST(H264Packetizer, SingleNalModeSkipsUnitsOverTheMtu) {
  pjmedia_h264_packetizer p(1200, pjmedia_h264_packetizer_mode::single_nal);
  const Bytes bits = annexB({{0x67, 12}, {0x65, 1500}, {0x41, 30}});
  size_t pos = 0;
  const uint8_t* payload;
  size_t length;
  ASSERT_EQ(p.packetize(bits.data(), bits.size(), &pos, &payload, &length), PJ_SUCCESS);
  EXPECT_EQ(length, 12u);  // no aggregation in this mode
  // The oversized unit is reported, yet the position moves past it, so the next call delivers the
  // 30-byte unit instead of failing again.
  EXPECT_EQ(p.packetize(bits.data(), bits.size(), &pos, &payload, &length), PJ_ETOOBIG);
  ASSERT_EQ(p.packetize(bits.data(), bits.size(), &pos, &payload, &length), PJ_SUCCESS);
  EXPECT_EQ(length, 30u);
  EXPECT_EQ(p.packetize(bits.data(), bits.size(), &pos, &payload, &length), PJ_EINVAL);
}

TEST(H264Packetizer, DepacketiserRefusesWhatItCannotReadWithoutWriting) {
  struct Case {
    const char* name;
    Bytes payload;
    size_t room;
    pj_status_t expected;
  };
  // Each unit written costs 4 more bytes for its start code. The single unit needs 9 where there
  // is room for 8, and the aggregate needs 12 where there is room for 10.
  const Case cases[] = {
      {"aggregated unit runs past the payload", {24, 0, 3, 0x67, 1, 2, 0, 9, 0x68}, 100, PJ_EINVAL},
      {"aggregation ends inside a size", {24, 0, 1, 0x67, 0}, 100, PJ_EINVAL},
      {"aggregated unit of size 0", {24, 0, 0}, 100, PJ_EINVAL},
      {"empty aggregation", {24}, 100, PJ_EINVAL},
      {"fragment without data", {28, 0x85}, 100, PJ_EINVAL},
      {"reserved type", {30, 1, 2}, 100, PJ_EINVAL},
      {"type 0", {0, 1, 2}, 100, PJ_EINVAL},
      {"single unit larger than the room", {0x41, 1, 2, 3, 4}, 8, PJ_ETOOSMALL},
      {"aggregation larger than the room", {24, 0, 2, 0x67, 1, 0, 2, 0x68, 1}, 10, PJ_ETOOSMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pjmedia_h264_packetizer p(1200, pjmedia_h264_packetizer_mode::non_interleaved);
    Bytes out(c.room, 0xEE);
    size_t pos = 0;
    EXPECT_EQ(p.unpacketize(c.payload.data(), c.payload.size(), out.data(), out.size(), &pos), c.expected);
    EXPECT_EQ(pos, 0u);
    // The first unit of the last aggregate would have fitted, but even that must not be written: a
    // payload is taken whole or not at all.
    EXPECT_EQ(out, Bytes(c.room, 0xEE));
  }
}

TEST(H264Packetizer, ContinuationWithoutItsStartIsSkippedUntilTheNextStart) {
  pjmedia_h264_packetizer p(1200, pjmedia_h264_packetizer_mode::non_interleaved);
  Bytes out(100);
  size_t pos = 0;
  // 0x7C is the fragment type 28 with the unit's NRI bits 0x60. The depacketiser rebuilds the
  // header 0x65 from those bits and the type 5 in the second byte.
  const Bytes middle = {0x7C, 0x05, 9, 9}, start = {0x7C, 0x85, 1, 2}, end = {0x7C, 0x45, 3};
  // A fragment without its start is no error to the caller; it is dropped and the position stays.
  EXPECT_EQ(p.unpacketize(middle.data(), middle.size(), out.data(), out.size(), &pos), PJ_SUCCESS);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(p.unpacketize(start.data(), start.size(), out.data(), out.size(), &pos), PJ_SUCCESS);
  EXPECT_EQ(p.unpacketize(end.data(), end.size(), out.data(), out.size(), &pos), PJ_SUCCESS);
  out.resize(pos);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x65, 1, 2, 3}));
}

}  // namespace
