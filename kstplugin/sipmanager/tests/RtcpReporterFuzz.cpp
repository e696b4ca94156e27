// Received RTCP of the call's audio, and received RTP, into a stream's RTCP reporter.
#include <cstddef>
#include <cstdint>

#include "kstplugin/sipmanager/ostrel_voe_dev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a stream the reporter builds no report: only the parsing and the counters run.
  static ostrel::RtcpReporter reporter(nullptr);
  reporter.onRxRtcp(data, size);
  reporter.noteReceivedRtp(data, size);
  reporter.noteSentRtp(data, size);
  ostrel::RtcpReporter::ReceivedSide received;
  ostrel::RtcpReporter::SentSide sent;
  reporter.snapshot(received, sent);
  return 0;
}
