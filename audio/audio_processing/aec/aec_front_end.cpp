#include "audio/audio_processing/aec/aec_front_end.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <new>
#include <span>

#include "audio/audio_processing/aec/aec_core.h"
#include "audio/common_audio/drift_resampler.h"

namespace {

constexpr int kInitCheck = 42;
constexpr int kSampMsNb = 8;          // samples per ms at 8000 Hz
constexpr int kMaxBufSizeStart = 62;  // partitions
constexpr int kResamplingDelay = 1;   // the drift resampler delays by one sample
constexpr int kSkewStartFrames = 25;  // frames before drift values are collected
constexpr int kPreBufferElements = aec::kPartLen2 + 320;
constexpr int kOffsetLevel = -100;

}  // namespace

struct AecFrontEnd {
  aec::AecCore* core = nullptr;
  DriftResampler resampler;
  // The far end as buffered before the core takes it; kept as allocated for the instance.
  std::array<float, kPreBufferElements> far_pre_float{};
  std::array<std::int16_t, kPreBufferElements> far_pre_int{};

  int init_flag = 0;
  int samp_freq = 0, sc_samp_freq = 0, split_samp_freq = 0;
  int rate_factor = 1;
  float samp_factor = 1;
  AecConfig config;
  int last_error = 0;

  // Start-up buffer sizing.
  bool startup = true, check_buff_size = true;
  int check_buf_size_ctr = 0, counter = 0, sum = 0, first_val = 0, buf_size_start = 0;
  // Delay estimation.
  int ms_in_snd_card_buf = 0;
  int filt_delay = 0, known_delay = 0, time_for_delay_change = 0, last_delay_diff = 0;
  // Drift.
  int skew_fr_ctr = 0;
  float skew = 0;
  bool resample = false;

  // Metric logs: each null when not open.
  bool logging = false;
  std::FILE* buf_file = nullptr;    // "aec_bufsize"
  std::FILE* delay_file = nullptr;  // "aec_bufdelay"
  std::FILE* rxtx_file = nullptr;   // "aec_rxtxbuffering"
};

namespace {

int Fail(AecFrontEnd* self, int error) {
  self->last_error = error;
  return -1;
}

// Far-end samples waiting for the near end, in samples of the lower band.
int SystemDelay(const AecFrontEnd* self) {
  const aec::AecCore* core = self->core;
  return core->far_available * aec::kPartLen + core->far_pre_count - core->near_count;
}

void WriteRxTx(AecFrontEnd* self, std::int16_t kind, int count) {
  if (!self->logging || self->rxtx_file == nullptr) return;
  const std::int16_t record[2] = {kind, static_cast<std::int16_t>(count)};
  std::fwrite(record, sizeof record, 1, self->rxtx_file);
}

void EstimateBufferDelay(AecFrontEnd* self) {
  const int snd_card_samples = self->ms_in_snd_card_buf * kSampMsNb * self->rate_factor;
  // The far end waiting, counted from where the read position would stand without the known
  // delay: the partitions the known delay moved it back are its own doing, and counting them
  // made the estimate chase its own moves (back and forth by tens of ms once the delay rose after
  // start-up and far frames came in bursts, so the filter never settled).
  int current_delay = snd_card_samples - (SystemDelay(self) - self->core->known_delay);
  // The frames about to be processed, and the resampler's own sample.
  current_delay += aec::kFrameLen * self->rate_factor;
  if (self->config.skewMode && self->resample) current_delay -= kResamplingDelay;
  // More far end buffered than the sound card holds: drop a partition, so the frames about to
  // be processed do not pair with a far end older than the echo.
  if (current_delay < aec::kPartLen)
    current_delay += aec::AecCore_MoveFarReadPtr(self->core, 1) * aec::kPartLen;

  self->filt_delay = std::max(0, static_cast<int>(static_cast<std::int16_t>(0.8 * self->filt_delay + 0.2 * current_delay)));
  // The known delay puts the echo a quarter of the filter in, and the far-end read position
  // follows the estimate only once the echo has come within 2 ms of the filter's start or gone
  // past its middle. Each move makes the filter learn the echo path again; the stock 10 ms in,
  // with a 6..14 ms band, moved it back and forth on a reported delay that jumps by a frame
  // under load, while the echo itself had not moved.
  const int span = aec::AecCore_Partitions(self->core) * aec::kPartLen;
  const int lead = std::max(160, span / 4), lower = 32, upper = std::max(224, span / 2);
  const int delay_difference = self->filt_delay - self->known_delay;
  if (delay_difference > upper) {
    self->time_for_delay_change = self->last_delay_diff < lower ? 0 : self->time_for_delay_change + 1;
  } else if (delay_difference < lower && self->known_delay > 0) {
    self->time_for_delay_change = self->last_delay_diff > upper ? 0 : self->time_for_delay_change + 1;
  } else {
    self->time_for_delay_change = 0;
  }
  self->last_delay_diff = delay_difference;
  // The echo past the filter's middle for a tenth of a second is not the reported delay's
  // frame-to-frame jitter (the wide band keeps that from moving it): waiting the quarter second
  // out only let it through, after a render stall or a move of the delay finder. Moving back
  // still waits the quarter second.
  const int frames_to_move = delay_difference > upper ? 10 : 25;
  if (self->time_for_delay_change > frames_to_move) self->known_delay = std::max(self->filt_delay - lead, 0);

  if (self->logging && self->delay_file != nullptr) {
    const std::int32_t record[6] = {current_delay, self->filt_delay, self->time_for_delay_change,
                                    self->last_delay_diff, self->time_for_delay_change, self->known_delay};
    std::fwrite(record, sizeof record, 1, self->delay_file);
  }
}

// Start-up keeps 75 % of the mean sound-card delay (`sum` over `counter` frames), in partitions.
int StartupPartitions(int sum, int counter, int rate_factor) {
  return std::min((3 * sum * rate_factor * 8) / (4 * counter * aec::kPartLen), kMaxBufSizeStart);
}

// Waits, passing the near end through, until the reported delay is steady; then drops the far
// end beyond 75 % of it and starts cancelling.
void StartUp(AecFrontEnd* self, int blocks_10ms) {
  if (self->check_buff_size) {
    ++self->check_buf_size_ctr;
    if (self->counter == 0) {
      self->first_val = self->ms_in_snd_card_buf;
      self->sum = 0;
    }
    const int tolerance = std::max(static_cast<int>(0.2 * self->ms_in_snd_card_buf), kSampMsNb);
    if (std::abs(self->first_val - self->ms_in_snd_card_buf) < tolerance) {
      self->sum += self->ms_in_snd_card_buf;
      ++self->counter;
    } else {
      self->counter = 0;
    }
    if (self->counter * blocks_10ms >= 6) {
      self->buf_size_start = StartupPartitions(self->sum, self->counter, self->rate_factor);
      self->check_buff_size = false;
    }
    if (self->check_buf_size_ctr * blocks_10ms > 50) {
      // A delay that never settles holds the canceller off for half a second at most.
      self->buf_size_start = std::min((self->ms_in_snd_card_buf * self->rate_factor * 3) / 40, kMaxBufSizeStart);
      self->check_buff_size = false;
    }
  }
  if (!self->check_buff_size) {
    const int overhead = SystemDelay(self) / aec::kPartLen - self->buf_size_start;
    if (overhead == 0) {
      self->startup = false;
    } else if (overhead > 0) {
      aec::AecCore_MoveFarReadPtr(self->core, overhead);
      self->startup = false;
    }
  }
}

void CloseFile(std::FILE*& file) {
  if (file != nullptr) std::fclose(file);
  file = nullptr;
}

}  // namespace

int WebRtcAec_Create(AecFrontEnd** inst) {
  if (inst == nullptr) return -1;
  *inst = nullptr;
  auto* self = new (std::nothrow) AecFrontEnd;
  if (self == nullptr) return -1;
  self->core = aec::AecCore_Create();
  if (self->core == nullptr) {
    delete self;
    return -1;
  }
  *inst = self;
  return 0;
}

int WebRtcAec_Free(AecFrontEnd* self) {
  if (self == nullptr) return -1;
  if (self->logging) WebRtcAec_DisableMetricsLogging(self);
  aec::AecCore_Free(self->core);
  delete self;
  return 0;
}

int WebRtcAec_Init(AecFrontEnd* self, int sampFreq, int scSampFreq) {
  if (self == nullptr) return -1;
  if (sampFreq != 8000 && sampFreq != 16000 && sampFreq != 32000) return Fail(self, kAecBadParameterError);
  if (scSampFreq < 1 || scSampFreq > 96000) return Fail(self, kAecBadParameterError);
  if (aec::AecCore_Init(self->core, sampFreq) != 0) return Fail(self, kAecUnspecifiedError);
  if (self->resampler.Init(scSampFreq) != 0) return Fail(self, kAecUnspecifiedError);
  self->far_pre_float.fill(0);
  self->far_pre_int.fill(0);
  self->init_flag = kInitCheck;
  self->samp_freq = sampFreq;
  self->sc_samp_freq = scSampFreq;
  self->split_samp_freq = sampFreq == 32000 ? 16000 : sampFreq;
  self->rate_factor = self->split_samp_freq / 8000;
  self->samp_factor = static_cast<float>(scSampFreq) / static_cast<float>(sampFreq);
  self->startup = self->check_buff_size = true;
  self->check_buf_size_ctr = self->counter = self->sum = self->first_val = self->buf_size_start = 0;
  self->ms_in_snd_card_buf = 0;
  self->filt_delay = self->known_delay = self->time_for_delay_change = self->last_delay_diff = 0;
  self->skew_fr_ctr = 0;
  self->skew = 0;
  self->resample = false;
  if (WebRtcAec_set_config(self, AecConfig{}) != 0) return Fail(self, kAecUnspecifiedError);
  return 0;
}

int WebRtcAec_BufferFarend(AecFrontEnd* self, const std::int16_t* farend, int nrOfSamples) {
  if (self == nullptr) return -1;
  if (farend == nullptr) return Fail(self, kAecNullPointerError);
  if (self->init_flag != kInitCheck) return Fail(self, kAecUninitializedError);
  if (nrOfSamples != 80 && nrOfSamples != 160) return Fail(self, kAecBadParameterError);
  WriteRxTx(self, 0, nrOfSamples);

  std::array<std::int16_t, DriftResampler::MaxOutput(160)> resampled;
  std::span<const std::int16_t> samples(farend, nrOfSamples);
  if (self->config.skewMode && self->resample) {
    // A positive skew is a render clock ahead: the far end is read at 1 + skew samples per
    // output sample, so fewer come out. The shared resampler stretches by 1 + its argument.
    const float skew = std::clamp(self->skew, -0.5f, 1.0f);
    const float stretch = -skew / (1.0f + skew);
    const std::size_t count = self->resampler.Resample(samples, stretch, resampled);
    samples = std::span<const std::int16_t>(resampled.data(), count);
  }
  std::array<float, DriftResampler::MaxOutput(160)> as_float;
  std::copy(samples.begin(), samples.end(), as_float.begin());
  aec::AecCore_BufferFarend(self->core, as_float.data(), static_cast<int>(samples.size()));
  return 0;
}

int WebRtcAec_Process_ext(AecFrontEnd* self, const std::int16_t* nearend, const std::int16_t* nearendH,
                          std::int16_t* out, std::int16_t* outH, int nrOfSamples, int msInSndCardBuf, int skew) {
  if (self == nullptr) return -1;
  if (nearend == nullptr || out == nullptr) return Fail(self, kAecNullPointerError);
  if (self->init_flag != kInitCheck) return Fail(self, kAecUninitializedError);
  if (nrOfSamples != 80 && nrOfSamples != 160) return Fail(self, kAecBadParameterError);
  const bool high_band = self->samp_freq == 32000;
  if (high_band && (nearendH == nullptr || outH == nullptr)) return Fail(self, kAecNullPointerError);

  int result = 0;
  if (msInSndCardBuf < 0 || msInSndCardBuf > 500) {
    msInSndCardBuf = std::clamp(msInSndCardBuf, 0, 500);
    result = Fail(self, kAecBadParameterWarning);
  }
  // The stock allowance for the capture side's own buffering.
  self->ms_in_snd_card_buf = msInSndCardBuf + 10;
  WriteRxTx(self, 1, nrOfSamples);

  if (self->config.skewMode) {
    if (self->skew_fr_ctr < kSkewStartFrames) {
      ++self->skew_fr_ctr;
    } else {
      float estimate = 0;
      if (self->resampler.EstimateSkew(skew, &estimate) == -1) {
        estimate = 0;
        result = Fail(self, kAecBadParameterWarning);
      }
      self->skew = estimate / (self->samp_factor * static_cast<float>(nrOfSamples));
      // Left to the filter, a sliding echo of 200 ppm already cost 8 dB of ERLE.
      self->resample = std::fabs(self->skew) >= 1.0e-4f;
    }
  }

  const int frames = nrOfSamples / aec::kFrameLen;
  const int blocks_10ms = frames / self->rate_factor;
  if (self->startup) {
    if (out != nearend) std::copy(nearend, nearend + nrOfSamples, out);
    if (high_band && outH != nearendH) std::copy(nearendH, nearendH + nrOfSamples, outH);
    StartUp(self, std::max(blocks_10ms, 1));
  } else {
    EstimateBufferDelay(self);
    std::array<float, aec::kFrameLen> near, near_h{}, cleaned, cleaned_h{};
    for (int i = 0; i < frames; ++i) {
      const int at = aec::kFrameLen * i;
      std::copy(nearend + at, nearend + at + aec::kFrameLen, near.begin());
      if (high_band) std::copy(nearendH + at, nearendH + at + aec::kFrameLen, near_h.begin());
      aec::AecCore_ProcessFrame(self->core, near.data(), near_h.data(), self->known_delay, cleaned.data(),
                                cleaned_h.data());
      auto to_int16 = [](float v) {
        return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
      };
      std::transform(cleaned.begin(), cleaned.end(), out + at, to_int16);
      if (high_band) std::transform(cleaned_h.begin(), cleaned_h.end(), outH + at, to_int16);
    }
  }

  if (self->logging && self->buf_file != nullptr) {
    const auto far_ms = static_cast<std::int16_t>(WebRtcAec_GetFarBufferMs(self));
    std::fwrite(&far_ms, sizeof far_ms, 1, self->buf_file);
  }
  return result;
}

int WebRtcAec_set_config(AecFrontEnd* self, AecConfig config) {
  if (self == nullptr) return -1;
  if (self->init_flag != kInitCheck) return Fail(self, kAecUninitializedError);
  if (config.skewMode != 0 && config.skewMode != 1) return Fail(self, kAecBadParameterError);
  if (config.metricsMode != 0 && config.metricsMode != 1) return Fail(self, kAecBadParameterError);
  if (config.delay_logging != 0 && config.delay_logging != 1) return Fail(self, kAecBadParameterError);
  if (aec::AecCore_SetNlpMode(self->core, config.nlpMode) != 0) return Fail(self, kAecBadParameterError);
  self->config = config;
  aec::AecCore_SetMetrics(self->core, config.metricsMode != 0);
  aec::AecCore_SetDelayLogging(self->core, config.delay_logging != 0);
  return 0;
}

int WebRtcAec_get_echo_status(AecFrontEnd* self, int* status) {
  if (self == nullptr) return -1;
  if (status == nullptr) return Fail(self, kAecNullPointerError);
  if (self->init_flag != kInitCheck) return Fail(self, kAecUninitializedError);
  *status = self->core->echo_state;
  return 0;
}

namespace {

int UpperWeighted(const aec::EchoStats& s) {
  if (s.himean > kOffsetLevel && s.average > kOffsetLevel)
    return static_cast<int>(0.7f * s.himean + 0.3f * s.average);
  return kOffsetLevel;
}

AecLevel Level(const aec::EchoStats& s) {
  AecLevel level;
  level.instant = static_cast<int>(s.instant);
  level.average = UpperWeighted(s);
  level.max = static_cast<int>(s.max);
  level.min = s.min < -kOffsetLevel ? static_cast<int>(s.min) : kOffsetLevel;
  return level;
}

}  // namespace

int WebRtcAec_GetMetrics(AecFrontEnd* self, AecMetrics* metrics) {
  if (self == nullptr) return -1;
  if (metrics == nullptr) return Fail(self, kAecNullPointerError);
  if (self->init_flag != kInitCheck) return Fail(self, kAecUninitializedError);
  aec::EchoStats erl, erle, a_nlp;
  aec::AecCore_EchoStats(self->core, &erl, &erle, &a_nlp);
  metrics->erl = Level(erl);
  metrics->erle = Level(erle);
  metrics->aNlp = Level(a_nlp);
  const int rerl = metrics->erl.average > kOffsetLevel && metrics->erle.average > kOffsetLevel
                       ? metrics->erl.average + metrics->erle.average
                       : kOffsetLevel;
  metrics->rerl = {rerl, rerl, rerl, rerl};
  return 0;
}

int WebRtcAec_GetDelayMetrics(AecFrontEnd* self, int* median, int* std) {
  if (self == nullptr) return -1;
  if (median == nullptr || std == nullptr) return Fail(self, kAecNullPointerError);
  if (self->init_flag != kInitCheck) return Fail(self, kAecUninitializedError);
  if (!self->config.delay_logging) return Fail(self, kAecUnsupportedFunctionError);
  const auto histogram = aec::AecCore_TakeDelayHistogram(self->core);
  int values = 0;
  for (int count : histogram) values += count;
  if (values == 0) {
    *median = -1;
    *std = -1;
    return 0;
  }
  int index = 0, seen = 0;
  for (; index < aec::kDelayHistoryBlocks; ++index) {
    seen += histogram[index];
    if (2 * seen >= values) break;
  }
  const int ms_per_block = aec::kPartLen / (self->core->mult * 8);
  *median = index * ms_per_block;
  double spread = 0;
  for (int i = 0; i < aec::kDelayHistoryBlocks; ++i) spread += histogram[i] * std::abs(i - index);
  *std = static_cast<int>(spread / values * ms_per_block);
  return 0;
}

int WebRtcAec_get_error_code(AecFrontEnd* self) { return self == nullptr ? -1 : self->last_error; }

aec::AecCore* WebRtcAec_aec_core(AecFrontEnd* self) { return self == nullptr ? nullptr : self->core; }

std::string aec_dump_open(const char* folder, const char* name, int instance, const char* type_label) {
  std::string path = folder != nullptr ? folder : "";
  path += name;
  path += std::to_string(instance);
  path += '.';
  path += type_label;
  return path;
}

int enable_aecmetrics_logging(AecFrontEnd* self, const char* folder, int instance) {
  if (self == nullptr || self->logging) return -1;
  auto open = [&](const char* name, const char* label) {
    return std::fopen(aec_dump_open(folder, name, instance, label).c_str(), "wb");
  };
  self->buf_file = open("aec_bufsize", "int16");
  self->delay_file = open("aec_bufdelay", "int");
  self->rxtx_file = open("aec_rxtxbuffering", "int");
  aec::RecordFiles records;
  records.nlp_mode = open("aec_nlpmode", "float32");
  records.part_energy = open("aec_partenergy", "float32");
  records.inst_erle = open("aec_inst_erle", "float32");
  records.reset = open("aec_reset", "float32");
  aec::AecCore_EnableMetricsLogging(self->core, records);
  self->logging = true;
  return 0;
}

void WebRtcAec_DisableMetricsLogging(AecFrontEnd* self) {
  if (self == nullptr) return;
  CloseFile(self->buf_file);
  CloseFile(self->delay_file);
  CloseFile(self->rxtx_file);
  aec::AecCore_DisableMetricsLogging(self->core);
  self->logging = false;
}

int WebRtcAec_GetErlErle(AecFrontEnd* self, float* erle, float* erl) {
  if (self == nullptr) return -1;
  if (erle == nullptr || erl == nullptr) return Fail(self, kAecNullPointerError);
  if (self->init_flag != kInitCheck) return Fail(self, kAecUninitializedError);
  aec::EchoStats s_erl, s_erle, s_a_nlp;
  aec::AecCore_EchoStats(self->core, &s_erl, &s_erle, &s_a_nlp);
  auto weighted = [](const aec::EchoStats& s) {
    return s.himean > kOffsetLevel && s.average > kOffsetLevel ? 0.7f * s.himean + 0.3f * s.average
                                                                : static_cast<float>(kOffsetLevel);
  };
  *erle = weighted(s_erle);
  *erl = weighted(s_erl);
  return 0;
}

int WebRtcAec_GetEchoCorrelation(AecFrontEnd* self, float* ratio, int* state) {
  if (self == nullptr) return -1;
  aec::AecCore_EchoCorrelation(self->core, ratio, state);
  return 0;
}

float WebRtcAec_GetInstantErle(AecFrontEnd* self) {
  if (self == nullptr) return 0;
  // A silent near end has no enhancement to measure: the metrics' "unknown", not minus infinity.
  if (self->core->near_sum.load() <= 0) return static_cast<float>(kOffsetLevel);
  return aec::AecCore_InstantErleDb(self->core);
}

int WebRtcAec_GetFarBufferMs(AecFrontEnd* self) {
  if (self == nullptr || self->init_flag != kInitCheck) return 0;
  return SystemDelay(self) / (kSampMsNb * self->rate_factor);
}

int WebRtcAec_StartupBufferMs(AecFrontEnd* self, int msInSndCardBuf) {
  if (self == nullptr || self->init_flag != kInitCheck) return 0;
  const int partitions = StartupPartitions(std::clamp(msInSndCardBuf, 0, 500) + 10, 1, self->rate_factor);
  return partitions * aec::kPartLen / (kSampMsNb * self->rate_factor);
}

int WebRtcAec_GetDelayMs(AecFrontEnd* self) {
  return self == nullptr ? 0 : aec::AecCore_DelayIndex(self->core) * 4;
}

int WebRtcAec_TakeResetFlag(AecFrontEnd* self) {
  return self == nullptr ? 0 : aec::AecCore_TakeResetFlag(self->core);
}

void WebRtcAec_SetNlpDelayFiltering(AecFrontEnd* self, int value) {
  if (self != nullptr) aec::AecCore_SetDelayFiltering(self->core, value > 0);
}

int WebRtcAec_SetTailLength(AecFrontEnd* self, int ms) {
  if (self == nullptr) return 0;
  const int partitions = ms > 243 ? aec::kMaxPartitions : ms >= 40 ? ms / 4 : aec::kMinPartitions;
  aec::AecCore_SetPartitions(self->core, partitions);
  return partitions * 4;
}
