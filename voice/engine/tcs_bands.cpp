/*
 * Derives each band's priority and quantiser level from the norms in integer arithmetic alone, so
 * that both ends reach the same allocation without sending it.
 */
#include "voice/engine/tcs_bands.h"

#include <algorithm>

#include "voice/engine/tcs_tables.h"

void tcs_priorities(const int32_t* norms, uint32_t n_coded, int32_t* priority) {
  int32_t s[kTcsBands];
  for (uint32_t i = 0; i < n_coded; ++i) s[i] = 2 * norms[i];
  // Masking spreads downward from each band with a decay and back to the band before it.
  int32_t c = s[0], e = 7;
  for (uint32_t i = 1; i < n_coded; ++i) {
    c -= e;
    if (c < s[i]) {
      c = s[i];
      e = kTcsDecay[std::min<uint32_t>(i - 1, 17)];
    } else {
      s[i] = c;
    }
    s[i - 1] = std::max(s[i - 1], c - kTcsBackSpread[std::min<uint32_t>(i - 1, 17)]);
  }
  // Norms 10 and 0 give s = 20 and 0; the second is masked up to 20 - 7 = 13, so the priorities
  // are 10 and -7.
  for (uint32_t i = 0; i < n_coded; ++i) priority[i] = (4 * norms[i] - s[i]) >> 1;
}

int32_t tcs_base(const int32_t* priority, uint32_t n_coded) {
  int32_t top = -64;
  for (uint32_t i = 0; i < n_coded; ++i) top = std::max(top, priority[i]);
  return top - 20;
}

int32_t tcs_level_for(int32_t priority, int32_t base, int32_t offset) {
  return std::min(std::max(priority + offset - base, 0), 14);
}

// Pass 1 takes bands whose priority + offset - base is 0 to 13, pass 0 those at -1 to 12.
bool tcs_fine_step_applies(int32_t priority, int32_t base, int32_t offset, int32_t r) {
  const int32_t v = priority + offset - base - r + 1;
  return v >= 0 && v <= 13;
}
