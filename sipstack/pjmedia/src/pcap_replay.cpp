#include "pjmedia/pcap_replay.h"

#include <pj/log.h>

namespace KS {

int PCapReplay::onNetworkPacket(std::int64_t nowMs, const Deliver& deliver) {
  if (!reader_.isOpen()) return -1;
  if (atStart_) {
    baseMs_ = nowMs;
    atStart_ = false;
  }
  bool restarted = false;
  for (;;) {
    if (!pending_) {
      int status = reader_.readPacket();
      // Once per arrival: a file whose packets are all due at once would otherwise never end.
      if (status == PCapReader::kEndOfFile && !restarted) {
        restarted = true;
        // Start over, on a new base, unless the file went away or turned bad.
        if (reader_.open() != 0) return -1;
        baseMs_ = nowMs;
        status = reader_.readPacket();
      }
      if (status != 0) {
        PJ_LOG(4, ("pcapreader", "Replay pass stopped: %d", status));
        return status;
      }
      pending_ = true;
    }
    if (baseMs_ + reader_.relativeMs() > nowMs) return 0;
    pending_ = false;
    deliver(reader_.payload(), reader_.length());
  }
}

}  // namespace KS
