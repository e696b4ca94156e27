// Echo metrics (ERL, ERLE, convergence, echo margin), the echo state machine and the losses.
#include <algorithm>

#include "audio/audio_processing/kst_dsp/dsp_trace.h"
#include "audio/audio_processing/kst_dsp/kst_dsp_control.h"

namespace {

// [level][previous][current]
constexpr float kMicLoss[3][5][5] = {
    {{1, 1, 0, 0.15f, 1}, {0.45f, 1, 0, 0.25f, 1}, {0.15f, 1, 1, 0.1f, 1}, {0.3f, 1, 0, 1, 1}, {0.3f, 1, 0, 0.25f, 1}},
    {{1, 1, 0, 0.15f, 1}, {0.6f, 1, 0, 0.25f, 1}, {0.15f, 1, 1, 0.1f, 1}, {0.4f, 1, 0, 1, 1}, {0.4f, 1, 0, 0.25f, 1}},
    {{1, 1, 0, 0.55f, 1}, {0.6f, 1, 0, 0.55f, 1}, {0.15f, 1, 1, 0.55f, 1}, {0.4f, 1, 0, 1, 1}, {0.4f, 1, 0, 0.25f, 1}},
};
// Entries are factors, not dB: GetSpeakerLoss multiplies them by echo_margin_db, so 0.55 with a
// margin of 20 dB gives 11 dB of loss and 0 gives none.
constexpr float kSpeakerLoss[3][5][5] = {
    {{1, 0, 0.55f, 0.25f, 0}, {0.15f, 1, 0.55f, 0.2f, 0}, {0.4f, 0, 1, 0.35f, 0}, {0.25f, 0, 0.55f, 1, 0}, {0.15f, 0, 0.55f, 0.25f, 1}},
    {{1, 0, 1, 0.25f, 0}, {0.25f, 1, 1, 0.2f, 0}, {0.45f, 0, 1, 0.35f, 0}, {0.35f, 0, 1, 1, 0}, {0.2f, 0, 1, 0.25f, 1}},
    {{1, 0, 1, 0.1f, 0}, {0.25f, 1, 1, 0.1f, 0}, {0.45f, 0, 1, 0.1f, 0}, {0.35f, 0, 1, 1, 0}, {0.25f, 0, 1, 0.5f, 1}},
};
constexpr float kKeyNoiseLoss[4] = {12.0f, 18.0f, 24.0f, 18.0f};
constexpr float kErleTarget[3] = {22.0f, 14.0f, 0.0f};
constexpr float kMarginOffset[3] = {9.0f, 5.0f, 0.0f};

bool InTable(int level, int previous, int current) {
  return level >= 0 && level < 3 && previous >= 0 && previous < 5 && current >= 0 && current < 5;
}

// Rising and falling time indices for a transition into FarEndTalk or DoubleTalk.
bool MetricIndices(int previous, int state, int& u, int& v) {
  if (state == FarEndTalk) {
    switch (previous) {
      case Idle: u = 0, v = 2; return true;
      case NearEndTalk: u = 2, v = 2; return true;
      case DoubleTalk: u = 2, v = 3; return true;
      case Typing: u = 1, v = 3; return true;
      default: return false;
    }
  }
  if (state == DoubleTalk) {
    if (previous == Idle || previous == FarEndTalk || previous == NearEndTalk) {
      u = 3, v = 3;
      return true;
    }
    if (previous == Typing) {
      u = 3, v = 4;
      return true;
    }
  }
  // Pairs without an entry, equal states among them, leave the ERL and ERLE averages frozen for
  // the frame.
  return false;
}

}  // namespace

float MicLossFactor(int level, int previous, int current) {
  return InTable(level, previous, current) ? kMicLoss[level][previous][current] : 0.0f;
}

float SpeakerLossFactor(int level, int previous, int current) {
  return InTable(level, previous, current) ? kSpeakerLoss[level][previous][current] : 0.0f;
}

// Runs after UpdateTalkState, whose state pair decides whether the averages move and how fast.
// Convergence is judged throughout far-end and double talk, from held values when the pair has no
// time indices.
void KstDspControl::UpdateEchoMetrics() {
  metrics_updated = false;
  const int L = std::clamp(esm_level, 0, 2);
  if (talk_state == FarEndTalk || talk_state == DoubleTalk) {
    int u = 0, v = 0;
    if (MetricIndices(previous_talk_state, talk_state, u, v)) {
      metrics_updated = true;
      float x = delayed_far_energy / (near_energy + 1e-6f);
      // Limits what one outlier can do: the new ratio is held to half to double erl_smoothed, then
      // to 0.75 to 1000. With erl_smoothed at 2, a ratio of 50 enters as 4.
      x = std::min(std::max(std::min(std::max(x, 0.5f * erl_smoothed), 2.0f * erl_smoothed), 0.75f), 1000.0f);
      erl_average.Push(x);
      erl_instant = erl_average.sum() / 41.0f;
      float y = near.stats.P / (error.stats.P + 1e-6f);
      y = std::min(std::max(std::min(std::max(y, erle_smoothed / 3.5f), 3.5f * erle_smoothed), 1.0f), 10000.0f);
      erle_average.Push(y);
      erle_instant = erle_average.sum() / 51.0f;
      // Every (limit + 1)th frame the instantaneous value enters the median window.
      auto sample = [](std::int16_t& counter, int limit, MedianWindow<float>& window, float value, float& median) {
        if (counter >= limit) {
          counter = 0;
          window.Push(value);
          median = window.Median();
        } else {
          ++counter;
        }
      };
      // ERL enters its median on every 21st updated frame and ERLE on every fifth; between those
      // the medians hold while the smoothing below keeps moving toward them.
      sample(erl_median_counter, 20, erl_median_window, erl_instant, erl_median);
      sample(erle_median_counter, 4, erle_median_window, erle_instant, erle_median);
      erl_smoothed = std::max(AsymmetricSmooth(erl_median, erl_rising[u], erl_falling[v], erl_smoothed), 1.0f);
      erle_smoothed = std::max(AsymmetricSmooth(erle_median, erle_rising[u], erle_falling[v], erle_smoothed), 1.0f);
      erl_db = PowerToDb(erl_smoothed);
      erle_db = PowerToDb(erle_smoothed);
    }
    // With error noise at -40 dB the noise term stops at -36. A delayed far level of -10 dB then
    // gives -10 - 14 - 5 + 36 = 7 dB at level 1, 26 dB at level 2 and, through the floor, 0 at
    // level 0.
    echo_margin_db = std::max(
        delayed_far_energy_db - kErleTarget[L] - kMarginOffset[L] - std::max(error_noise_db - 2.0f, -36.0f), 0.0f);

    // The thresholds are the floats just below 0.5 and 0.8.
    const float xt = converged ? 0.49999997f : 0.79999995f;
    // Hysteresis: convergence needs a correlation of about 0.8 and 32 dB of ERLE, but once reached
    // it survives down to about 0.5 and 20 dB.
    const float et = converged ? 20.0f : 32.0f;
    if (xcorr > xt && erle_db > et) {
      convergence_counter = std::min(convergence_counter + 1, 1000);
      converged = true;
      // Counting from zero, the 101st good frame sets stable and lifts the counter to 1000, so 996
      // net bad frames must pass before it falls under 5 and stable is dropped.
      if (convergence_counter > 100) {
        stable = true;
        convergence_counter = 1000;
      }
    } else if (xcorr < xt || erle_db < et) {
      convergence_counter = std::max(convergence_counter - 1, 0);
      if (convergence_counter < 5) {
        stable = false;
        convergence_counter = 0;
      }
      if (converged) {
        diverged = true;
        KstDspTrace(webrtc::kTraceWarning, "KstDspControl::UpdateEchoMetrics() AEC has diverged. xcorr = %f erle = %f db",
                    static_cast<double>(xcorr), static_cast<double>(erle_db));
      }
      converged = false;
    }
  }
  if (loss_metrics_dump.is_open()) {
    const float record[11] = {metrics_updated ? 1.0f : 0.0f, static_cast<float>(talk_state),
                              static_cast<float>(previous_talk_state), erl_db, erle_db, xcorr_input, xcorr,
                              talk_error_db, talk_far_db, echo_present_metric, echo_removed_metric};
    loss_metrics_dump.Write(record, 11);
  }
}

void KstDspControl::ResetErleMetrics() {
  erle_smoothed = 1.0f;
  erle_db = 0.0f;
  erle_average.Fill(1.0f);
  erle_median_window.Fill(1.0f);
  erle_median_counter = 0;
}

// Called last in ProcessError, so it sees this frame's convergence and ERLE. It sets esm_active
// for GetMicLoss and GetSpeakerLoss, steps the level and derives local_echo_probable.
void EchoStateMachine::UpdateEsmState(KstDspControl& c) {
  if (c.esm_mode == kEsmAutomatic) {
    const char* reason = nullptr;
    // Together the branches make suppression active while echo is detected and the canceller has
    // not converged; a toggle happens just when a reason is found.
    if (c.esm_active) {
      if (c.converged) {
        reason = "XCORR/ERLE metrics indicate the AEChas converged.";
      } else if (!c.echo_detected) {
        reason = "No echo detected.";
      }
    } else if (c.echo_detected && !c.converged) {
      reason = "Echo detected. AEC not Converged.";
    }
    if (reason != nullptr) {
      c.esm_active = !c.esm_active;
      KstDspTrace(webrtc::kTraceWarning, "EchoStateMachine::UpdateEsmState() %s suppression as %s ",
                  c.esm_active ? "Enabling" : "Disabling", reason);
      KstDspTrace(webrtc::kTraceWarning,
                  "XCORR = %f EchoPresentMetric = %f EchoRemovedMetric = %f EchoDetected = %s EchoDetectMetric = %f "
                  "ERLE = %f ERL = %f ",
                  static_cast<double>(c.xcorr), static_cast<double>(c.echo_present_metric),
                  static_cast<double>(c.echo_removed_metric), c.echo_detector.echo_found() ? "true" : "false",
                  static_cast<double>(c.echo_detect_metric), static_cast<double>(c.erle_db), static_cast<double>(c.erl_db));
    }
    if (c.esm_active) {
      const int L = std::clamp(c.esm_level, 0, 2);
      int next = L;
      // Level 0 steps up below 16 dB, level 1 steps up below 8 and down above 26, level 2 steps
      // down above 12. The gaps prevent flapping: 15 dB moves level 0 to 1, and ERLE must then
      // pass 26 dB to return.
      if (c.erle_db < kErleTarget[L] - 6.0f) {
        next = std::min(L + 1, 2);
      } else if (c.erle_db > kErleTarget[L] + 12.0f) {
        next = std::max(L - 1, 0);
      }
      if (next != L) {
        c.esm_level = next;
        KstDspTrace(webrtc::kTraceWarning, "DspController::ProcessError() Changing ESM aggression level to %d Metrics: %f %f",
                    next, static_cast<double>(c.erle_db), static_cast<double>(c.xcorr));
      }
    }
  } else if (c.esm_mode == kEsmMonitor) {
    c.esm_active = c.buffer_starvation;
  } else if (c.esm_mode == kEsmEnabled) {
    c.esm_active = !c.converged;
  } else {
    c.esm_active = true;
  }

  if (c.converged && c.diverged) {
    c.ResetErleMetrics();
    c.converged = c.diverged = false;
  }
  // This is still the previous frame's decision; the detector is fed further down.
  if (c.canceller_reset_detector.decision) c.ResetErleMetrics();
  // Counts far-end frames in total, not in a row, and saturates at 200; the test for 100 below
  // gates the detectors until enough far-end talk has passed.
  if (c.talk_state == FarEndTalk) c.far_end_talk_frames = std::min(c.far_end_talk_frames + 1, 200);

  float v = c.canceller_erle_db;
  bool f = c.canceller_reset;
  // While gated, the detectors are still fed, with neutral input, so earlier decisions can release
  // instead of freezing.
  if (c.local_mute || c.remote_mute || c.far_end_talk_frames < 100 || c.esm_mode != kEsmMonitor) {
    v = 0.0f;
    f = false;
  }
  // Only a negative canceller ERLE counts: -2.5 dB enters here as 2.5 against a threshold of 1,
  // and also raises the flag on the next line.
  c.canceller_erle_detector.Update(std::max(-v, 0.0f), 1.0f, 3.0f);
  c.negative_erle_detector.UpdateFlag(v < -2.0f);
  c.canceller_reset_detector.UpdateFlag(f);
  c.local_echo_probable =
      c.canceller_erle_detector.decision || c.negative_erle_detector.decision || c.canceller_reset_detector.decision;

  if (c.aec_metrics_dump.is_open()) {
    const float record[5] = {c.canceller_reset_detector.smoothed, c.canceller_reset_detector.decision ? 1.0f : 0.0f,
                             c.canceller_erle_db, c.canceller_erle_detector.smoothed, c.negative_erle_detector.smoothed};
    c.aec_metrics_dump.Write(record, 5);
  }
}

// The two losses are not added: the key noise loss, already in dB, applies only while echo
// suppression is inactive. With suppression active, a factor of 0.15 at a 20 dB margin gives 3 dB.
// A null db is accepted.
int KstDspControl::GetMicLoss(float* db) const {
  float loss = 0.0f;
  if (esm_active) {
    loss = MicLossFactor(std::clamp(esm_level, 0, 2), previous_talk_state, talk_state) * echo_margin_db;
  } else if (talk_state == Typing && key_noise_suppression != 0) {
    loss = kKeyNoiseLoss[std::clamp(key_noise_level, 0, 3)];
  }
  if (db != nullptr) *db = std::max(loss, 0.0f);
  return 0;
}

int KstDspControl::GetSpeakerLoss(float* db) const {
  float loss = 0.0f;
  if (esm_active && !local_mute && !remote_mute) {
    loss = SpeakerLossFactor(std::clamp(esm_level, 0, 2), previous_talk_state, talk_state) * echo_margin_db;
  }
  if (db != nullptr) *db = std::max(loss, 0.0f);
  return 0;
}

// Reports the error channel's floor level, -50 dB as Configure sets it, not the running noise
// estimate Nf_db.
int KstDspControl::GetComfortNoiseLevel(float* db) const {
  if (db != nullptr) *db = error.stats.floor_level_db;
  return 0;
}

void KstDspControl::SetEsmLevel(int level) { esm_level = std::clamp(level, 0, 2); }

void KstDspControl::SetKeyNoiseLevel(int level) { key_noise_level = std::clamp(level, 0, 3); }
