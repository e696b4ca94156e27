// Finds whether the loudspeaker signal comes back into the microphone and with which delay:
// both signals decimated to 2000 Hz, a far block cross-correlated with a near block through the
// real DFT, the correlation smoothed per lag, and lags voting over time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_processing/kst_dsp/dsp_stats.h"
#include "audio/audio_processing/kst_dsp/dump_file.h"
#include "audio/common_audio/rw_lock.h"
#include "audio/common_audio/speex_resampler.h"

class HistoryRing {
 public:
  void Assign(std::size_t size);
  void Clear();
  // n is limited to the ring size.
  void Write(const std::int16_t* samples, std::size_t n);
  // The n samples ending `delay` samples before the write position, in time order.
  void Read(std::int16_t* dst, std::size_t n, std::int32_t delay) const;
  std::size_t size() const { return samples_.size(); }

 private:
  std::vector<std::int16_t> samples_;
  std::int32_t write_ = 0;
};

// The "echo_detector_delay" record, seven floats per correlation:
//   0 this block's lag in ms (from its peak, found or not), 1 the median of the last eleven
//   accepted delays (the smoothed lag), 2 the smoothed delay, 3 smoothed delay minus smoothed
//   lag (truncated), 4 this block's peak value |R|, 5 and 6 echo found (1.0/0.0).
class EchoDetector {
 public:
  EchoDetector();
  ~EchoDetector();
  EchoDetector(const EchoDetector&) = delete;
  EchoDetector& operator=(const EchoDetector&) = delete;

  void SetRange(int rate, int frame_length, int maximum_delay_ms, int minimum_delay_ms);
  int Configure();
  int Reset();
  // A count above the frame length is cut to it.
  void PushFar(const std::int16_t* samples, int count);
  void PushNear(const std::int16_t* samples, int count);
  int ProcesCorrelation();
  void EnableDumps(const std::string& prefix, unsigned instance);
  void DisableDumps();

  bool echo_found() const { return echo_found_; }
  float smoothed_delay_ms() const { return smoothed_delay_ms_; }
  int nfft() const { return nfft_; }
  int nbins() const { return nbins_; }
  int filter_size() const { return filter_size_; }
  int resampled_frame_size() const { return static_cast<int>(far_frame_.size()); }
  int history_size() const { return static_cast<int>(far_history_.size()); }
  int resampler_error() const { return resampler_error_; }
  const std::vector<std::int16_t>& votes() const { return votes_; }

 private:
  void FarDumpControl();
  void NearDumpControl();

  std::int32_t maximum_delay_ms_ = 250;
  std::int32_t minimum_delay_ms_ = 60;
  float rising_time_ = 0.2f, falling_time_ = 0.2f;
  float peak_threshold_ = 0.021f;
  std::int16_t maximum_votes_ = 15, vote_threshold_ = 10;
  std::int32_t filter_size_ = 400;
  std::int32_t fs_ = 16000, rs_ = 2000, frame_length_ = 160;
  SpeexResampler far_resampler_, near_resampler_;
  int resampler_error_ = 0;
  webrtc::RWLockWrapper history_lock_;
  HistoryRing far_history_, near_history_;
  std::vector<std::size_t> fft_ip_;
  std::vector<float> fft_w_;
  std::vector<std::int16_t> far_frame_, near_frame_;
  std::vector<std::int16_t> far_block_, near_block_;
  std::vector<float> far_float_, near_float_, far_power_, near_power_, cross_, R_;
  std::vector<std::int16_t> votes_;
  std::int32_t nfft_ = 0, nbins_ = 0, log2_nfft_ = 0;
  float smoothed_delay_ms_ = 0.0f;
  std::int32_t sample_counter_ = 0;
  std::int32_t peak_index_ = 0;
  bool echo_found_ = false;
  float rising_coef_ = 0.0f, falling_coef_ = 0.0f;
  MedianWindow<std::int32_t> delay_median_;
  AverageWindow<std::int32_t> delay_average_;
  bool far_dump_open_ = false, near_dumps_open_ = false;
  DumpRequest dumps_;
  DumpFile spkr_dump_, mic_dump_, delay_dump_, corr_dump_, state_dump_, vote_dump_;
};
