// Screen codec session headers: every input is parsed twice by one decoder (a second header
// of the same or another geometry), then once more from its second byte on.
#include <cstddef>
#include <cstdint>

#include "video/kscr_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KscrDecoderParams p;
  p.mColorFormat = 3;
  if (kscrCreateDecoder(&p) != 0) return 0;
  size_t consumed = 0;
  for (int i = 0; i < 2; ++i) {
    p.mFrameStrideBytes = 0;
    if (kscrParseSessionHeader(&p, data, size, &consumed) == 0 && (consumed > size || p.mFrameStrideBytes < 4 * p.mFrameWidth))
      __builtin_trap();
  }
  if (size > 1) kscrParseSessionHeader(&p, data + 1, size - 1, &consumed);
  kscrDestroyDecoder(&p);
  return 0;
}
