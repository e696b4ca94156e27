// Screen codec data packets: the input is a session header followed by data packets, each
// preceded by a big-endian 32-bit length; every packet decodes into one output picture.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/kscr_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KscrDecoderParams p;
  p.mColorFormat = 3;
  if (kscrCreateDecoder(&p) != 0) return 0;
  size_t at = 0;
  if (kscrParseSessionHeader(&p, data, size, &at) == 0) {
    std::vector<uint8_t> picture(size_t(p.mFrameStrideBytes) * size_t(p.mFrameHeight));
    while (size - at >= 4) {
      size_t len = size_t(data[at]) << 24 | size_t(data[at + 1]) << 16 | size_t(data[at + 2]) << 8 | data[at + 3];
      at += 4;
      if (len > size - at) len = size - at;
      // An exact-size copy lets the sanitizer see any read past the packet.
      std::vector<uint8_t> packet(data + at, data + at + len);
      kscrDecodeData(&p, packet.data(), packet.size(), picture.data());
      at += len;
    }
  }
  kscrDestroyDecoder(&p);
  return 0;
}
