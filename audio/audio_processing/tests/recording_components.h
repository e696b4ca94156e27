// Components that log each chain step they run and can fail a chosen one, plugged into the
// module in place of the plain ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/audio_processing_impl.h"

namespace webrtc::test {

// Every component made here holds a reference to one shared StepLog, so the log must outlive the
// module. Each audio hook passes its name plus a step suffix to Note and returns Note's answer to
// the module, which lets a test read back the order the chain ran in and inject an error at one
// point. MakeRecordingModule builds the module around these components, EnableAll switches them
// together, and MakeFrame supplies 10 ms of input.
struct StepLog {
  std::vector<std::string> steps;
  std::vector<int> band_lengths;  // samples_per_split_channel at each step
  std::string fail_at;            // the step that answers fail_result
  int fail_result = -1;
  // Summed over all components that share the log, not kept per component.
  int initializations = 0;
  // Filled by noise suppression: whether the reference held its low band when it ran.
  bool reference_matched_low_band = false;

  // Logs before choosing the result, so a failing step still appears in steps. Both vectors grow
  // together: entry i of band_lengths belongs to entry i of steps. The match is on the full
  // string, such as "ns.process".
  int Note(const std::string& step, AudioBuffer* audio) {
    steps.push_back(step);
    band_lengths.push_back(audio->samples_per_split_channel());
    return step == fail_at ? fail_result : 0;
  }
};

template <class Base>
class Recording : public Base {
 public:
  Recording(StepLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  // The stand-ins leave out the cancellers' exclusions, so one frame can walk every step.
  int Enable(bool enable) override { return ProcessingComponent::Enable(enable); }
  // Base's own Initialize is not run, and fail_at has no effect here.
  int Initialize() override {
    ++log_.initializations;
    return 0;
  }
  int AnalyzeCaptureAudio(AudioBuffer* a) override { return log_.Note(name_ + ".analyze", a); }
  int ProcessCaptureAudio(AudioBuffer* a) override {
    // Compares channel 0 only, and each run overwrites the flag, so it tells of the latest one. It
    // depends on the name "ns" given in MakeRecordingModule.
    if (name_ == "ns")
      log_.reference_matched_low_band =
          std::equal(a->low_pass_split_data(0), a->low_pass_split_data(0) + a->samples_per_split_channel(),
                     a->low_pass_reference(0));
    return log_.Note(name_ + ".process", a);
  }
  int AnalyzeRenderAudio(AudioBuffer* a) override { return log_.Note(name_ + ".analyze_render", a); }
  int ProcessRenderAudio(AudioBuffer* a) override { return log_.Note(name_ + ".process_render", a); }

 protected:
  StepLog& log_;
  std::string name_;
};

class RecordingDspController : public Recording<KstDspController> {
 public:
  using Recording::Recording;
  // The typing flag becomes part of the step name, so fail_at can pick "dsp.error(typing)" apart
  // from "dsp.error".
  int AnalyzeErrorAudio(AudioBuffer* a, bool typing) override {
    return log_.Note(name_ + (typing ? ".error(typing)" : ".error"), a);
  }
};

inline std::unique_ptr<AudioProcessingImpl> MakeRecordingModule(StepLog& log) {
  AudioProcessingImpl::Components c;
  c.echo_cancellation = std::make_unique<Recording<EchoCancellation>>(log, "aec");
  c.echo_control_mobile = std::make_unique<Recording<EchoControlMobile>>(log, "aecm");
  c.gain_control = std::make_unique<Recording<GainControl>>(log, "agc");
  c.high_pass_filter = std::make_unique<Recording<HighPassFilter>>(log, "hpf");
  c.level_estimator = std::make_unique<Recording<LevelEstimator>>(log, "level");
  c.noise_suppression = std::make_unique<Recording<NoiseSuppression>>(log, "ns");
  c.voice_detection = std::make_unique<Recording<VoiceDetection>>(log, "vad");
  c.kst_dsp_controller = std::make_unique<RecordingDspController>(log, "dsp");
  c.kst_nonlinear_processor = std::make_unique<Recording<KstNonlinearProcessor>>(log, "nlp");
  c.kst_echo_noise_control = std::make_unique<Recording<KstEchoNoiseControl>>(log, "enc");
  return std::make_unique<AudioProcessingImpl>(0, std::move(c));
}

inline void EnableAll(AudioProcessingImpl& apm, bool enable = true) {
  // The list's type is spelled out because the accessors return pointers to different classes.
  // Results of Enable are dropped.
  for (ProcessingComponent* c : std::initializer_list<ProcessingComponent*>{
           apm.echo_cancellation(), apm.echo_control_mobile(), apm.gain_control(), apm.high_pass_filter(),
           apm.level_estimator(), apm.noise_suppression(), apm.voice_detection(), apm.kst_dsp_controller(),
           apm.kst_nonlinear_processor(), apm.kst_echo_noise_control()})
    c->Enable(enable);
}

// Samples form a rising ramp across all channels: 32000 Hz with 2 channels gives 320 per channel,
// values 0 to 639 from a zero start.
inline AudioFrame MakeFrame(int rate, int channels, std::int16_t first_sample = 0) {
  AudioFrame frame;
  frame.sample_rate_hz = rate;
  frame.num_channels = channels;
  frame.samples_per_channel = rate / 100;
  for (int i = 0; i < frame.samples_per_channel * channels; ++i)
    frame.data[i] = static_cast<std::int16_t>(first_sample + i);
  return frame;
}

}  // namespace webrtc::test
