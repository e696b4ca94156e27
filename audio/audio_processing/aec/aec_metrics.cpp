// Echo metrics (ERL, ERLE, A_NLP) from four level trackers, and the correlation detector that
// gates the far-end and near-end trackers.
#include <algorithm>
#include <cmath>

#include "audio/audio_processing/aec/aec_core.h"
#include "audio/audio_processing/aec/aec_core_internal.h"

namespace aec::internal {

namespace {

// Measures how much echo the canceller removes and judges whether the echo estimate still explains
// the near end. Four trackers turn blocks into sub-frame levels, long averages and slowly rising
// floors, and each completed far-end average can yield one sample of every echo statistic. The
// correlation detector's state gates this: while it is 1, the far-end and near-end trackers and
// the statistics stand still. In turn, enough loud far-end blocks, counted only with metrics on,
// wake the detector. InitMetrics must run first, since the floors and extremes need their starting
// values.
constexpr int kSubCountLen = 4;  // blocks per sub-frame
constexpr int kCountLen = 50;    // sub-frames per average
constexpr float kOffsetLevel = -100.0f;
constexpr float kArmingLevel = 50000.0f;  // far-end frame level (mean square) of a loud block
constexpr int kArmingBlocks = 200;

void InitLevel(PowerLevel& level) {
  level = PowerLevel{};
  // Starts above real levels, so the first non-zero sub-frame becomes the floor.
  level.minlevel = 1e17f;
}

void InitStats(EchoStats& stats) {
  stats = EchoStats{};
  stats.instant = stats.average = stats.max = stats.himean = kOffsetLevel;
  stats.min = -kOffsetLevel * 10.0f;
}

void UpdateLevel(PowerLevel& level, const float* in) {
  for (int i = 0; i < kPartLen; ++i) level.sfrsum += in[i] * in[i];
  if (++level.sfrcounter < kSubCountLen) return;
  level.framelevel = level.sfrsum / (kSubCountLen * kPartLen);
  level.sfrsum = 0;
  level.sfrcounter = 0;
  // Digital silence is skipped: a floor of 0 could not rise again by multiplication.
  if (level.framelevel > 0) {
    if (level.framelevel < level.minlevel) {
      level.minlevel = level.framelevel;
    } else {
      level.minlevel *= 1.001f;  // lets the floor rise slowly
    }
  }
  level.frsum += level.framelevel;
  if (++level.frcounter >= kCountLen) {
    level.averagelevel = level.frsum / kCountLen;
    level.frsum = 0;
    level.frcounter = 0;
  }
}

void AddSample(EchoStats& stats, float db) {
  stats.instant = db;
  stats.max = std::max(stats.max, db);
  stats.min = std::min(stats.min, db);
  ++stats.counter;
  stats.sum += db;
  stats.average = stats.sum / static_cast<float>(stats.counter);
  // Averages only samples above the running mean at their arrival: after 10 and 20 dB the mean is
  // 15, so himean is 20.
  if (db > stats.average) {
    ++stats.hicounter;
    stats.hisum += db;
    stats.himean = stats.hisum / static_cast<float>(stats.hicounter);
  }
}

// Once per average of the far-end tracker, over segments with far-end activity and echo.
void UpdateMetrics(AecCore& core) {
  constexpr float kActThresholdNoisy = 8.0f;
  constexpr float kActThresholdClean = 40.0f;
  constexpr float kSafety = 0.99995f;
  constexpr float kNoisyPower = 300000.0f;
  if (core.echo_state != 0) ++core.state_counter;
  // Both counters are 0 only on the block that completes an average, once per 4 * 50 = 200 tracked
  // blocks.
  if (core.farlevel.frcounter != 0 || core.farlevel.sfrcounter != 0) return;
  const float act_threshold = core.farlevel.minlevel < kNoisyPower ? kActThresholdClean : kActThresholdNoisy;
  // Needs echo in at least 101 of the 200 blocks.
  if (core.state_counter > kCountLen * kSubCountLen / 2 &&
      core.farlevel.averagelevel > act_threshold * core.farlevel.minlevel) {
    // Subtracting the floor leaves the power above steady noise; a negative remainder is raised to
    // 1e-10 before the logarithm.
    const float echo = core.nearlevel.averagelevel - kSafety * core.nearlevel.minlevel;
    const std::lock_guard<std::mutex> lock(core.stats_lock);
    AddSample(
        core.erl,
        10.0f * std::log10(core.farlevel.averagelevel / (core.nearlevel.averagelevel + 1e-10f) + 1e-10f));
    const float linear_left = core.linoutlevel.averagelevel - kSafety * core.linoutlevel.minlevel;
    AddSample(core.a_nlp,
              10.0f * std::log10(std::max(echo, 1e-10f) / std::max(linear_left, 1e-10f) + 1e-10f));
    const float nlp_left = core.nlpoutlevel.averagelevel - kSafety * core.nlpoutlevel.minlevel;
    AddSample(core.erle, 10.0f * std::log10(std::max(echo, 1e-10f) / std::max(nlp_left, 1e-10f) + 1e-10f));
  }
  core.state_counter = 0;
}

void Smooth(float& s, float x) {
  // Rises fast and falls slowly: from 0, an input of 100 gives 70, then 91.
  s = x > s ? 0.3f * s + 0.7f * x : 0.7f * s + 0.3f * x;
}

}  // namespace

void InitMetrics(AecCore& core) {
  for (PowerLevel* level : {&core.farlevel, &core.nearlevel, &core.linoutlevel, &core.nlpoutlevel})
    InitLevel(*level);
  const std::lock_guard<std::mutex> lock(core.stats_lock);
  for (EchoStats* stats : {&core.erl, &core.erle, &core.a_nlp}) InitStats(*stats);
  core.state_counter = 0;
}

void UpdateCorrelation(AecCore& core, const float* d, const float* y) {
  float near = 0, cross = 0, estimate = 0;
  for (int i = 0; i < kPartLen; ++i) {
    near += d[i] * d[i];
    cross += d[i] * y[i];
    estimate += y[i] * y[i];
  }
  // Keeps the ratio near 0 for a silent near end.
  near = std::max(near, 100.0f);
  Smooth(core.smoothed_cross, std::fabs(cross));
  Smooth(core.smoothed_near, near);
  Smooth(core.smoothed_estimate, estimate);
  const float ratio = core.smoothed_cross / (std::max(core.smoothed_near, core.smoothed_estimate) + 0.0001f);
  core.correlation_ratio = ratio;
  // The ratio is published even while the detector idles; only the decision waits.
  if (core.detector_idle != 0) return;
  const int state = core.correlation_state;
  core.correlation_threshold = state == 1 ? 0.25f : 0.05f;
  // From 0, low ratios give 0.5, 0.75 and 0.875, so the third block passes 0.82 and sets the
  // state. One ratio of 0.25 or more then gives 0.4375, below 0.52, and clears it.
  core.smoothed_decision = ratio < core.correlation_threshold ? 0.5f * core.smoothed_decision + 0.5f
                                                              : 0.5f * core.smoothed_decision;
  core.correlation_state = core.smoothed_decision > (state == 1 ? 0.52f : 0.82f) ? 1 : 0;
}

void UpdateLevelsAndMetrics(AecCore& core, const float* far, const float* near, const float* linout,
                            const float* nlpout) {
  if (!core.metrics_on) return;
  if (core.correlation_state == 0) {
    UpdateLevel(core.farlevel, far);
    UpdateLevel(core.nearlevel, near);
  }
  UpdateLevel(core.linoutlevel, linout);
  UpdateLevel(core.nlpoutlevel, nlpout);
  // Runs after all four trackers, whose averages it compares.
  if (core.correlation_state == 0) UpdateMetrics(core);
  // The level holds between sub-frames, so each block counts by the last completed one; quiet
  // blocks do not reset the count.
  if (core.farlevel.framelevel > kArmingLevel) {
    if (core.arming_counter < kArmingBlocks) {
      ++core.arming_counter;
    } else {
      core.detector_idle = 0;
    }
  }
}

}  // namespace aec::internal
