// Feeds a sequence of packets (each prefixed by a 2-byte big-endian length) to the FEC
// receiver, as media (PT 100) and FEC (PT 122) packets of one frame, then drains recovery.
#include <cstddef>
#include <cstdint>

#include "pjmedia/fec5109.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ctx = fec_encoder_create(122, 122, 1, false);
  fec_set_media_pt(ctx.get(), 100);
  size_t off = 0;
  while (off + 2 <= size) {
    size_t len = (size_t(data[off]) << 8) | data[off + 1];
    off += 2;
    if (len > size - off) len = size - off;
    fec_rx_packet(ctx.get(), data + off, len);
    off += len;
    const uint8_t* pkts[48];
    unsigned lens[48], n = 48;
    if (fec_get_recovered(ctx.get(), pkts, lens, &n) == 0) {
      volatile uint8_t sink = 0;
      for (unsigned i = 0; i < n; ++i) sink = sink ^ pkts[i][lens[i] - 1];
    }
  }
  fec_destroy(ctx.get());
  return 0;
}
