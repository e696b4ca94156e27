// KstAec: the system's own acoustic echo canceller. Far-end frames are buffered and aligned
// to the reported sound-card delay (with optional drift compensation); each near-end frame
// runs the block processing once per 160 samples. Plain functions return 0, or -1 with the
// last error set.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/audio_processing/kst_aec/kst_aec_state.h"
#include "audio/common_audio/drift_resampler.h"
#include "audio/common_audio/ring_buffer.h"

enum : std::int32_t {
  KST_AEC_UNSPECIFIED_ERROR = 12000,
  KST_AEC_UNINITIALIZED_ERROR = 12002,
  KST_AEC_NULL_POINTER_ERROR = 12003,
  KST_AEC_BAD_PARAMETER_ERROR = 12004,
  KST_AEC_BAD_PARAMETER_WARNING = 12050,
};

struct KstAecConfig {
  std::int16_t nlpMode = 1;      // 0 .. 2
  std::uint8_t skewMode = 0;     // drift compensation
  std::uint8_t metricsMode = 0;
  std::int16_t reserved16 = 0;   // stored only
  std::int16_t noiseMode = 1;    // 0 .. 3
  std::int32_t delayMode = 0;    // stored as 0: the reported delay is always used
  std::uint8_t psychoNlp = 0;
  std::uint8_t spare = 0;
  std::int16_t delayMs = 60;     // 20 .. 500, validated and logged only
  std::int32_t reserved32 = 0;   // stored only
};

// Twelve words: 0 zero, 1 ERLE dB, 2 delay used, 3 filtered delay, 4 known delay, 5 peak
// partition delay (ms), 6 divergence counter, 7 far buffer ms, 8-9 drift, 10 skew, 11 soft resets.
struct KstAecMetrics {
  std::int32_t zero = 0;
  float erleDb = 0, delayMs = 0, filteredDelayMs = 0, knownDelayMs = 0, peakDelayMs = 0;
  float divergence = 0, farBufferMs = 0, drift[2] = {0, 0}, skew = 0;
  std::int32_t softResets = 0;
};

class KstAecDumpStream {
 public:
  KstAecDumpStream() = default;
  KstAecDumpStream(const KstAecDumpStream&) = delete;
  KstAecDumpStream& operator=(const KstAecDumpStream&) = delete;
  ~KstAecDumpStream() { Close(); }
  void Open(const std::string& path, const char* name, int instance, const char* label);
  void Write(const void* data, std::size_t bytes);
  void Close();
  bool is_open() const { return file_ != nullptr; }

 private:
  std::FILE* file_ = nullptr;
};

struct KstAecInstance {
  KstAecState state;

  int sample_rate = 16000;
  int split_rate = 16000;
  int sound_card_rate = 48000;
  float rate_factor = 2.0f;
  int known_delay = 0;
  std::int16_t init_marker = 0;
  int system_delay = 0;
  DriftResampler resampler;
  std::uint8_t resampling = 0;
  int skew_warmup = 0;
  float skew = 0.0f;
  std::int32_t last_error = 0;
  RingBuffer* far_buffers[3] = {};
  RingBuffer* near_buffers[3] = {};
  RingBuffer* out_buffers[3] = {};
  // Delay tracker.
  float first_weight = 0.5f, smoothing_old = 0.95f, smoothing_new = 0.05f;
  float upper_threshold = 384.0f, lower_threshold = 128.0f;
  int change_count = 25, headroom = 256;
  std::int16_t last_difference = 0, change_counter = 0, filtered_delay = -1;
  float filtered_far = -1.0f;  // far-end samples buffered, smoothed as the delay is (-1 = not yet)
  int last_reported_delay = 0;
  std::uint8_t far_started = 0, far_aligned = 0;
  // The upper band waits here for as long as the filter bank holds the lower band back.
  std::int16_t high_delay[160] = {};
  int frame_counter = 0, balance = 0, soft_reset_sum = 0;
  // The balance at the last second of Process calls since the soft reset, oldest first from
  // `balance_next` once `balance_seen` has reached the window.
  static constexpr int kBalanceWindow = 100;
  int balance_history[kBalanceWindow] = {};
  int balance_next = 0, balance_seen = 0;
  int tail_ms = 130;
  bool buffer_logging = false;
  std::string dump_path;
  std::vector<std::array<std::int16_t, 3>> pending_log;
  KstAecDumpStream buffer_log;
  KstAecConfig config;
  KstAecMetrics metrics;
  KstAecDumpStream skew_dump, far_delay_dump, far_dump, near_dump, out_dump, reported_delay_dump;
};

namespace KstAec {

int Create(KstAecInstance** instance);
int Free(KstAecInstance* instance);
int Process(KstAecInstance* instance, const std::int16_t* near, const std::int16_t* near_high, std::int16_t* out,
            std::int16_t* out_high, std::int16_t count, std::int16_t delay_ms, std::int32_t drift);
int SoftReset(KstAecInstance* instance);
void UpdateSoftReset(KstAecInstance* instance);

}  // namespace KstAec

int KstAec_Init(KstAecInstance* instance, std::int32_t sample_rate, std::int32_t sound_card_rate);
int KstAec_Config(KstAecInstance* instance, KstAecConfig config);
int KstAec_BufferFarend(KstAecInstance* instance, const std::int16_t* farend, std::int16_t count);
int KstAec_SetTailLength(KstAecInstance* instance, int ms);
int KstAec_SetBufferLogging(KstAecInstance* instance, const char* path, bool on);
int KstAec_EnableDumps(KstAecInstance* instance, const char* path, int instance_number);
int KstAec_DisableDumps(KstAecInstance* instance);
int KstAec_GetFarBufferMs(const KstAecInstance* instance);
float KstAec_GetErleDb(const KstAecInstance* instance);
int KstAec_GetMetrics(KstAecInstance* instance, KstAecMetrics* metrics);
int KstAec_GetPeakDelayMs(const KstAecInstance* instance);
int KstAec_TakeResetFlag(KstAecInstance* instance);
int KstAec_GetEchoCorrelation(const KstAecInstance* instance, float* mean, int* weak);
int KstAec_GetEchoStatus(KstAecInstance* instance, int* status);
int KstAec_GetDelayMetrics(KstAecInstance* instance, int* median, int* std);
std::int32_t KstAec_GetLastError(const KstAecInstance* instance);
