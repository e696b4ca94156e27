// Tells a near talker over the far end's echo from echo the linear stage leaves. The NLP's
// coherences judge the microphone, where in double talk the echo is as loud as the talker, and
// its overdrive then cut the talker below the untreated microphone although the linear stage
// had already taken the echo far down. Double talk here needs all of:
// - the far end active (at the echo path's strongest partition) and the microphone active;
// - the microphone not explained by the far end at that partition, nor at any other (a moved
//   echo path that the filter has lost is still explained by the far end at some delay);
// - the linear stage's output within 6 dB of the microphone (it took little: a talker);
// - the linear stage having once taken the echo 15 dB down since the start (before that its
//   output is the echo itself).
// It is taken after kOnsetBlocks such blocks in a row (a moved echo path looks so for a block or
// two, until the coherences find it again) and then holds for kHoldBlocks, over a talker's dips.
#pragma once

#include <vector>

namespace KST::AudioDsp {

class DoubleTalkDetector {
 public:
  // `partitions` far-end spectra are offered per block; bins first .. first + count - 1 are
  // judged.
  void Init(int partitions, int first, int count);
  // far: packed far-end spectra, oldest last, far[m] at partition m; strongest: the partition
  // of the echo path's strongest part; near: the microphone's packed spectrum; error_power:
  // the linear stage's output power per bin; unexplained: 1 - the mean far/near coherence at
  // the strongest partition over the band.
  bool Update(const float* const* far, int strongest, const float* near, const float* error_power, float unexplained);
  // The linear stage starts again: its output is the echo until it has converged anew.
  void Restart();

  static constexpr int kOnsetBlocks = 3;
  static constexpr int kHoldBlocks = 8;

 private:
  static float BandPower(const float* spectrum, int first, int count);

  int partitions_ = 0, first_ = 0, count_ = 0;
  float far_level_ = 0.0f, near_level_ = 0.0f;
  float converged_error_ = 0.0f, converged_near_ = 0.0f;
  bool converged_ = false;
  int hold_ = 0, talk_run_ = 0;
  // Per partition and band bin: smoothed far power and cross spectrum with the microphone.
  std::vector<float> far_power_, cross_re_, cross_im_, near_power_;
};

}  // namespace KST::AudioDsp
