/*
 * Wraps webrtc::AudioProcessing in plain C functions over opaque handles. A create function checks
 * its arguments, builds and configures a module under a unique_ptr, and releases it to the caller
 * only when each step succeeded; the matching free function deletes it. The Aec, Vad, Agc and Ns
 * handles convert 16-bit samples to float and back, while Apm03Component and Apm03Chain hand
 * 16-bit samples over in an AudioFrame. Frames last 10 ms, so they hold sample_rate / 100 samples.
 * Each handle owns a scratch buffer that processing overwrites, so calls on one handle must not
 * overlap.
 */
#include "audio/apm03/apm03.h"

#include <cstring>
#include <memory>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

// Default visibility lets dlsym find the marked functions even when the library is built with its
// other symbols hidden.
#define APM03_EXPORT __attribute__((visibility("default")))

// The highest rate the create functions accept, 32000 Hz, needs 320 floats per frame, so 480
// leaves room. A higher rate would have to fit too: 48000 Hz would fill the buffers exactly.
struct Apm03Aec {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  int sample_rate = 16000;
  float far[480];
  float near[480];
};

namespace {

// 0.3's float interface takes samples scaled to -1 .. 1.
void ToFloat(const int16_t* in, float* out, int count) {
  // Dividing by 32768 maps -32768 to exactly -1 and 16384 to 0.5, while 32767 lands just below 1.
  for (int i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) / 32768.0f;
}

// Clamps before the cast, because converting a float outside the int16_t range is undefined
// behaviour: 1.0 scales to 32768 and becomes 32767. Other values round to nearest, by adding a
// half with the sign of the value before the cast truncates, so 100.6 gives 101 and -100.6 gives
// -101.
int16_t ToInt16(float v) {
  const float scaled = v * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled + (scaled >= 0 ? 0.5f : -0.5f));
}

}  // namespace

// An early return lets the unique_ptr destroy the half-built module, so a refused setup leaks
// nothing.
extern "C" APM03_EXPORT Apm03Aec* apm03_aec_create(int sample_rate, int extended_filter) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  webrtc::Config config;
  // The config takes ownership of the option object, which is why the bare new has no delete here.
  // The filter choice is made when the module is created, so it has to be in the config before
  // Create.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(extended_filter != 0));
  auto aec = std::make_unique<Apm03Aec>();
  aec->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!aec->apm) return nullptr;
  aec->sample_rate = sample_rate;
  webrtc::EchoCancellation* ec = aec->apm->echo_cancellation();
  // The chain stops at the first refusal. With drift compensation on, the module would also expect
  // a drift value for each frame, which apm03_aec_process does not supply.
  if (aec->apm->high_pass_filter()->Enable(false) != 0 || ec->enable_drift_compensation(false) != 0 ||
      ec->Enable(true) != 0) {
    return nullptr;
  }
  return aec.release();
}

extern "C" APM03_EXPORT int apm03_aec_process(Apm03Aec* aec, const int16_t* far, const int16_t* near,
                                              int16_t* out, int delay_ms) {
  if (aec == nullptr || far == nullptr || near == nullptr || out == nullptr) return -1;
  const int count = aec->sample_rate / 100;
  const webrtc::StreamConfig mono(aec->sample_rate, 1);
  ToFloat(far, aec->far, count);
  float* far_channel = aec->far;
  // Input and output are the same buffer, so the far end is overwritten in place; nothing reads it
  // afterwards.
  int result = aec->apm->ProcessReverseStream(&far_channel, mono, mono, &far_channel);
  // A far-end error returns before the near end is touched, leaving out unwritten.
  if (result != 0) return result;
  ToFloat(near, aec->near, count);
  float* near_channel = aec->near;
  // The echo canceller wants the delay set again before each near-end frame, so this cannot move
  // to the create function.
  aec->apm->set_stream_delay_ms(delay_ms);
  result = aec->apm->ProcessStream(&near_channel, mono, mono, &near_channel);
  // Copies before the result is looked at, so out is written on a near-end error too; the caller
  // has to check the return value before using it.
  for (int i = 0; i < count; ++i) out[i] = ToInt16(aec->near[i]);
  return result;
}

// Reuses Apm03Aec so that the same process and free functions accept the handle. It enables no
// component and switches the high-pass filter off explicitly.
extern "C" APM03_EXPORT Apm03Aec* apm03_plain_create(int sample_rate) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  auto plain = std::make_unique<Apm03Aec>();
  plain->apm.reset(webrtc::AudioProcessing::Create());
  if (!plain->apm || plain->apm->high_pass_filter()->Enable(false) != 0) return nullptr;
  plain->sample_rate = sample_rate;
  return plain.release();
}

// Null does nothing, as delete ignores it; otherwise the unique_ptr member takes the module down
// with the handle. The other free functions work the same way.
extern "C" APM03_EXPORT void apm03_aec_free(Apm03Aec* aec) {
  delete aec;
}

struct Apm03Vad {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  int sample_rate = 16000;
  float frame[480];
};

extern "C" APM03_EXPORT Apm03Vad* apm03_vad_create(int sample_rate, int likelihood) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  if (likelihood < 0 || likelihood > 3) return nullptr;
  auto vad = std::make_unique<Apm03Vad>();
  vad->apm.reset(webrtc::AudioProcessing::Create());
  if (!vad->apm) return nullptr;
  vad->sample_rate = sample_rate;
  webrtc::VoiceDetection* detection = vad->apm->voice_detection();
  // A table instead of a cast keeps the C numbering independent of the library's enum values. The
  // range check above keeps the index within its four entries.
  const webrtc::VoiceDetection::Likelihood levels[4] = {
      webrtc::VoiceDetection::kVeryLowLikelihood, webrtc::VoiceDetection::kLowLikelihood,
      webrtc::VoiceDetection::kModerateLikelihood, webrtc::VoiceDetection::kHighLikelihood};
  if (vad->apm->high_pass_filter()->Enable(false) != 0 ||
      detection->set_likelihood(levels[likelihood]) != 0 || detection->Enable(true) != 0) {
    return nullptr;
  }
  return vad.release();
}

// The processed samples stay in the handle's own buffer, so the caller's frame is only read.
extern "C" APM03_EXPORT int apm03_vad_process(Apm03Vad* vad, const int16_t* frame) {
  if (vad == nullptr || frame == nullptr) return -1;
  const int count = vad->sample_rate / 100;
  const webrtc::StreamConfig mono(vad->sample_rate, 1);
  ToFloat(frame, vad->frame, count);
  float* channel = vad->frame;
  const int result = vad->apm->ProcessStream(&channel, mono, mono, &channel);
  // Errors are forced negative because a positive code of 1 would read as voice: 3 becomes -3, and
  // -3 stays as it is.
  if (result != 0) return result < 0 ? result : -result;
  return vad->apm->voice_detection()->stream_has_voice() ? 1 : 0;
}

extern "C" APM03_EXPORT void apm03_vad_free(Apm03Vad* vad) {
  delete vad;
}

// Serves both the digital and the analog mode but does not record which was chosen, so the caller
// has to pair each handle with the matching process function.
struct Apm03Agc {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  int sample_rate = 16000;
  float frame[480];
};

extern "C" APM03_EXPORT Apm03Agc* apm03_agc_create(int sample_rate, int target_dbfs) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  if (target_dbfs < 0 || target_dbfs > 31) return nullptr;
  webrtc::Config config;
  // The experimental gain control is a creation option, so it is turned off in the config rather
  // than on the finished module.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  auto agc = std::make_unique<Apm03Agc>();
  agc->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!agc->apm) return nullptr;
  agc->sample_rate = sample_rate;
  webrtc::GainControl* control = agc->apm->gain_control();
  // Mode and target are set before the component is enabled, so the first frame already runs with
  // them.
  if (agc->apm->high_pass_filter()->Enable(false) != 0 ||
      control->set_mode(webrtc::GainControl::kAdaptiveDigital) != 0 ||
      control->set_target_level_dbfs(target_dbfs) != 0 || control->Enable(true) != 0) {
    return nullptr;
  }
  return agc.release();
}

extern "C" APM03_EXPORT int apm03_agc_process(Apm03Agc* agc, int16_t* frame) {
  if (agc == nullptr || frame == nullptr) return -1;
  const int count = agc->sample_rate / 100;
  const webrtc::StreamConfig mono(agc->sample_rate, 1);
  ToFloat(frame, agc->frame, count);
  float* channel = agc->frame;
  const int result = agc->apm->ProcessStream(&channel, mono, mono, &channel);
  // The frame is overwritten whatever the result, so a caller who needs the input after an error
  // must keep a copy.
  for (int i = 0; i < count; ++i) frame[i] = ToInt16(agc->frame[i]);
  return result;
}

extern "C" APM03_EXPORT void apm03_agc_free(Apm03Agc* agc) {
  delete agc;
}

extern "C" APM03_EXPORT Apm03Agc* apm03_agc_create_analog(int sample_rate, int target_dbfs) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  if (target_dbfs < 0 || target_dbfs > 31) return nullptr;
  webrtc::Config config;
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  auto agc = std::make_unique<Apm03Agc>();
  agc->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!agc->apm) return nullptr;
  agc->sample_rate = sample_rate;
  webrtc::GainControl* control = agc->apm->gain_control();
  // These limits fix the scale of the microphone levels exchanged with apm03_agc_process_analog,
  // so level must lie within 0 to 255.
  if (agc->apm->high_pass_filter()->Enable(false) != 0 || control->set_analog_level_limits(0, 255) != 0 ||
      control->set_mode(webrtc::GainControl::kAdaptiveAnalog) != 0 ||
      control->set_target_level_dbfs(target_dbfs) != 0 || control->Enable(true) != 0) {
    return nullptr;
  }
  return agc.release();
}

// Forms a loop with the caller: the level written to new_level is applied to the microphone, and
// the next frame comes in with the level it was recorded at.
extern "C" APM03_EXPORT int apm03_agc_process_analog(Apm03Agc* agc, int16_t* frame, int level, int* new_level) {
  if (agc == nullptr || frame == nullptr || new_level == nullptr) return -1;
  const int count = agc->sample_rate / 100;
  const webrtc::StreamConfig mono(agc->sample_rate, 1);
  ToFloat(frame, agc->frame, count);
  float* channel = agc->frame;
  // The level must be given before each frame in analog mode. If it is refused, the function
  // returns with frame and new_level untouched.
  int result = agc->apm->gain_control()->set_stream_analog_level(level);
  if (result != 0) return result;
  // The recommended level is read only after this call, because it depends on the frame just
  // analysed.
  result = agc->apm->ProcessStream(&channel, mono, mono, &channel);
  for (int i = 0; i < count; ++i) frame[i] = ToInt16(agc->frame[i]);
  *new_level = agc->apm->gain_control()->stream_analog_level();
  return result;
}

struct Apm03Ns {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  int sample_rate = 16000;
  float frame[480];
};

extern "C" APM03_EXPORT Apm03Ns* apm03_ns_create(int sample_rate, int level) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  if (level < 0 || level > 3) return nullptr;
  auto ns = std::make_unique<Apm03Ns>();
  ns->apm.reset(webrtc::AudioProcessing::Create());
  if (!ns->apm) return nullptr;
  ns->sample_rate = sample_rate;
  // The index runs from 0 (low) to 3 (very high), already checked above.
  const webrtc::NoiseSuppression::Level levels[4] = {webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate,
                                                     webrtc::NoiseSuppression::kHigh,
                                                     webrtc::NoiseSuppression::kVeryHigh};
  webrtc::NoiseSuppression* suppression = ns->apm->noise_suppression();
  if (ns->apm->high_pass_filter()->Enable(false) != 0 || suppression->set_level(levels[level]) != 0 ||
      suppression->Enable(true) != 0) {
    return nullptr;
  }
  return ns.release();
}

extern "C" APM03_EXPORT int apm03_ns_process(Apm03Ns* ns, int16_t* frame) {
  if (ns == nullptr || frame == nullptr) return -1;
  const int count = ns->sample_rate / 100;
  const webrtc::StreamConfig mono(ns->sample_rate, 1);
  ToFloat(frame, ns->frame, count);
  float* channel = ns->frame;
  const int result = ns->apm->ProcessStream(&channel, mono, mono, &channel);
  for (int i = 0; i < count; ++i) frame[i] = ToInt16(ns->frame[i]);
  return result;
}

// Reads state left in the module by the last apm03_ns_process call, so it has to follow the frame
// it is asked about. A null handle gives -1, which no probability can be.
extern "C" APM03_EXPORT float apm03_ns_speech_probability(Apm03Ns* ns) {
  if (ns == nullptr) return -1.0f;
  return ns->apm->noise_suppression()->speech_probability();
}

extern "C" APM03_EXPORT void apm03_ns_free(Apm03Ns* ns) {
  delete ns;
}

// One type stands behind all the single-component handles and nothing in it tells which component
// is on, so a handle must go only to functions of its own prefix. The AudioFrame carries 16-bit
// samples, so no float conversion is done here.
struct Apm03Component {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  int sample_rate = 16000;
  webrtc::AudioFrame frame;
};

namespace {

// Gives a module with the high-pass filter off, on which the caller then enables its one
// component. Returning a unique_ptr lets that caller still give up with null and leak nothing. A
// bad rate also comes back as null, so callers need no rate check of their own.
std::unique_ptr<Apm03Component> MakeComponent(int sample_rate) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  auto component = std::make_unique<Apm03Component>();
  component->apm.reset(webrtc::AudioProcessing::Create());
  if (!component->apm || component->apm->high_pass_filter()->Enable(false) != 0) return nullptr;
  component->sample_rate = sample_rate;
  return component;
}

// UpdateFrame copies the samples into the component's frame, so the caller's array is not changed
// by processing. The count is per channel, with one channel: 160 samples at 16000 Hz.
void Load(Apm03Component* component, const int16_t* samples) {
  const size_t count = static_cast<size_t>(component->sample_rate / 100);
  component->frame.UpdateFrame(0, 0, samples, count, component->sample_rate, webrtc::AudioFrame::kNormalSpeech,
                               webrtc::AudioFrame::kVadUnknown, 1);
}

// Runs one near-end frame through the module. The input is copied into the component's frame
// before anything is written out, so in and out may be the same array. A null out is for
// components that only analyse; otherwise the copy back happens even when the result is an error.
int Capture(Apm03Component* component, const int16_t* in, int16_t* out) {
  Load(component, in);
  const int result = component->apm->ProcessStream(&component->frame);
  if (out != nullptr) std::memcpy(out, component->frame.data_, sizeof(int16_t) * (component->sample_rate / 100));
  return result;
}

}  // namespace

extern "C" APM03_EXPORT Apm03Component* apm03_hpf_create(int sample_rate) {
  auto hpf = MakeComponent(sample_rate);
  // MakeComponent switched this filter off, so it is turned on again here.
  if (!hpf || hpf->apm->high_pass_filter()->Enable(true) != 0) return nullptr;
  return hpf.release();
}

extern "C" APM03_EXPORT int apm03_hpf_process(Apm03Component* hpf, int16_t* frame) {
  if (hpf == nullptr || frame == nullptr) return -1;
  return Capture(hpf, frame, frame);
}

extern "C" APM03_EXPORT void apm03_hpf_free(Apm03Component* hpf) { delete hpf; }

extern "C" APM03_EXPORT Apm03Component* apm03_le_create(int sample_rate) {
  auto le = MakeComponent(sample_rate);
  if (!le || le->apm->level_estimator()->Enable(true) != 0) return nullptr;
  return le.release();
}

extern "C" APM03_EXPORT int apm03_le_process(Apm03Component* le, const int16_t* frame) {
  if (le == nullptr || frame == nullptr) return -1;
  // Null output, since the estimator only measures and the caller's frame is const.
  return Capture(le, frame, nullptr);
}

extern "C" APM03_EXPORT int apm03_le_rms(Apm03Component* le) {
  if (le == nullptr) return -1;
  return le->apm->level_estimator()->RMS();
}

extern "C" APM03_EXPORT void apm03_le_free(Apm03Component* le) { delete le; }

extern "C" APM03_EXPORT Apm03Component* apm03_vad16_create(int sample_rate, int likelihood) {
  if (likelihood < 0 || likelihood > 3) return nullptr;
  auto vad = MakeComponent(sample_rate);
  if (!vad) return nullptr;
  webrtc::VoiceDetection* detection = vad->apm->voice_detection();
  const webrtc::VoiceDetection::Likelihood levels[4] = {
      webrtc::VoiceDetection::kVeryLowLikelihood, webrtc::VoiceDetection::kLowLikelihood,
      webrtc::VoiceDetection::kModerateLikelihood, webrtc::VoiceDetection::kHighLikelihood};
  if (detection->set_likelihood(levels[likelihood]) != 0 || detection->Enable(true) != 0) return nullptr;
  return vad.release();
}

extern "C" APM03_EXPORT int apm03_vad16_process(Apm03Component* vad, const int16_t* frame) {
  if (vad == nullptr || frame == nullptr) return -1;
  const int result = Capture(vad, frame, nullptr);
  // Same sign rule as in apm03_vad_process, so that 1 can only mean voice.
  if (result != 0) return result < 0 ? result : -result;
  return vad->apm->voice_detection()->stream_has_voice() ? 1 : 0;
}

extern "C" APM03_EXPORT void apm03_vad16_free(Apm03Component* vad) { delete vad; }

extern "C" APM03_EXPORT Apm03Component* apm03_aecm_create(int sample_rate, int routing_mode, int comfort_noise,
                                                          const void* echo_path) {
  // Only 32000 needs refusing here, because MakeComponent then rejects whatever is not 8000 or
  // 16000. The routing mode is checked because it is cast straight to the library's enum below.
  if (sample_rate == 32000 || routing_mode < 0 || routing_mode > 4) return nullptr;
  auto aecm = MakeComponent(sample_rate);
  if (!aecm) return nullptr;
  // 0.3 builds its handles at the first frame's rate; an empty frame sets the rate now so the
  // echo path can be loaded before any audio.
  if (aecm->apm->Initialize(sample_rate, sample_rate, sample_rate, webrtc::AudioProcessing::kMono,
                            webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono) != 0)
    return nullptr;
  webrtc::EchoControlMobile* control = aecm->apm->echo_control_mobile();
  if (control->Enable(true) != 0 ||
      control->set_routing_mode(static_cast<webrtc::EchoControlMobile::RoutingMode>(routing_mode)) != 0 ||
      control->enable_comfort_noise(comfort_noise != 0) != 0)
    return nullptr;
  // The size passed is the library's own, not one from the caller, so the buffer behind echo_path
  // must hold at least that many bytes.
  if (echo_path != nullptr && control->SetEchoPath(echo_path, webrtc::EchoControlMobile::echo_path_size_bytes()) != 0)
    return nullptr;
  return aecm.release();
}

// Fills the same frame that apm03_aecm_capture uses, so the two must not run at the same time on
// one handle.
extern "C" APM03_EXPORT int apm03_aecm_render(Apm03Component* aecm, const int16_t* far) {
  if (aecm == nullptr || far == nullptr) return -1;
  Load(aecm, far);
  return aecm->apm->AnalyzeReverseStream(&aecm->frame);
}

extern "C" APM03_EXPORT int apm03_aecm_capture(Apm03Component* aecm, int16_t* frame, int delay_ms) {
  if (aecm == nullptr || frame == nullptr) return -1;
  // Set for each frame, as the module expects a fresh delay before every ProcessStream call while
  // echo control is on.
  aecm->apm->set_stream_delay_ms(delay_ms);
  return Capture(aecm, frame, frame);
}

extern "C" APM03_EXPORT int apm03_aecm_get_echo_path(Apm03Component* aecm, void* echo_path, int size_bytes) {
  // A negative size is refused before the cast, which would turn -1 into an enormous size_t.
  if (aecm == nullptr || echo_path == nullptr || size_bytes < 0) return -1;
  return aecm->apm->echo_control_mobile()->GetEchoPath(echo_path, static_cast<size_t>(size_bytes));
}

extern "C" APM03_EXPORT void apm03_aecm_free(Apm03Component* aecm) { delete aecm; }

// The analog flag remembers whether configuration chose gain mode 0; capture uses it to decide
// whether to exchange microphone levels. It is false until the chain is configured.
struct Apm03Chain {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  int sample_rate = 16000;
  bool analog = false;
  webrtc::AudioFrame frame;
};

extern "C" APM03_EXPORT Apm03Chain* apm03_chain_create(int sample_rate) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  webrtc::Config config;
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  auto chain = std::make_unique<Apm03Chain>();
  chain->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!chain->apm) return nullptr;
  chain->sample_rate = sample_rate;
  // Fixes input, output and reverse rates and mono layouts up front. The chain's components are
  // enabled later, by apm03_chain_configure.
  if (chain->apm->Initialize(sample_rate, sample_rate, sample_rate, webrtc::AudioProcessing::kMono,
                             webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono) != 0 ||
      chain->apm->echo_cancellation()->enable_drift_compensation(false) != 0) {
    return nullptr;
  }
  return chain.release();
}

// Applies the settings in a fixed order, with result as the gate: after the first non-zero code
// the remaining library calls are skipped and that code is returned. Settings accepted before it
// stay in force, so a failed call can leave the chain partly changed.
extern "C" APM03_EXPORT int apm03_chain_configure(Apm03Chain* chain, const Apm03ChainSettings* s) {
  if (chain == nullptr || s == nullptr) return -1;
  webrtc::AudioProcessing& apm = *chain->apm;
  int result = apm.high_pass_filter()->Enable(s->high_pass > 0);
  webrtc::EchoCancellation* ec = apm.echo_cancellation();
  if (result == 0 && s->echo_suppression >= 0) {
    const webrtc::EchoCancellation::SuppressionLevel levels[3] = {
        webrtc::EchoCancellation::kLowSuppression, webrtc::EchoCancellation::kModerateSuppression,
        webrtc::EchoCancellation::kHighSuppression};
    // Values above the table are held at its last entry, so 5 gives high suppression; negative
    // ones never get here.
    result = ec->set_suppression_level(levels[s->echo_suppression > 2 ? 2 : s->echo_suppression]);
  }
  // Runs for a negative setting too, passing false, which is how a later configure turns the
  // component off again.
  if (result == 0) result = ec->Enable(s->echo_suppression >= 0);
  webrtc::NoiseSuppression* ns = apm.noise_suppression();
  if (result == 0 && s->noise_level >= 0) {
    const webrtc::NoiseSuppression::Level levels[4] = {webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate,
                                                       webrtc::NoiseSuppression::kHigh,
                                                       webrtc::NoiseSuppression::kVeryHigh};
    result = ns->set_level(levels[s->noise_level > 3 ? 3 : s->noise_level]);
  }
  if (result == 0) result = ns->Enable(s->noise_level >= 0);
  webrtc::GainControl* agc = apm.gain_control();
  if (result == 0 && s->gain_mode >= 0) {
    const webrtc::GainControl::Mode modes[3] = {webrtc::GainControl::kAdaptiveAnalog,
                                                webrtc::GainControl::kAdaptiveDigital,
                                                webrtc::GainControl::kFixedDigital};
    // With a negative gain mode this whole block is skipped, and the target, compression, limiter
    // and level limits are not read.
    result = agc->set_analog_level_limits(s->analog_minimum, s->analog_maximum);
    if (result == 0) result = agc->set_mode(modes[s->gain_mode > 2 ? 2 : s->gain_mode]);
    if (result == 0) result = agc->set_target_level_dbfs(s->target_dbfs);
    if (result == 0) result = agc->set_compression_gain_db(s->compression_gain_db);
    if (result == 0) result = agc->enable_limiter(s->limiter > 0);
  }
  if (result == 0) result = agc->Enable(s->gain_mode >= 0);
  chain->analog = s->gain_mode == 0;
  return result;
}

extern "C" APM03_EXPORT int apm03_chain_render(Apm03Chain* chain, const int16_t* far) {
  if (chain == nullptr || far == nullptr) return -1;
  // The far-end samples are copied into the frame shared with apm03_chain_capture, so render and
  // capture must take turns.
  chain->frame.UpdateFrame(0, 0, far, static_cast<size_t>(chain->sample_rate / 100), chain->sample_rate,
                           webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
  return chain->apm->AnalyzeReverseStream(&chain->frame);
}

// Once the level has been accepted, frame and new_level are both written even if processing fails,
// so the return value decides whether they are usable.
extern "C" APM03_EXPORT int apm03_chain_capture(Apm03Chain* chain, int16_t* frame, int delay_ms, int level,
                                                int* new_level) {
  if (chain == nullptr || frame == nullptr || new_level == nullptr) return -1;
  const size_t count = static_cast<size_t>(chain->sample_rate / 100);
  chain->frame.UpdateFrame(0, 0, frame, count, chain->sample_rate, webrtc::AudioFrame::kNormalSpeech,
                           webrtc::AudioFrame::kVadUnknown, 1);
  chain->apm->set_stream_delay_ms(delay_ms);
  // The module is given a level only in analog mode, and a refusal returns before the frame is
  // changed. In the other modes the caller's level is handed back unchanged: 120 in gives 120 out.
  if (chain->analog) {
    if (const int result = chain->apm->gain_control()->set_stream_analog_level(level); result != 0) return result;
  }
  const int result = chain->apm->ProcessStream(&chain->frame);
  std::memcpy(frame, chain->frame.data_, sizeof(int16_t) * count);
  *new_level = chain->analog ? chain->apm->gain_control()->stream_analog_level() : level;
  return result;
}

extern "C" APM03_EXPORT void apm03_chain_free(Apm03Chain* chain) { delete chain; }
