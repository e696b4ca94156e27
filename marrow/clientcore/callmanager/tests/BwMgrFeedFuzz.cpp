// The bandwidth glue's packet feed over arbitrary packets: header fields and the extension walk.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "marrow/clientcore/callmanager/BwMgr.h"
#include "platform/fake/FakeClock.h"

namespace {

struct NoStreams : kst_loft::BwStreams {
  bool readStats(std::int32_t, int, kst_loft::BwStreamStats&) override { return false; }
  bool videoRunsBothWays(std::int32_t) override { return false; }
  void applyBitrate(std::int32_t, int, std::uint32_t) override {}
  void setRateControlBandwidth(std::int32_t, unsigned, std::uint32_t, int) override {}
  int sendTmmbr(std::int32_t, std::uint32_t, unsigned) override { return 0; }
  void setPacketHook(void*, PacketHook) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kst::platform::FakeClock clock;
  static kst_loft::BwMgr* mgr = [] {
    auto* m = new kst_loft::BwMgr(std::make_unique<NoStreams>(), clock, [](std::uint32_t) { return true; });
    m->setDelayBased(true);
    m->setup(0);
    return m;
  }();
  if (size < 2) return 0;
  // First byte: the send-time id and the packet class; second: the clock step.
  mgr->absSendTime[1] = data[0] & 0x0F;
  clock.advanceMs(data[1]);
  mgr->feedRtpPacket(1, data + 2, size - 2, data[0] >> 4);
  return 0;
}
