/*
 * Hands out labels that are not in use: random 64-bit ones tracked in a set, and 16-bit ones
 * tracked in a bitset that is searched from a moving cursor.
 */
#include "Filum/Util/Labeller.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

namespace Filum::Util {

uint64_t RandomULLLabeller::Candidate() {
  uint32_t low = 0;
  uint32_t high = 0;
  if (getrandom(&low, sizeof low, 0) == sizeof low && getrandom(&high, sizeof high, 0) == sizeof high)
    return (static_cast<uint64_t>(high) << 32) | low;
  uint64_t value = 0;
  for (int quarter = 0; quarter < 4; ++quarter) value |= static_cast<uint64_t>(rand() & 0xFFFF) << (16 * quarter);
  return value;
}

uint64_t RandomULLLabeller::GetLabel() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t candidate = Candidate();
    // insert reports false for a label already in used_, which sends the loop on to another
    // candidate.
    if (used_.insert(candidate).second) return candidate;
  }
  printf("RandomULLLabeller::GetLabel() could not generate a random unique value. %u already generated.\n",
         static_cast<unsigned>(used_.size()));
  while (used_.count(counter_) != 0) ++counter_;
  // Recording the counter value keeps later random candidates from repeating it.
  used_.insert(counter_);
  return counter_;
}

bool BitsetLabeller::GetLabel(uint16_t* labelOut) {
  if (labelOut == nullptr) return false;
  uint16_t stop = static_cast<uint16_t>(cursor_ - 1);
  for (;;) {
    uint16_t n = cursor_;
    if (!bits_->test(n)) {
      *labelOut = n;
      bits_->set(n);
      // The cast wraps 65535 to 0.
      cursor_ = static_cast<uint16_t>(n + 1);
      return true;
    }
    cursor_ = static_cast<uint16_t>(n + 1);
    if (cursor_ == stop) return false;
  }
}

}  // namespace Filum::Util
