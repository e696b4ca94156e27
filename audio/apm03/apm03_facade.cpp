#include "audio/apm03/apm03.h"

#include <cstring>
#include <memory>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#define APM03_EXPORT __attribute__((visibility("default")))

struct Apm03Aec {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  int sample_rate = 16000;
  float far[480];
  float near[480];
};

namespace {

// 0.3's float interface takes samples scaled to -1 .. 1.
void ToFloat(const int16_t* in, float* out, int count) {
  for (int i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) / 32768.0f;
}

int16_t ToInt16(float v) {
  const float scaled = v * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(scaled + (scaled >= 0 ? 0.5f : -0.5f));
}

}  // namespace

extern "C" APM03_EXPORT Apm03Aec* apm03_aec_create(int sample_rate, int extended_filter) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(extended_filter != 0));
  auto aec = std::make_unique<Apm03Aec>();
  aec->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!aec->apm) return nullptr;
  aec->sample_rate = sample_rate;
  webrtc::EchoCancellation* ec = aec->apm->echo_cancellation();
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
  int result = aec->apm->ProcessReverseStream(&far_channel, mono, mono, &far_channel);
  if (result != 0) return result;
  ToFloat(near, aec->near, count);
  float* near_channel = aec->near;
  aec->apm->set_stream_delay_ms(delay_ms);
  result = aec->apm->ProcessStream(&near_channel, mono, mono, &near_channel);
  for (int i = 0; i < count; ++i) out[i] = ToInt16(aec->near[i]);
  return result;
}

extern "C" APM03_EXPORT Apm03Aec* apm03_plain_create(int sample_rate) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  auto plain = std::make_unique<Apm03Aec>();
  plain->apm.reset(webrtc::AudioProcessing::Create());
  if (!plain->apm || plain->apm->high_pass_filter()->Enable(false) != 0) return nullptr;
  plain->sample_rate = sample_rate;
  return plain.release();
}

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
  const webrtc::VoiceDetection::Likelihood levels[4] = {
      webrtc::VoiceDetection::kVeryLowLikelihood, webrtc::VoiceDetection::kLowLikelihood,
      webrtc::VoiceDetection::kModerateLikelihood, webrtc::VoiceDetection::kHighLikelihood};
  if (vad->apm->high_pass_filter()->Enable(false) != 0 ||
      detection->set_likelihood(levels[likelihood]) != 0 || detection->Enable(true) != 0) {
    return nullptr;
  }
  return vad.release();
}

extern "C" APM03_EXPORT int apm03_vad_process(Apm03Vad* vad, const int16_t* frame) {
  if (vad == nullptr || frame == nullptr) return -1;
  const int count = vad->sample_rate / 100;
  const webrtc::StreamConfig mono(vad->sample_rate, 1);
  ToFloat(frame, vad->frame, count);
  float* channel = vad->frame;
  const int result = vad->apm->ProcessStream(&channel, mono, mono, &channel);
  if (result != 0) return result < 0 ? result : -result;
  return vad->apm->voice_detection()->stream_has_voice() ? 1 : 0;
}

extern "C" APM03_EXPORT void apm03_vad_free(Apm03Vad* vad) {
  delete vad;
}

struct Apm03Agc {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  int sample_rate = 16000;
  float frame[480];
};

extern "C" APM03_EXPORT Apm03Agc* apm03_agc_create(int sample_rate, int target_dbfs) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000) return nullptr;
  if (target_dbfs < 0 || target_dbfs > 31) return nullptr;
  webrtc::Config config;
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  auto agc = std::make_unique<Apm03Agc>();
  agc->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!agc->apm) return nullptr;
  agc->sample_rate = sample_rate;
  webrtc::GainControl* control = agc->apm->gain_control();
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
  if (agc->apm->high_pass_filter()->Enable(false) != 0 || control->set_analog_level_limits(0, 255) != 0 ||
      control->set_mode(webrtc::GainControl::kAdaptiveAnalog) != 0 ||
      control->set_target_level_dbfs(target_dbfs) != 0 || control->Enable(true) != 0) {
    return nullptr;
  }
  return agc.release();
}

extern "C" APM03_EXPORT int apm03_agc_process_analog(Apm03Agc* agc, int16_t* frame, int level, int* new_level) {
  if (agc == nullptr || frame == nullptr || new_level == nullptr) return -1;
  const int count = agc->sample_rate / 100;
  const webrtc::StreamConfig mono(agc->sample_rate, 1);
  ToFloat(frame, agc->frame, count);
  float* channel = agc->frame;
  int result = agc->apm->gain_control()->set_stream_analog_level(level);
  if (result != 0) return result;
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

extern "C" APM03_EXPORT float apm03_ns_speech_probability(Apm03Ns* ns) {
  if (ns == nullptr) return -1.0f;
  return ns->apm->noise_suppression()->speech_probability();
}

extern "C" APM03_EXPORT void apm03_ns_free(Apm03Ns* ns) {
  delete ns;
}
