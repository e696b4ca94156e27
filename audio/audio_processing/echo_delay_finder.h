// Where the echo really lies against the delay the device reports: the far end's and the
// microphone's 10 ms frame levels are correlated over the last seconds, and when the far end's
// echo stands clearly at a lag the canceller's filter does not reach from the reported delay,
// an offset moves the filter onto it. Latency the device does not report (a looped or wireless
// path, a sound server's extra buffering) otherwise leaves the echo outside the filter whole.
// Frames are matched by their counts: the render side plays far frames at a steady pace, so
// far frame j echoes a fixed number of near frames later, until the render side stalls (no far
// frames for a while, and they do not catch up). The echo then lies elsewhere in the counts, and
// only the frames since the stall are matched.
#pragma once

#include <cstdint>
#include <vector>

namespace webrtc {

class EchoDelayFinder {
 public:
  EchoDelayFinder();
  void Reset();
  // One far-end frame (render path) and one microphone frame (capture path, before cancelling).
  void AddFar(const std::int16_t* samples, int count);
  void AddNear(const std::int16_t* samples, int count);
  // What the canceller's linear filter took out of the last microphone frame, in dB (-100 when
  // unknown). A filter that took 10 dB or more within the last half second, with the far and near
  // counts as they stand, reaches the echo and is not moved, whatever the levels suggest.
  void AddRemovedDb(float db);
  // The delay to hand the canceller for `reported_ms`, whose filter spans `tail_ms` from it.
  int DelayMs(int reported_ms, int tail_ms);
  int offset_ms() const { return offset_ms_; }

 private:
  // Best lag (frames) and its normalised correlation over the recent window (the frames since
  // the far and near counts last moved apart); false when that window is too short, the far end
  // has been too steady to tell, or a lag away from the best matches nearly as well.
  bool Estimate(int* lag, float* score) const;
  // Near frames, newest first, whose far/near count difference is the newest one's.
  int FramesAtThisShift() const;

  std::vector<float> far_;   // frame levels in dB, a ring of kHistory
  std::vector<float> near_;  // a ring of kWindow
  std::vector<long> shift_;  // far count minus near count at each near frame, a ring of kWindow
  long far_count_ = 0, near_count_ = 0;
  int frames_since_estimate_ = 0;
  int frames_since_removing_ = 0;
  long removing_shift_ = 0;  // the count difference when the filter last removed the echo
  int candidate_lag_ = -1;
  int offset_ms_ = 0;
};

}  // namespace webrtc
