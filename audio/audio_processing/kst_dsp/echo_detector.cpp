/*
 * Estimates how many milliseconds the near signal lags the far one. PushFar and PushNear resample
 * each frame to rs_ and append it to a history ring, while sample_counter_ keeps the far surplus
 * so that both rings can be read in step. ProcesCorrelation correlates a block of each through the
 * transform, smooths the result into R_, lets lags gather votes and filters the winner into
 * smoothed_delay_ms_. Configure sizes the buffers for all of this. The far ring is guarded by
 * history_lock_, the near ring is not.
 */
#include "audio/audio_processing/kst_dsp/echo_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "audio/audio_processing/kst_dsp/dsp_trace.h"
#include "audio/common_audio/fft4g.h"

// ---- HistoryRing

void HistoryRing::Assign(std::size_t size) {
  samples_.assign(size, 0);
  write_ = 0;
}

void HistoryRing::Clear() {
  std::fill(samples_.begin(), samples_.end(), 0);
  write_ = 0;
}

void HistoryRing::Write(const std::int16_t* samples, std::size_t n) {
  const std::size_t size = samples_.size();
  if (size == 0) return;
  n = std::min(n, size);
  for (std::size_t i = 0; i < n; ++i) samples_[(static_cast<std::size_t>(write_) + i) % size] = samples[i];
  write_ = static_cast<std::int32_t>((static_cast<std::size_t>(write_) + n) % size);
}

// Copies the n samples that end delay samples before the write position, oldest first. With size
// 1000, write_ 100 and delay 150, end wraps from -50 to 950 and 10 samples come from 940 to 949.
// An empty ring leaves dst as it was.
void HistoryRing::Read(std::int16_t* dst, std::size_t n, std::int32_t delay) const {
  const auto size = static_cast<std::int64_t>(samples_.size());
  if (size == 0) return;
  n = std::min<std::size_t>(n, static_cast<std::size_t>(size));
  std::int64_t end = static_cast<std::int64_t>(write_) - delay;
  if (end < 0) end += size;
  if (end >= size) end -= size;
  // The caller keeps |delay| far below the size; this only guards the modulo below.
  end = ((end % size) + size) % size;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t at = ((end - static_cast<std::int64_t>(n) + static_cast<std::int64_t>(i)) % size + size) % size;
    dst[i] = samples_[static_cast<std::size_t>(at)];
  }
}

// ---- EchoDetector

EchoDetector::EchoDetector() {
  resampler_error_ = far_resampler_.Init(fs_, rs_, 1);
  if (resampler_error_ == 0) resampler_error_ = near_resampler_.Init(fs_, rs_, 1);
  Reset();
  Configure();
}

EchoDetector::~EchoDetector() {
  for (DumpFile* f : {&spkr_dump_, &mic_dump_, &delay_dump_, &corr_dump_, &state_dump_, &vote_dump_}) f->Close();
}

void EchoDetector::SetRange(int rate, int frame_length, int maximum_delay_ms, int minimum_delay_ms) {
  fs_ = rate;
  frame_length_ = std::max(frame_length, 1);
  maximum_delay_ms_ = maximum_delay_ms;
  minimum_delay_ms_ = minimum_delay_ms;
  Configure();
}

// Splits the transform between the searched delay range and the near block. A range of 300 ms at
// an rs_ of 1500 is 450 samples; with a filter_size_ of 200 the sum of 650 rounds up to a
// 1024-point transform, and filter_size_ grows to 574 to use it up. Histories and delay windows
// start over.
int EchoDetector::Configure() {
  if (fs_ < 8000) {
    KstDspTrace(webrtc::kTraceError,
                "EchoDetector::Configure() Sampling frequency is non-sensible. Assuming sampling rate of 8000Hz");
    fs_ = 8000;
  }
  int error = far_resampler_.SetRate(fs_, rs_);
  if (error == 0) error = near_resampler_.SetRate(fs_, rs_);
  if (error != 0) resampler_error_ = error;
  rs_ = std::max(rs_, 1500);
  // A range wider than half the largest transform would leave no room for the filter.
  const std::int32_t range = std::clamp((maximum_delay_ms_ - minimum_delay_ms_) * rs_ / 1000, 0, 512);
  std::int32_t e = filter_size_ + range;
  if (e > 1024) {
    e = 1024;
    if (filter_size_ < 200) {
      KstDspTrace(webrtc::kTraceError,
                  "EchoDetector::Configure() Latency requirements and FFT  limitations result in a smaller than "
                  "desired filter size %d\n",
                  filter_size_);
    }
  }
  // rdft needs a power of two, so the size is rounded up.
  log2_nfft_ = static_cast<std::int32_t>(std::ceil(std::log(static_cast<float>(e)) / std::log(2.0f)));
  nfft_ = 1 << log2_nfft_;
  nbins_ = nfft_ / 2 + 1;
  const std::int32_t m = nfft_ - range;
  if (m != filter_size_) {
    KstDspTrace(webrtc::kTraceError,
                "EchoDetector::Configure() Changing the desired filter size from %d to %d to maximize detector "
                "performance\n",
                filter_size_, m);
    filter_size_ = m;
  }
  rising_coef_ = TimeConstantToCoef(rising_time_, fs_, frame_length_);
  falling_coef_ = TimeConstantToCoef(falling_time_, fs_, frame_length_);

  const std::size_t frame = static_cast<std::size_t>(rs_ * frame_length_ / fs_ + 4);
  far_frame_.assign(frame, 0);
  near_frame_.assign(frame, 0);
  const auto n = static_cast<std::size_t>(nfft_);
  far_block_.assign(n, 0);
  near_block_.assign(n, 0);
  far_float_.assign(n, 0.0f);
  near_float_.assign(n, 0.0f);
  far_power_.assign(static_cast<std::size_t>(nbins_), 0.0f);
  near_power_.assign(static_cast<std::size_t>(nbins_), 0.0f);
  cross_.assign(n, 0.0f);
  // resize, not assign: with the same length the smoothed correlation and the votes carry over.
  R_.resize(n, 0.0f);
  votes_.resize(static_cast<std::size_t>(nfft_ - filter_size_), 0);
  const std::size_t history = static_cast<std::size_t>(5 * frame_length_ * rs_ / fs_ + minimum_delay_ms_ * rs_ / 1000 +
                                                       filter_size_ + nfft_);
  {
    webrtc::WriteLockScoped lock(history_lock_);
    far_history_.Assign(history);
  }
  near_history_.Assign(history);
  delay_median_.Resize(10);
  // Both windows start at 80 ms. The median ring has 11 slots, so six values on the same side of
  // 80 are needed before the median leaves it.
  delay_median_.Fill(80);
  delay_average_.Resize(20);
  delay_average_.Fill(80);
  fft_ip_.assign(n, 0);
  fft_w_.assign(n, 0.0f);
  // Zeroed fft_ip_ makes rdft build its tables, so this run on silence does that work ahead of the
  // first real block.
  rdft(n, 1, far_float_.data(), fft_ip_.data(), fft_w_.data());
  KstDspTrace(webrtc::kTraceError, "EchoDetector::Configure() Using NFFT = %d NFFTBINS = %d FILTSIZE = %d \n", nfft_,
              nbins_, filter_size_);
  return 0;
}

int EchoDetector::Reset() {
  smoothed_delay_ms_ = 0.0f;
  sample_counter_ = 0;
  peak_index_ = 0;
  {
    webrtc::WriteLockScoped lock(history_lock_);
    far_history_.Clear();
  }
  near_history_.Clear();
  return 0;
}

void EchoDetector::PushFar(const std::int16_t* samples, int count) {
  count = std::min(count, frame_length_);
  if (samples == nullptr || count < 1) return;
  const std::size_t n = far_resampler_.Process(samples, static_cast<std::size_t>(count), far_frame_.data(), far_frame_.size());
  // Far samples add and near samples subtract, so the counter is the far surplus. If each frame
  // gives 15 samples, two far frames and one near frame leave 15.
  sample_counter_ += static_cast<std::int32_t>(n);
  {
    webrtc::WriteLockScoped lock(history_lock_);
    far_history_.Write(far_frame_.data(), n);
  }
  FarDumpControl();
  spkr_dump_.Write(far_frame_.data(), n);
}

void EchoDetector::PushNear(const std::int16_t* samples, int count) {
  count = std::min(count, frame_length_);
  if (samples == nullptr || count < 1) return;
  const std::size_t n = near_resampler_.Process(samples, static_cast<std::size_t>(count), near_frame_.data(), near_frame_.size());
  sample_counter_ -= static_cast<std::int32_t>(n);
  near_history_.Write(near_frame_.data(), n);
  NearDumpControl();
  mic_dump_.Write(near_frame_.data(), n);
}

// Requests are acted on from the push call that writes the file. The flag is set even if opening
// failed, so a failed open is not retried on each frame.
void EchoDetector::FarDumpControl() {
  if (dumps_.requested && !far_dump_open_) {
    spkr_dump_.Open(dumps_.prefix, "echo_detector_spkr", dumps_.instance, ".pcm");
    far_dump_open_ = true;
  } else if (!dumps_.requested && far_dump_open_) {
    spkr_dump_.Close();
    far_dump_open_ = false;
  }
}

void EchoDetector::NearDumpControl() {
  if (dumps_.requested && !near_dumps_open_) {
    mic_dump_.Open(dumps_.prefix, "echo_detector_mic", dumps_.instance, ".pcm");
    delay_dump_.Open(dumps_.prefix, "echo_detector_delay", dumps_.instance, ".dat");
    corr_dump_.Open(dumps_.prefix, "echo_detector_corr", dumps_.instance, ".dat");
    state_dump_.Open(dumps_.prefix, "echo_detector_state", dumps_.instance, ".dat");
    vote_dump_.Open(dumps_.prefix, "echo_detector_vote", dumps_.instance, ".dat");
    near_dumps_open_ = true;
  } else if (!dumps_.requested && near_dumps_open_) {
    for (DumpFile* f : {&mic_dump_, &delay_dump_, &corr_dump_, &state_dump_, &vote_dump_}) f->Close();
    near_dumps_open_ = false;
  }
}

int EchoDetector::ProcesCorrelation() {
  // A surplus beyond 200 samples is dropped to 0, so the far block then ends at the newest sample
  // and the offset given to Read stays within 200 either way.
  if (sample_counter_ > 200 || sample_counter_ < -200) {
    KstDspTrace(webrtc::kTraceError, "EchoDetector::ProcesCorrelation() frameCounter %d \n", sample_counter_);
    sample_counter_ = 0;
  }
  const auto n = static_cast<std::size_t>(nfft_);
  const auto far_length = static_cast<std::size_t>(nfft_ - filter_size_);
  const auto near_length = static_cast<std::size_t>(filter_size_);
  {
    webrtc::ReadLockScoped lock(history_lock_);
    far_history_.Read(far_block_.data(), far_length, sample_counter_);
  }
  near_history_.Read(near_block_.data(), near_length, 0);
  // Multiplying spectra convolves, and convolving with a time-reversed near block is correlation,
  // so the product below needs no conjugate.
  std::reverse(near_block_.begin(), near_block_.begin() + static_cast<std::ptrdiff_t>(near_length));
  // Zero padding: far_length plus near_length is nfft_, so the circular result does not wrap onto
  // itself.
  std::fill(far_float_.begin(), far_float_.end(), 0.0f);
  std::fill(near_float_.begin(), near_float_.end(), 0.0f);
  std::copy(far_block_.begin(), far_block_.begin() + static_cast<std::ptrdiff_t>(far_length), far_float_.begin());
  std::copy(near_block_.begin(), near_block_.begin() + static_cast<std::ptrdiff_t>(near_length), near_float_.begin());
  rdft(n, 1, far_float_.data(), fft_ip_.data(), fft_w_.data());
  rdft(n, 1, near_float_.data(), fft_ip_.data(), fft_w_.data());

  // Power spectra as [DC, Nyquist, bin 1 .. bin nbins-2].
  auto power = [&](const std::vector<float>& s, std::vector<float>& p) {
    p[0] = s[0] * s[0];
    p[1] = s[1] * s[1];
    for (int k = 1; k < nbins_ - 1; ++k) p[static_cast<std::size_t>(k) + 1] = s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
  };
  power(far_float_, far_power_);
  power(near_float_, near_power_);
  // Dividing by the larger power holds each bin's magnitude at 1 or less, so loud bins do not
  // outweigh the rest; the added 1e8 pulls weak bins towards zero instead of lifting their noise.
  auto divisor = [&](std::size_t j) { return std::max(std::max(near_power_[j], far_power_[j]) + 1e8f, 1.0f); };
  cross_[0] = near_float_[0] * far_float_[0] / divisor(0);
  cross_[1] = near_float_[1] * far_float_[1] / divisor(1);
  for (int k = 1; k < nbins_ - 1; ++k) {
    const float nr = near_float_[2 * k], ni = near_float_[2 * k + 1];
    const float fr = far_float_[2 * k], fi = far_float_[2 * k + 1];
    const float d = divisor(static_cast<std::size_t>(k) + 1);
    cross_[2 * k] = (nr * fr - ni * fi) / d;
    cross_[2 * k + 1] = (nr * fi + ni * fr) / d;
  }
  rdft(n, -1, cross_.data(), fft_ip_.data(), fft_w_.data());
  // rdft leaves its inverse unscaled, and 2 / nfft_ restores the amplitude.
  const float scale = 2.0f / static_cast<float>(nfft_);
  // The two coefficients were derived for one update per frame of frame_length_ samples, so
  // calling at another pace changes the time constants.
  for (std::size_t i = 0; i < n; ++i) R_[i] = AsymmetricSmooth(cross_[i] * scale, rising_coef_, falling_coef_, R_[i]);

  // VoteForPeak over the lags a far block can reach.
  const std::size_t K = far_length;
  std::size_t max_at = 0, min_at = 0;
  for (std::size_t i = 1; i < K; ++i) {
    if (R_[i] > R_[max_at]) max_at = i;
    if (R_[i] < R_[min_at]) min_at = i;
  }
  // An echo path can invert the signal, so the deepest trough competes with the highest peak by
  // size.
  const std::size_t peak = R_[max_at] > -R_[min_at] ? max_at : min_at;
  const float peak_value = std::fabs(R_[peak]);
  // Index i stands for a delay of far_length - i samples, so stopping here leaves out delays at or
  // below the minimum.
  const std::int32_t voting = std::min<std::int32_t>(nfft_ - minimum_delay_ms_ * rs_ / 1000 - filter_size_,
                                                     static_cast<std::int32_t>(votes_.size()));
  for (std::int32_t i = 0; i < voting; ++i) {
    std::int16_t& vote = votes_[static_cast<std::size_t>(i)];
    const bool qualifies = static_cast<std::size_t>(i) == peak ? peak_value > peak_threshold_ : R_[static_cast<std::size_t>(i)] > peak_threshold_;
    vote = qualifies ? std::min<std::int16_t>(static_cast<std::int16_t>(vote + 1), maximum_votes_)
                     : std::max<std::int16_t>(static_cast<std::int16_t>(vote - 1), 0);
    // Votes move by one per call, so a lag starting at 0 must qualify in more than vote_threshold_
    // calls before it becomes peak_index_.
    if (static_cast<std::size_t>(i) == peak && qualifies && vote > vote_threshold_) {
      peak_index_ = i;
      echo_found_ = true;
    }
  }
  const std::int16_t largest = votes_.empty() ? 0 : *std::max_element(votes_.begin(), votes_.end());
  // The echo is given up only once every lag is below the threshold, so a call without a clear
  // peak keeps the last peak_index_ in use.
  if (largest < vote_threshold_) echo_found_ = false;

  const std::int32_t block_lag = (nfft_ - static_cast<std::int32_t>(peak) - filter_size_) * 1000 / std::max(rs_, 1);
  // Works from the confirmed peak_index_, not from this call's peak. With nfft_ 1024, filter_size_
  // 574, rs_ 1500 and index 300, 150 samples remain, which is 100 ms.
  if (echo_found_ && (nfft_ - peak_index_ - filter_size_) * 1000 > 0 && rs_ > 0) {
    std::int32_t v = (nfft_ - peak_index_ - filter_size_) * 1000 / rs_;
    v = std::clamp(v, minimum_delay_ms_, std::max(minimum_delay_ms_, maximum_delay_ms_));
    // Applied after the configured range, so 50 to 300 ms wins where the two differ.
    v = std::clamp(v, 50, 300);
    delay_median_.Push(v);
    // The median throws out single outliers and the average then smooths the steps it makes.
    delay_average_.Push(delay_median_.Median());
    smoothed_delay_ms_ = static_cast<float>(delay_average_.sum() / delay_average_.count());
  }
  if (delay_dump_.is_open()) {
    const float smoothed_lag = static_cast<float>(delay_median_.Median());
    const float found = echo_found_ ? 1.0f : 0.0f;
    const float record[7] = {static_cast<float>(block_lag), smoothed_lag, smoothed_delay_ms_,
                             std::trunc(smoothed_delay_ms_ - smoothed_lag), peak_value, found, found};
    delay_dump_.Write(record, 7);
  }
  return 0;
}

// Only notes the request; the files are opened by the next PushFar and PushNear.
void EchoDetector::EnableDumps(const std::string& prefix, unsigned instance) { dumps_.Enable(prefix, instance); }

void EchoDetector::DisableDumps() { dumps_.Disable(); }
