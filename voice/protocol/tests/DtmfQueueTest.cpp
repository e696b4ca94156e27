// Out-of-band DTMF: packets per digit and one packet per tick in digit order.
#include <gtest/gtest.h>

#include "voice/protocol/DtmfQueue.h"

namespace {

TEST(DtmfQueue, PacketsPerDigitAndCodes) {
  RtpHelper rtp(3);
  OVCL::DtmfQueue queue(&rtp);
  struct Case {
    uint32_t durationMs;
    // The expected counts fit one packet per started 20 ms plus two: 110 ms gives 6 + 2 = 8, and 0
    // ms still gives 2.
    uint32_t requests;
  } cases[] = {{100, 7}, {110, 8}, {0, 2}, {20, 3}};
  for (const Case& c : cases) {
    EXPECT_TRUE(queue.QueueDigit('5', c.durationMs));
    EXPECT_EQ(queue.Count(), c.requests) << c.durationMs;
    // Draining the queue makes the next Count() that of one digit alone.
    while (queue.NextPacket()) {
    }
  }
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.NextPacket(), nullptr);  // empty: null without waiting

  const char digits[] = "0123456789*#ABCDa";
  // One code per character before the terminating zero; lower-case a has no event and gives 255.
  const uint8_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255};
  for (size_t i = 0; i < sizeof codes; ++i) EXPECT_EQ(OVCL::DtmfQueue::EventCode(digits[i]), codes[i]) << digits[i];
}

TEST(DtmfQueue, DigitsLeaveInOrderOnePacketPerTick) {
  RtpHelper rtp(3);
  rtp.SetSamplesPerPacket(320);
  OVCL::DtmfQueue queue(&rtp);
  for (char digit : std::string("123")) queue.QueueDigit(digit, 100);

  std::vector<uint8_t> codes;
  std::vector<bool> markers;
  while (auto packet = queue.NextPacket()) {  // one call is one 20 ms tick
    codes.push_back(RtpHelper::DtmfEvent::Read(packet->payload.data()).code);
    markers.push_back(packet->marker);
  }
  ASSERT_EQ(codes.size(), 21u);
  for (size_t i = 0; i < codes.size(); ++i) {
    // A 100 ms digit makes 7 packets, so packets 0 to 6 carry 1 and 7 to 13 carry 2, with the
    // marker on the first of each group.
    EXPECT_EQ(codes[i], i / 7 + 1) << i;
    EXPECT_EQ(markers[i], i % 7 == 0) << i;
  }
}

TEST(DtmfQueue, RefusedPacketIsDropped) {
  RtpHelper rtp(3);
  ASSERT_EQ(rtp.SetPayloadMap({{RtpHelper::kOvc2Id, 96}}), 0);  // no DTMF payload type
  OVCL::DtmfQueue queue(&rtp);
  queue.QueueDigit('1', 0);
  // Two packets were queued; the refused one is used up and the other remains. A null result
  // therefore does not by itself mean that the queue is empty.
  EXPECT_EQ(queue.NextPacket(), nullptr);
  EXPECT_EQ(queue.Count(), 1u);
}

}  // namespace
