// A monotonic clock the test moves by hand; readable from any thread.
#pragma once

#include <atomic>

#include "Filum/Util/Time.h"

namespace Filum::Util::Testing {

class FakeClock : public ClockSource {
 public:
  FakeClock() { SetClockSource(this); }
  ~FakeClock() override { SetClockSource(nullptr); }
  int64_t Ticks() override { return us.load(); }
  int64_t Frequency() override { return 1000000; }
  int64_t UtcMs() override { return us.load() / 1000; }
  void AdvanceUs(int64_t delta) { us += delta; }
  void AdvanceMs(int64_t delta) { us += delta * 1000; }
  std::atomic<int64_t> us{1000000};
};

}  // namespace Filum::Util::Testing
