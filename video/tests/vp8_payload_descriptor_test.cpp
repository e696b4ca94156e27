// The VP8 payload descriptor's writer and reader mirror each other; the packetizer balances
// payload sizes and refuses a payload size that cannot hold the descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "video/vp8_payload_descriptor.h"

// Writes descriptors to bytes, checks each byte, then reads them back and compares the fields. A
// packetizer is then drained over a 5000-byte frame, with every packet's descriptor parsed and
// stripped so the joined payloads can be compared with the input. Writer, reader and packetizer
// return a length on success and -1 on failure, which the last test provokes with a tight limit
// and a short buffer.
TEST(Vp8PayloadDescriptor, WriteThenReadGivesTheSameFields) {
  struct Case {
    Vp8PayloadDescriptor d;
    std::vector<uint8_t> wire;
  };
  auto make = [](int pid, bool longId, int tl0, int tid, bool y, int key, bool n, bool s) {
    Vp8PayloadDescriptor d;
    d.pictureId = pid, d.longPictureId = longId, d.tl0PicIdx = tl0, d.temporalIdx = tid;
    d.layerSync = y, d.keyIdx = key, d.nonReference = n, d.startOfPartition = s;
    return d;
  };
  // A field of -1 is left off the wire: the first case is the single byte 0x10. The long id 0x1234
  // becomes 0x92 0x34, its top bit marking the two-byte form, while the short id 0x55 takes one
  // byte.
  const Case cases[] = {
      {make(-1, true, -1, -1, false, -1, false, true), {0x10}},
      {make(0x1234, true, -1, -1, false, -1, false, true), {0x90, 0x80, 0x92, 0x34}},
      {make(0x55, false, -1, -1, false, -1, true, false), {0xA0, 0x80, 0x55}},
      {make(0x7FFF, true, 9, 2, true, -1, false, true), {0x90, 0xE0, 0xFF, 0xFF, 0x09, 0xA0}},
      {make(-1, true, -1, -1, false, 17, false, false), {0x80, 0x10, 0x11}},
  };
  for (const auto& c : cases) {
    uint8_t out[kVp8DescriptorMaxBytes];
    const int n = vp8WriteDescriptor(c.d, out, sizeof out);
    // This has to stop the test on failure, because n then serves as a pointer offset and a size;
    // -1 would give an invalid range.
    ASSERT_EQ(n, int(c.wire.size()));
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.wire);
    Vp8PayloadDescriptor back;
    ASSERT_EQ(vp8ReadDescriptor(out, size_t(n), &back), n);
    EXPECT_EQ(back.pictureId, c.d.pictureId);
    EXPECT_EQ(back.tl0PicIdx, c.d.tl0PicIdx);
    EXPECT_EQ(back.temporalIdx, c.d.temporalIdx);
    EXPECT_EQ(back.layerSync, c.d.layerSync);
    EXPECT_EQ(back.keyIdx, c.d.keyIdx);
    EXPECT_EQ(back.nonReference, c.d.nonReference);
    EXPECT_EQ(back.startOfPartition, c.d.startOfPartition);
    // Every shorter prefix ends inside the descriptor.
    for (int cut = 0; cut < n; ++cut) EXPECT_EQ(vp8ReadDescriptor(out, size_t(cut), &back), -1) << cut;
    EXPECT_EQ(vp8WriteDescriptor(c.d, out, size_t(n - 1)), -1);
  }
}

TEST(Vp8Packetizer, BalancesPayloadsAndMarksTheStart) {
  std::vector<uint8_t> frame(5000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
  Vp8PayloadDescriptor header;
  header.pictureId = 300;
  Vp8Packetizer p(frame.data(), frame.size(), header, 1190);
  std::vector<uint8_t> joined;
  std::vector<size_t> sizes;
  bool last = false;
  uint8_t out[1500];
  while (!last) {
    const int n = p.nextPacket(out, sizeof out, &last);
    // A failed call need not set last, so stopping here also keeps the loop from running forever.
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 1190);
    Vp8PayloadDescriptor d;
    const int h = vp8ReadDescriptor(out, size_t(n), &d);
    ASSERT_EQ(h, 4);
    // sizes is filled at the end of each round, so it is empty for the first packet alone.
    EXPECT_EQ(d.startOfPartition, sizes.empty());
    EXPECT_EQ(d.pictureId, 300);
    joined.insert(joined.end(), out + h, out + n);
    sizes.push_back(size_t(n));
  }
  EXPECT_EQ(joined, frame);
  ASSERT_EQ(sizes.size(), 5u);
  // Nearly equal: each payload repeats the 3 extension bytes the split counts once.
  const auto [smallest, largest] = std::minmax_element(sizes.begin(), sizes.end());
  EXPECT_LE(*largest - *smallest, 10u);
}

TEST(Vp8Packetizer, RefusesAPayloadSizeThatCannotHoldTheDescriptor) {
  std::vector<uint8_t> frame(100, 1);
  Vp8PayloadDescriptor header;
  header.pictureId = 1;
  // The default header with a picture id took 4 bytes in the test above, so a limit of 4 leaves no
  // room for payload.
  Vp8Packetizer p(frame.data(), frame.size(), header, 4);
  uint8_t out[64];
  bool last = false;
  EXPECT_EQ(p.nextPacket(out, sizeof out, &last), -1);
  Vp8Packetizer q(frame.data(), frame.size(), header, 50);
  EXPECT_EQ(q.nextPacket(out, 10, &last), -1);  // the caller's buffer is too small
}
