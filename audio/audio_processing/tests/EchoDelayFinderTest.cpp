// The echo delay finder on frame levels: an echo beyond the filter's reach from the reported
// delay moves the filter onto it; a far end whose level repeats at a steady beat (a talker's
// syllables, music) matches itself one beat away as well as at the echo, and such a tie moves
// nothing; nor does any match move a filter that is removing the echo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include "audio/audio_processing/echo_delay_finder.h"

namespace webrtc {
namespace {

constexpr int kFrame = 160;

// A 10 ms frame of a 500 Hz tone at `db` below full scale.
std::vector<std::int16_t> Tone(double db) {
  std::vector<std::int16_t> frame(kFrame);
  const double amplitude = 32767 * std::pow(10, -db / 20);
  for (int i = 0; i < kFrame; ++i) frame[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * i / 32));
  return frame;
}

struct Case {
  const char* name;
  int beatFrames;  // the far level's period; 0: no period
  int echoFrames;  // the echo's lag behind the far end
  int reportedMs;
  int expectedMs;  // the delay handed to the canceller after 4 s
  float removedDb = -100;  // what the canceller's filter takes out of each frame
};

TEST(EchoDelayFinder, FindsAnEchoOutOfReachAndLeavesATieAlone) {
  for (const Case& c : {
           // A 200 ms echo the device reports as 60 ms: the filter (120 ms from 60) misses it
           // and is moved to 20 ms before it.
           Case{"irregular far end, echo unreported", 0, 20, 60, 180},
           // Syllables every 270 ms: the echo at 390 ms matches as well at 120 ms. The filter
           // already reaches 390 ms from the 380 ms reported and stays; it was once moved off
           // the echo to 100 ms, and the echo went through whole.
           Case{"steady beat, echo in reach", 27, 39, 380, 380},
           // The filter takes 20 dB out: it reaches the echo, whatever the levels say (once
           // a transient match during a delay change moved a working filter 42 ms early).
           Case{"irregular far end, filter removing the echo", 0, 20, 60, 60, 20},
       }) {
    EchoDelayFinder finder;
    std::deque<std::vector<std::int16_t>> path;
    std::uint32_t seed = 1;
    int delay = 0;
    for (int n = 0; n < 400; ++n) {
      double db = 0;
      if (c.beatFrames > 0) {
        const int at = n % c.beatFrames;
        db = at < 10 ? 10 + 2 * at : 50;
      } else {
        seed = seed * 1664525u + 1013904223u;
        db = 10 + (seed >> 24) % 40;
      }
      const std::vector<std::int16_t> far = Tone(db);
      finder.AddFar(far.data(), kFrame);
      path.push_back(far);
      const std::vector<std::int16_t> near =
          static_cast<int>(path.size()) > c.echoFrames ? path.front() : std::vector<std::int16_t>(kFrame, 0);
      if (static_cast<int>(path.size()) > c.echoFrames) path.pop_front();
      finder.AddNear(near.data(), kFrame);
      delay = finder.DelayMs(c.reportedMs, 120);
      finder.AddRemovedDb(c.removedDb);
    }
    EXPECT_EQ(delay, c.expectedMs) << c.name;
  }
}

}  // namespace
}  // namespace webrtc
