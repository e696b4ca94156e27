// The canceller's plain-function front end over the core: far-end buffering with optional
// drift resampling, sound-card delay estimation and start-up buffer sizing, frame splitting,
// metrics, and run-time metric logs written to typed files in a folder the caller picks.
// Calls return 0, or -1 with the reason kept for WebRtcAec_get_error_code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace aec {
struct AecCore;
}
class DriftResampler;

inline constexpr int kAecUnspecifiedError = 12000;
inline constexpr int kAecUnsupportedFunctionError = 12001;
inline constexpr int kAecUninitializedError = 12002;
inline constexpr int kAecNullPointerError = 12003;
inline constexpr int kAecBadParameterError = 12004;
inline constexpr int kAecBadParameterWarning = 12050;

struct AecConfig {
  std::int16_t nlpMode = 1;  // 0 conservative .. 2 aggressive
  std::int16_t skewMode = 0;
  std::int16_t metricsMode = 0;
  int delay_logging = 0;
};

struct AecLevel {
  int instant = 0, average = 0, max = 0, min = 0;
};

struct AecMetrics {
  AecLevel rerl, erl, erle, aNlp;
};

struct AecFrontEnd;

int WebRtcAec_Create(AecFrontEnd** inst);
int WebRtcAec_Free(AecFrontEnd* self);
// sampFreq 8000, 16000 or 32000; scSampFreq (the sound card's) 1 .. 96000.
int WebRtcAec_Init(AecFrontEnd* self, int sampFreq, int scSampFreq);
int WebRtcAec_BufferFarend(AecFrontEnd* self, const std::int16_t* farend, int nrOfSamples);
// One 10 ms frame (80 or 160 samples per band); out may alias nearend. msInSndCardBuf is
// limited to 0 .. 500 (12050 otherwise); skew is the drift for this frame.
int WebRtcAec_Process_ext(AecFrontEnd* self, const std::int16_t* nearend, const std::int16_t* nearendH,
                          std::int16_t* out, std::int16_t* outH, int nrOfSamples, int msInSndCardBuf, int skew);
int WebRtcAec_set_config(AecFrontEnd* self, AecConfig config);
int WebRtcAec_get_echo_status(AecFrontEnd* self, int* status);
int WebRtcAec_GetMetrics(AecFrontEnd* self, AecMetrics* metrics);
int WebRtcAec_GetDelayMetrics(AecFrontEnd* self, int* median, int* std);
int WebRtcAec_get_error_code(AecFrontEnd* self);
aec::AecCore* WebRtcAec_aec_core(AecFrontEnd* self);

// Metric logging and the monitoring accessors.
std::string aec_dump_open(const char* folder, const char* name, int instance, const char* type_label);
int enable_aecmetrics_logging(AecFrontEnd* self, const char* folder, int instance);
void WebRtcAec_DisableMetricsLogging(AecFrontEnd* self);
int WebRtcAec_GetErlErle(AecFrontEnd* self, float* erle, float* erl);
int WebRtcAec_GetEchoCorrelation(AecFrontEnd* self, float* ratio, int* state);
float WebRtcAec_GetInstantErle(AecFrontEnd* self);
int WebRtcAec_GetFarBufferMs(AecFrontEnd* self);
// The far-end buffer in ms that start-up settles on for a steady reported sound-card delay
// (before the 10 ms the process call adds); 0 for a null or uninitialised instance.
int WebRtcAec_StartupBufferMs(AecFrontEnd* self, int msInSndCardBuf);
int WebRtcAec_GetDelayMs(AecFrontEnd* self);
int WebRtcAec_TakeResetFlag(AecFrontEnd* self);
void WebRtcAec_SetNlpDelayFiltering(AecFrontEnd* self, int value);
int WebRtcAec_SetTailLength(AecFrontEnd* self, int ms);
