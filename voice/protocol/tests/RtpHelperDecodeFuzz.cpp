// Input: a run of received packets, each a one-byte length and that many bytes. The
// helper (RTCP on) decodes each as RTP and reads each as RTCP; every result is one of its
// codes and the dispatcher's payloads are whole.
#include <cstddef>
#include <cstdint>

#include "voice/protocol/RtpHelper.h"

namespace {
struct Sink : RtpHelper::PayloadDispatcher {
  size_t bytes = 0;
  void OnAudio(std::unique_ptr<RtpHelper::AudioPayload>& p) override { bytes += p->Size(); }
  void OnDtmf(std::unique_ptr<RtpHelper::DtmfPayload>& p) override { bytes += p->Size(); }
  void OnData(std::unique_ptr<RtpHelper::DataPayload>& p) override { bytes += p->Size(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtpHelper helper(1);
  helper.EnableRtcp();
  helper.SetSamplesPerPacket(320);
  helper.SetPayloadMap({{5, 97}, {7, 101}, {8, 100}, {3, 13}, {9, 14}, {1, 0}});
  Sink sink;
  size_t at = 0;
  while (at < size) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    int32_t result = helper.Decode(data + at, length, sink);
    if (result < 0 || result > RtpHelper::kUnknownError) __builtin_trap();
    result = helper.ProcessRtcp(data + at, length);
    if (result != 0 && result != RtpHelper::kInvalidPacket) __builtin_trap();
    at += length;
  }
  RtpHelper::PacketList out;
  if (helper.BuildReport(out) != 0 || out.size() != 1) __builtin_trap();
  out.back()->Encode();
  return 0;
}
