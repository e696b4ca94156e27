/*
 * Takes far-end, near-end and error frames, derives levels and speech decisions per channel, and
 * from them the talk state, the delay and the suppression state. AnalyzeFarEnd and AnalyzeNearEnd
 * refresh their channels first; ProcessError then combines them with the error frame and drives
 * the remaining stages. Two rings, guarded by ring_lock, hold far-end energy and activity so that
 * both can be read as late as the echo arrives. Configure recomputes what depends on rate and
 * frame length, while Initialize restarts the adaptive metrics.
 */
#include "audio/audio_processing/kst_dsp/kst_dsp_control.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_processing/kst_dsp/dsp_trace.h"

namespace {

constexpr std::int16_t kHighPass[5] = {3769, -7537, 3769, 7511, -3467};
// One slot per frame: with 10 ms frames this is 500 ms of history, enough for the 300 ms that
// ChooseDelay allows at most.
constexpr std::size_t kRingFrames = 50;
constexpr int kStartFrames = 10;  // 100 ms of starting delay

void SetUp(SmoothedDetector& d, float attack, float release, float threshold, float hysteresis, int rate, int frame) {
  d.attack_time = attack;
  d.release_time = release;
  d.threshold = threshold;
  d.hysteresis_db = hysteresis;
  d.Configure(rate, frame);
}

float OnOff(bool b) { return b ? 1.0f : 0.0f; }

}  // namespace

KstDspControl* KstDspControl::Create() { return new KstDspControl(); }

void KstDspControl::Destroy(KstDspControl* control) { delete control; }

KstDspControl::KstDspControl()
    : far(16000, 160),
      near(16000, 160),
      error(16000, 160),
      far_speech_detector(16000, 160),
      near_speech_detector(16000, 160),
      error_speech_detector(16000, 160),
      canceller_reset_detector(16000, 160),
      canceller_erle_detector(16000, 160),
      negative_erle_detector(16000, 160),
      starvation_detector(16000, 160),
      speaking_muted_detector(16000, 160),
      likelihood_detector(16000, 160),
      typing_detector(16000, 160) {
  for (Channel* c : {&far, &near, &error}) c->high_pass.Init();
  // Set before the first Initialize: its Reset derives the energy floors from them.
  near.stats.floor_level_db = -50.0f;
  error.stats.floor_level_db = -50.0f;
  far_energy_ring = WebRtc_CreateBuffer(kRingFrames, sizeof(float));
  far_activity_ring = WebRtc_CreateBuffer(kRingFrames, sizeof(std::uint8_t));
  erl_median_window.Resize(20);
  erl_average.Resize(40);
  erle_median_window.Resize(10);
  erle_average.Resize(50);
  // Initialize empties the rings and Configure fills them with quiet frames, so in this order the
  // filling survives.
  Initialize();
  Configure();
}

KstDspControl::~KstDspControl() {
  dumps.requested = false;
  DumpControl();
  WebRtc_FreeBuffer(far_energy_ring);
  WebRtc_FreeBuffer(far_activity_ring);
}

void KstDspControl::Configure() {
  const int rate = sample_rate, frame = frame_length;
  for (Channel* c : {&far, &near, &error}) {
    c->high_pass.SetCoefficients(kHighPass[0], kHighPass[1], kHighPass[2], kHighPass[3], kHighPass[4]);
    c->frame.assign(static_cast<std::size_t>(frame), 0);
    c->stats.sample_rate = static_cast<std::int16_t>(rate);
    c->stats.frame_length = static_cast<std::int16_t>(frame);
  }
  far.stats.floor_level_db = -40.0f;
  near.stats.floor_level_db = -50.0f;
  error.stats.floor_level_db = -50.0f;
  for (Channel* c : {&far, &near, &error}) c->stats.Configure();
  echo_detector.SetRange(rate, frame, 300, 50);

  // Coefficients apply per frame, so they hold for one pairing of rate and frame length and must
  // be recomputed when either changes.
  auto coef = [&](float seconds) { return TimeConstantToCoef(seconds, rate, frame); };
  far_energy_rising = coef(0.01f);
  far_energy_falling = coef(0.35f);
  near_energy_rising = coef(0.01f);
  near_energy_falling = coef(0.25f);
  detect_metric_rising = coef(0.1f);
  detect_metric_falling = coef(5.0f);
  constexpr float kErrorRising[3] = {0.015f, 0.03f, 0.03f}, kErrorFalling[3] = {0.02f, 0.04f, 0.03f};
  constexpr float kFarRising[3] = {0.015f, 0.02f, 0.015f}, kFarFalling[3] = {0.02f, 0.045f, 0.1f};
  for (int l = 0; l < 3; ++l) {
    talk_error_rising[l] = coef(kErrorRising[l]);
    talk_error_falling[l] = coef(kErrorFalling[l]);
    talk_far_rising[l] = coef(kFarRising[l]);
    talk_far_falling[l] = coef(kFarFalling[l]);
  }
  // MetricIndices picks from these by index: Idle to FarEndTalk gives u = 0 and v = 2, so ERL
  // rises with 0.25 s and falls with 1 s. Rising and falling share one table; the asymmetry comes
  // from u and v.
  constexpr float kErlTimes[5] = {0.25f, 0.5f, 1.0f, 2.0f, 5.0f}, kErleTimes[5] = {0.15f, 0.3f, 0.6f, 1.2f, 1.5f};
  for (int i = 0; i < 5; ++i) {
    erl_rising[i] = erl_falling[i] = coef(kErlTimes[i]);
    erle_rising[i] = erle_falling[i] = coef(kErleTimes[i]);
  }

  SetUp(far_speech_detector, 0.03f, 0.12f, 0.3f, 1.0f, rate, frame);
  SetUp(near_speech_detector, 0.03f, 0.12f, 0.3f, 1.0f, rate, frame);
  SetUp(error_speech_detector, 0.03f, 0.12f, 0.3f, 1.0f, rate, frame);
  SetUp(likelihood_detector, 0.03f, 0.12f, 0.3f, 1.0f, rate, frame);
  SetUp(typing_detector, 0.03f, 0.1f, 0.3f, 1.0f, rate, frame);
  SetUp(canceller_reset_detector, 0.0f, 5.0f, 0.3f, 1.0f, rate, frame);
  SetUp(canceller_erle_detector, 0.01f, 2.0f, 0.3f, 1.0f, rate, frame);
  SetUp(negative_erle_detector, 0.2f, 5.0f, 0.7f, 0.5f, rate, frame);
  SetUp(starvation_detector, 1.0f, 10.0f, 0.5f, 1.0f, rate, frame);
  SetUp(speaking_muted_detector, 1.25f, 0.75f, 0.5f, 1.0f, rate, frame);

  {
    // The block ends before AlignRings is called because that takes ring_lock itself; a nested
    // write lock would deadlock.
    webrtc::WriteLockScoped lock(ring_lock);
    // Power 0.001, or -30 dB. A ring full of quiet, inactive frames gives AlignRings history to
    // step back into and the first reads a defined value.
    const float quiet = FastPow(10.0f, -3.0f);
    const std::uint8_t inactive = 0;
    for (std::size_t i = 0; i < kRingFrames; ++i) {
      WebRtc_WriteBuffer(far_energy_ring, &quiet, 1);
      WebRtc_WriteBuffer(far_activity_ring, &inactive, 1);
    }
  }
  AlignRings(kStartFrames);

  erl_median_window.Resize(20);
  erl_average.Resize(40);
  erle_median_window.Resize(10);
  erle_average.Resize(50);
  keyboard_vad.Configure(rate, frame);
}

void KstDspControl::Initialize() {
  echo_detector.Reset();
  if (WebRtc_InitBuffer(far_energy_ring) != 0) {
    KstDspTrace(webrtc::kTraceWarning,
                "KstDspControl::Initialize() Unable to initialize spkr ringbuffer. ESM performance will suffer.\n");
  }
  if (WebRtc_InitBuffer(far_activity_ring) != 0) {
    KstDspTrace(webrtc::kTraceWarning,
                "KstDspControl::Initialize() Unable to initialize vad ringbuffer. ESM performance will suffer.\n");
  }
  for (Channel* c : {&far, &near, &error}) {
    c->stats.Reset();
    c->high_pass.Reset();
    c->frame.assign(static_cast<std::size_t>(frame_length), 0);
  }
  delayed_far_energy = 0.25f;
  near_energy = 0.25f;

  erl_smoothed = erl_instant = erl_median = 2.0f;
  erle_smoothed = erle_median = erle_db = erle_instant = 2.0f;
  erl_median_window.Fill(2.0f);
  erl_average.Fill(2.0f);
  erle_median_window.Fill(6.0f);
  erle_average.Fill(6.0f);
  erl_median_counter = erle_median_counter = 0;

  echo_present_metric = 0.6f;
  echo_removed_metric = 0.25f;
  converged = stable = false;
  convergence_counter = 0;
  // Lies under the 0.6 that turns detection on and over the 0.15 that turns it off, so echo starts
  // undetected but a short run of hits is enough.
  echo_detect_metric = 0.5f;
  echo_detected = false;

  keyboard_vad.Reset();
  for (SmoothedDetector* d : {&canceller_reset_detector, &canceller_erle_detector, &negative_erle_detector,
                              &speaking_muted_detector}) {
    d->Reset();
  }
  far_end_talk_frames = 0;
  local_echo_probable = false;
}

// Only reconfigures; SetSampleRate also restarts the metrics through Initialize.
void KstDspControl::SetFormat(int rate, int frame) {
  sample_rate = rate;
  frame_length = std::max(frame, 1);
  Configure();
}

void KstDspControl::SetSampleRate(int rate) {
  sample_rate = rate;
  frame_length = rate == 8000 ? 80 : 160;
  Configure();
  Initialize();
}

// Enabling and disabling merely record a request; the files open and close here, on the next
// AnalyzeNearEnd or ProcessError. dumps_open makes each change happen once.
void KstDspControl::DumpControl() {
  DumpFile* files[] = {&spkr_state_dump,  &mic_state_dump,    &err_state_dump,    &speech_state_dump,  &lrt_state_dump,
                       &delay_state_dump, &loss_metrics_dump, &aec_metrics_dump, &speaking_muted_dump};
  if (dumps.requested && !dumps_open) {
    const char* names[] = {"echo_vad_spkr_state",   "echo_vad_mic_state",   "echo_vad_err_state",
                           "echo_vad_speech_state", "echo_vad_lrt_state",   "echo_vad_delay_state",
                           "echo_vad_loss_metrics", "echo_vad_aec_metrics", "echo_vad_speaking_muted_metrics"};
    for (int i = 0; i < 9; ++i) files[i]->Open(dumps.prefix, names[i], dumps.instance, i == 5 ? ".int" : ".float32");
    dumps_open = true;
  } else if (!dumps.requested && dumps_open) {
    for (DumpFile* f : files) f->Close();
    dumps_open = false;
  }
}

// Moves the read pointer so that `frames` entries remain unread, whatever the backlog was. With 14
// readable and 6 wanted it skips 8; with 6 readable and 10 wanted it goes back 4 and replays old
// entries.
void KstDspControl::AlignRings(int frames) {
  webrtc::WriteLockScoped lock(ring_lock);
  for (RingBuffer* ring : {far_energy_ring, far_activity_ring}) {
    const int readable = static_cast<int>(WebRtc_available_read(ring));
    WebRtc_MoveReadPtr(ring, readable - frames);
  }
}

void KstDspControl::AnalyzeNearEnd(const std::int16_t* samples, int count) {
  DumpControl();
  count = std::min(count, frame_length);
  if (samples == nullptr || count < 1) return;
  std::copy(samples, samples + count, near.frame.begin());
  near.high_pass.Filter(near.frame.data(), count);
  near.stats.Update(near.frame.data(), count);
  // This smoothed energy serves the ERL ratio, while ERLE reads near.stats.P directly.
  near_energy = AsymmetricSmooth(near.stats.P, near_energy_rising, near_energy_falling, near_energy);
  near_energy_db = PowerToDb(near_energy);
  if (delay_estimator) echo_detector.PushNear(near.frame.data(), count);
}

void KstDspControl::AnalyzeFarEnd(const std::int16_t* samples, int count) {
  count = std::min(count, frame_length);
  if (samples == nullptr || count < 1) return;
  std::copy(samples, samples + count, far.frame.begin());
  far.high_pass.Filter(far.frame.data(), count);
  far.stats.Update(far.frame.data(), count);
  float delayed = far.stats.P;
  {
    // Written first and read second, so the backlog stays as AlignRings left it: with 10 waiting,
    // the write makes 11 and the read takes the value from 10 frames ago. Reading moves the
    // pointer too, so it also needs the write lock.
    webrtc::WriteLockScoped lock(ring_lock);
    WebRtc_WriteBuffer(far_energy_ring, &far.stats.P, 1);
    float out = 0.0f;
    if (WebRtc_ReadBuffer(far_energy_ring, nullptr, &out, 1) == 1) delayed = out;
  }
  delayed_far_energy = AsymmetricSmooth(delayed, far_energy_rising, far_energy_falling, delayed_far_energy);
  delayed_far_energy_db = PowerToDb(delayed_far_energy);
  if (delay_estimator) echo_detector.PushFar(far.frame.data(), count);
}

void KstDspControl::SetEchoCorrelation(float value, int /*count*/) {
  xcorr_input = value;
  // Outside far-end talk, as judged by the last ProcessError, xcorr holds its value; within it,
  // xcorr rises faster than it falls.
  if (talk_state == FarEndTalk) xcorr = AsymmetricSmooth(value, 0.9048f, 0.995f, xcorr);
}

void KstDspControl::SetBufferStarvation(bool flag) {
  buffer_starvation = flag;
  starvation_detector.UpdateFlag(flag);
}

void KstDspControl::SpeechDetection(Channel& channel, SmoothedDetector& detector, float& threshold_db, float noise_db) {
  // The higher of two bounds wins: an offset above the noise, or the midpoint between noise and
  // S_db plus offsets. With noise at -60 dB and S_db at -30 dB the midpoint is -45 dB, so loud
  // speech raises the bar.
  const float thr = std::max(noise_db + near_speech_above_noise_db,
                             (noise_db + channel.stats.S_db) / 2.0f + near_speech_above_noise_db + near_speech_mid_offset_db);
  threshold_db = detector.decision ? thr - near_speech_hysteresis_db : thr + near_speech_hysteresis_db;
  detector.Update(channel.stats.P_db, threshold_db, 4.0f);
}

void KstDspControl::ProcessError(const std::int16_t* samples, int stream_delay_ms, int /*delay_offset_ms*/,
                                 int canceller_delay_ms, bool key_pressed, int count) {
  DumpControl();
  count = std::min(count, frame_length);
  if (samples != nullptr && count > 0) {
    std::copy(samples, samples + count, error.frame.begin());
    error.high_pass.Filter(error.frame.data(), count);
    error.stats.Update(error.frame.data(), count);
  } else {
    // Without samples the stages below still run, on levels held from earlier frames, and
    // keyboard_vad.Process returns at once.
    count = 0;
  }

  // Far speech, and its activity as the rings delay it.
  const FrameStats& fs = far.stats;
  const float far_thr = std::max(fs.Nf_db + far_speech_above_noise_db,
                                 (fs.Nf_db + fs.S_db) / 2.0f + far_speech_above_noise_db + far_speech_mid_offset_db);
  far_threshold_db = far_speech_detector.decision ? far_thr - far_speech_hysteresis_db : far_thr + far_speech_hysteresis_db;
  far_speech_detector.Update(fs.P_db, far_threshold_db, 4.0f);
  {
    webrtc::WriteLockScoped lock(ring_lock);
    const std::uint8_t active = far_speech_detector.decision ? 1 : 0;
    WebRtc_WriteBuffer(far_activity_ring, &active, 1);
    std::uint8_t out = 0;
    delayed_far_activity =
        WebRtc_ReadBuffer(far_activity_ring, nullptr, &out, 1) == 1 ? out != 0 : far_speech_detector.decision;
  }

  SpeechDetection(near, near_speech_detector, near_threshold_db, near.stats.Nf_db);
  // Halves the gap while it exceeds 8 dB: near noise at -50 and error noise at -70 give -60, then
  // -55, where the remaining 5 dB are left alone. It comes before error_noise_db is taken, so the
  // error threshold uses the raised value.
  if (near.stats.Nf_db - error.stats.Nf_db > 8.0f) error.stats.Nf_db = (near.stats.Nf_db + error.stats.Nf_db) / 2.0f;
  error_noise_db = error.stats.Nf_db;
  SpeechDetection(error, error_speech_detector, error_threshold_db, error_noise_db);

  likelihood_threshold = likelihood_detector.decision ? 0.2f : 0.3f;
  likelihood_detector.UpdateFlag(speech_likelihood > likelihood_threshold);

  // Keyboard: a press loads the hold counter once; typing is a recent key without speech.
  key_hold_counter = key_pressed && !last_key ? 80 : std::max(key_hold_counter - 1, 0);
  // Stored after the edge test, so a held key only counts down: typing can last 80 frames from the
  // press, 0.8 s at 10 ms each, even with the key still down.
  last_key = key_pressed;
  keyboard_vad.Process(error.frame.data(), count);
  typing_detector.UpdateFlag(!keyboard_vad.decision && key_hold_counter > 0);

  if (!local_mute && !remote_mute) {
    speaking_muted_detector.Reset();
  } else {
    // Speaking while muted needs band energy above its threshold, near-end talk and no recent key.
    // talk_state is still that of the frame before.
    speaking_muted_detector.UpdateFlag(keyboard_vad.F > 0.01f && keyboard_vad.F > keyboard_vad.activity_threshold &&
                                       talk_state == NearEndTalk && key_hold_counter == 0);
  }

  if (dumps_open) {
    const float spkr[7] = {fs.Nf_db, fs.P_db, fs.S_db, far_threshold_db, far_speech_detector.smoothed,
                           far_speech_detector.effective_threshold, OnOff(delayed_far_activity)};
    spkr_state_dump.Write(spkr, 7);
    const float mic[7] = {near.stats.Nf_db, near.stats.P_db, near.stats.S_db, near_threshold_db, near.stats.Nf_db,
                          near_speech_detector.threshold, OnOff(near_speech_detector.decision)};
    mic_state_dump.Write(mic, 7);
    const float err[7] = {error_noise_db, error.stats.P_db, error.stats.S_db, error_threshold_db, error_noise_db,
                          error_speech_detector.threshold, OnOff(error_speech_detector.decision)};
    err_state_dump.Write(err, 7);
    const float lrt[3] = {speech_likelihood, likelihood_threshold, OnOff(likelihood_detector.decision)};
    lrt_state_dump.Write(lrt, 3);
    const float muted[3] = {speaking_muted_detector.smoothed, static_cast<float>(key_hold_counter), keyboard_vad.F};
    speaking_muted_dump.Write(muted, 3);
  }

  // The delay is chosen with the previous frame's talk state and convergence. UpdateTalkState must
  // precede UpdateEchoMetrics, which reads the new state pair, and the state machine comes last
  // because it acts on the resulting convergence and ERLE.
  ChooseDelay(stream_delay_ms, canceller_delay_ms);
  UpdateTalkState();
  const std::int32_t states[2] = {talk_state, previous_talk_state};
  speech_state_dump.Write(states, 2);
  UpdateEchoMetrics();
  EchoStateMachine::UpdateEsmState(*this);
}

void KstDspControl::ChooseDelay(int stream_delay_ms, int canceller_delay_ms) {
  int d = 0;
  if (buffer_starvation) {
    d = 20;
  } else if (converged) {
    d = canceller_delay_ms + stream_delay_ms;
  } else if (stable) {
    d = stream_delay_ms + 20;
  } else if (!delay_estimator) {
    echo_detect_metric = 0.0f;
    d = stream_delay_ms + 20;
  } else {
    // Correlating in far-end talk only keeps near-end speech out of the estimate; in other states
    // the metric and the detection hold.
    if (talk_state == FarEndTalk) {
      echo_detector.ProcesCorrelation();
      const float x = echo_detector.echo_found() ? 1.0f : 0.0f;
      echo_detect_metric = AsymmetricSmooth(x, detect_metric_rising, detect_metric_falling, echo_detect_metric);
      echo_detected = echo_detect_metric > (echo_detected ? 0.15f : 0.6f);
    }
    d = echo_detected ? static_cast<int>(echo_detector.smoothed_delay_ms()) : stream_delay_ms + 20;
  }
  // The clamp lifts the 20 ms of a starved buffer to 60. AlignRings gets whole steps of 10 ms, so
  // 137 ms becomes 13 frames.
  chosen_delay_ms = std::clamp(d, 60, 300);
  const std::int32_t record[4] = {chosen_delay_ms, stream_delay_ms, canceller_delay_ms,
                                  static_cast<std::int32_t>(echo_detector.smoothed_delay_ms())};
  if (dumps_open) delay_state_dump.Write(record, 4);
  AlignRings(chosen_delay_ms / 10);
}

void KstDspControl::UpdateTalkState() {
  const int L = std::clamp(esm_level, 0, 2);
  talk_error_energy = AsymmetricSmooth(error.stats.P, talk_error_rising[L], talk_error_falling[L], talk_error_energy);
  talk_far_energy = AsymmetricSmooth(far.stats.P, talk_far_rising[L], talk_far_falling[L], talk_far_energy);
  talk_error_db = PowerToDb(talk_error_energy);
  talk_far_db = PowerToDb(talk_far_energy);
  constexpr float kFarOffset[3] = {9.0f, 5.0f, 0.0f}, kNearAllowance[3] = {6.0f, 6.0f, 9.0f}, kFarAllowance[3] = {2.0f, 2.0f, 2.0f};
  const bool talking = error_speech_detector.decision && likelihood_detector.decision;
  TalkState next = Idle;
  // Typing outranks speech. After it the delayed far activity decides, not the current one,
  // because the echo arrives later than the far-end frame.
  if (typing_detector.decision) {
    next = Typing;
  } else if (delayed_far_activity) {
    // At level 0 with far talk at -20 dB the bound is -29 dB. Coming from near-end talk it drops
    // to -35, coming from far-end talk it rises to -27, so double talk is easier to reach from the
    // first and harder from the second.
    float x = talk_far_db - kFarOffset[L];
    if (talk_state == NearEndTalk) x -= kNearAllowance[L];
    if (talk_state == FarEndTalk) x += kFarAllowance[L];
    if (talking) {
      if (L == 2) x += SpeakerLossFactor(2, previous_talk_state, talk_state) * echo_margin_db;
      next = talk_error_db > x ? DoubleTalk : FarEndTalk;
    } else {
      next = FarEndTalk;
    }
  } else {
    next = talking ? NearEndTalk : Idle;
  }
  // previous_talk_state changes only together with the state, so it names the last different
  // state, not the last frame's. MetricIndices and the loss tables thus see the same transition
  // for as long as a state lasts.
  if (next != talk_state) {
    previous_talk_state = talk_state;
    talk_state = next;
  }
  if (talk_state == FarEndTalk) {
    // With only the far end talking, near speech is taken as echo: the two metrics track how often
    // it appears and how often it is gone from the error signal.
    echo_present_metric = AsymmetricSmooth(OnOff(near_speech_detector.decision), 0.995f, 0.995f, echo_present_metric);
    echo_removed_metric = AsymmetricSmooth(OnOff(near_speech_detector.decision && !error_speech_detector.decision),
                                           0.995f, 0.995f, echo_removed_metric);
    echo_present = echo_present_metric > (echo_present ? 0.35f : 0.65f);
    echo_removed = echo_removed_metric > (echo_removed ? 0.30f : 0.60f);
  }
}

void KstDspControl::EnableDelayEstimator(bool on) {
  // The detector is reset only on the change from off to on, so repeated calls do not interrupt a
  // running estimate.
  if (on && !delay_estimator) echo_detector.Reset();
  delay_estimator = on;
  KstDspTrace(webrtc::kTraceWarning, "KstDspControl::EnableDelayEstimator(%s)", on ? "true" : "false");
}

void KstDspControl::SetEchoControlMode(int mode) {
  esm_mode = mode;
  // The other modes run without the correlator; unless starved, converged or stable, ChooseDelay
  // then uses the stream delay plus 20 ms.
  EnableDelayEstimator(mode == kEsmAutomatic);
}

void KstDspControl::EnableDebugLogging(const std::string& prefix, unsigned instance) {
  dumps.Enable(prefix, instance);
  keyboard_vad.EnableDumps(prefix, instance);
  echo_detector.EnableDumps(prefix, instance);
}

// The files opened by DumpControl stay open until its next call.
void KstDspControl::DisableDebugLogging() {
  dumps.Disable();
  keyboard_vad.DisableDumps();
  echo_detector.DisableDumps();
}
