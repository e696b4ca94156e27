// Feeds the selector with packet and loss-report fields as a remote sender could set them
// (sequence numbers, RTP timestamps, absolute send times, sizes), on a clock that mostly moves
// forward. Every record is 16 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bwmgr/src/autoselectbwmgr.h"

namespace {

uint32_t read32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void quiet(void*, int, const char*, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bwmgr;
  SmartPointer<ManualClock> clock(new ManualClock(1000000));
  BwMgrConfig config;
  config.mIncomingEnabled = true;
  config.mOutgoingEnabled = size > 0 && (data[0] & 1);
  config.mMediaTypesForDelay = kMediaVideo;
  config.mMediaTypesForInLoss = kMediaVideo;
  config.mMediaTypesForOutLoss = kMediaVideo;
  config.mStartBitrate = 384;
  config.mMaxBitrate = 4032000;
  config.mIncomingMaxBitrate = 4032000;
  config.mLogFunction = &quiet;
  config.mClock = clock;
  AutoSelectBwMgr selector(config);
  int64_t arrival = 1000000;
  for (size_t offset = 1; offset + 16 <= size; offset += 16) {
    const uint8_t* r = data + offset;
    arrival += static_cast<int8_t>(r[0]);  // mostly forward, sometimes a little back
    clock->setMs(static_cast<uint64_t>(arrival));
    const uint8_t control = r[1];
    if ((control & 0xF0) == 0xF0) {
      LossReport report;
      report.fractionLost = r[2] / 200.0;  // past 1 on purpose
      report.roundTripTimeMs = read16(r + 3);
      report.packetSize = static_cast<int16_t>(read16(r + 5));
      report.numberOfPackets = static_cast<int32_t>(read32(r + 7));
      selector.onLossReport(kMediaVideo, report);
      continue;
    }
    RtpPacketInfo info;
    info.arrivalTimeMs = arrival;
    info.sequenceNumber = read16(r + 2);
    info.timestamp = read32(r + 4);
    info.size = read16(r + 8);
    info.ssrc = (control & 0x08) ? r[15] : 0;
    info.hasAbsoluteSendTime = (control & 0x04) == 0;
    info.absoluteSendTime = read32(r + 10) & 0xFFFFFF;
    const int mediaType = (control & 0x02) ? kMediaAudio : kMediaVideo;
    const int kind = r[14] % 3;
    selector.onRtpPacket(mediaType, info, kind);
    selector.process(mediaType);
  }
  selector.getIncomingBitrate();
  selector.getBitrate();
  return 0;
}
