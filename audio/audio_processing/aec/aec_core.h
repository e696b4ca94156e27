// The floating-point echo canceller core behind the canceller front end: 64-sample blocks
// and 65 bins, a partitioned frequency-domain adaptive filter of P partitions (10 to 60) with
// normalised step size and error threshold, a coherence-based non-linear processor with
// overdrive and comfort noise, the high band at 32000 Hz, echo metrics (ERL, ERLE, A_NLP),
// delay logging, a delay filter on the strongest partition, a correlation detector, a reset
// flag and metric records written to files the front end opens.
//
// Threads: AecCore_ProcessFrame runs on the capture thread. The setters and readers below may
// come from other threads without a lock: P, the delay-filter switch, the NLP mode and the
// metrics and delay-logging switches are taken at the start of a block, so a block uses one
// value throughout; the record files and the delay histogram are handed over under the block
// lock, which a block holds while it runs, so no file is closed while a block writes to it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "audio/audio_processing/aec/aec_delay_logging.h"

namespace aec {

inline constexpr int kPartLen = 64;
inline constexpr int kPartLen1 = kPartLen + 1;
inline constexpr int kPartLen2 = kPartLen * 2;
inline constexpr int kFrameLen = 80;  // samples per AecCore_ProcessFrame call
inline constexpr int kMinPartitions = 10;
inline constexpr int kMaxPartitions = 60;
inline constexpr int kDefaultPartitions = 30;
inline constexpr int kFarBufferPartitions = 250;
inline constexpr int kCounterMax = 15;  // delay-filter counters run 0 .. 15

using Spectrum = std::array<std::array<float, kPartLen1>, 2>;  // [0] real, [1] imaginary

struct PowerLevel {
  float sfrsum = 0;  // energy over the current sub-frame of 4 blocks
  int sfrcounter = 0;
  float framelevel = 0;  // mean square over the last sub-frame
  float frsum = 0;
  int frcounter = 0;
  float minlevel = 0;
  float averagelevel = 0;
};

struct EchoStats {
  float instant = 0, average = 0, min = 0, max = 0, sum = 0, hisum = 0, himean = 0;
  int counter = 0, hicounter = 0;
};

// A record file handle with the front end's "aec_*" file behind it; null when not open.
struct RecordFiles {
  std::FILE* nlp_mode = nullptr;
  std::FILE* part_energy = nullptr;
  std::FILE* inst_erle = nullptr;  // created by the front end, never written
  std::FILE* reset = nullptr;
};

struct AecCore {
  // Kept across initialisation.
  std::atomic<int> requested_partitions{kDefaultPartitions};
  std::atomic<int> requested_delay_filtering{0};
  std::atomic<int> requested_nlp_mode{1};
  std::atomic<int> requested_metrics{0};
  std::atomic<int> requested_delay_logging{0};
  std::array<float, kMaxPartitions> partition_energy{};
  std::array<int, kMaxPartitions> delay_counter{};
  std::mutex block_lock;  // held through a block; guards `records`, `metric_logging` and `delay_logger`
  RecordFiles records;
  bool metric_logging = false;

  // Taken from the requested values at the start of each block.
  int num_partitions = kDefaultPartitions;
  bool delay_filtering = false;
  int nlp_mode = 1;
  bool metrics_on = false;
  bool delay_logging = false;

  // Set by initialisation.
  int samp_freq = 0;  // 0 until initialised
  int mult = 1;       // 1 at 8000 Hz, 2 at 16000 and 32000 Hz
  float normal_mu = 0.5f;
  float normal_error_threshold = 1.5e-6f;

  // Near end and output, buffered from frames into blocks.
  std::array<float, kFrameLen + kPartLen2> near_buf{}, near_buf_h{};
  int near_count = 0;
  std::array<float, kFrameLen + kPartLen2 * 2> out_buf{}, out_buf_h{}, out_buf_linear{};
  int out_count = 0;

  // Far end: the time samples of the partition being gathered and a ring of partitions.
  std::array<float, kPartLen2> far_pre{};
  int far_pre_count = 0;
  struct FarPartition {
    Spectrum xf;   // unwindowed
    Spectrum xfw;  // windowed for the coherence
    std::array<float, kPartLen> time;
  };
  std::array<FarPartition, kFarBufferPartitions> far_ring{};
  int far_write = 0;
  int far_read = 0;
  int far_available = 0;  // written and not yet read
  int far_written = 0;    // ever written, up to the ring size: how far the read may step back
  int known_delay = 0;

  // Adaptive filter.
  std::array<Spectrum, kMaxPartitions> xf_buf{};   // far-end spectrum history
  std::array<Spectrum, kMaxPartitions> wf_buf{};   // filter coefficients, adapting
  std::array<Spectrum, kMaxPartitions> wf_out{};   // the output's copy of them
  std::array<Spectrum, kMaxPartitions> xfw_buf{};  // windowed far-end history, a ring
  int xfw_newest = 0;                              // xfw_buf slot of the newest partition
  int xf_buf_block_pos = 0;
  // Smoothed block energies: the two filters' errors (which one the output takes), and the near
  // end, the output filter's echo estimate and error (double talk).
  float adapting_error_pow = 0, out_error_pow = 0;
  float near_pow = 0, estimate_pow = 0, out_filter_error_pow = 0;
  bool out_filter_cancels = false;  // the output filter has taken 10 dB out since the last reset
  std::array<float, kPartLen1> x_pow{}, d_pow{}, d_min_pow{}, d_init_min_pow{};
  std::array<float, kPartLen1> noise_pow{};
  int noise_est_ctr = 0;
  std::array<float, kPartLen2> d_buf{}, d_buf_h{}, e_buf{};
  std::array<float, kPartLen> out_overlap{};

  // Non-linear processor.
  std::array<float, kPartLen1> sd{}, se{}, sx{};
  Spectrum sde{}, sxd{};
  float h_nl_fb_min = 1, h_nl_fb_local_min = 1, h_nl_xd_avg_min = 1;
  int far_talk_blocks = 0;  // blocks since the far end last was silent
  int h_nl_new_min = 0, h_nl_min_ctr = 0;
  float over_drive = 2, over_drive_sm = 2;
  int delay_idx = 0;  // strongest partition, after the delay filter when it is on
  int delay_est_ctr = 0;
  int st_near_state = 0;
  std::int16_t echo_state = 0;
  std::int16_t divergence_state = 0;
  std::uint32_t seed = 777;

  // Echo metrics.
  PowerLevel farlevel, nearlevel, linoutlevel, nlpoutlevel;
  mutable std::mutex stats_lock;  // guards erl, erle and a_nlp
  EchoStats erl, erle, a_nlp;
  int state_counter = 0;

  DelayLogger delay_logger;

  // Correlation detector and reset flag, read by the front end from other threads.
  int detector_idle = 1;
  int arming_counter = 0;
  float smoothed_cross = 0, smoothed_near = 0, smoothed_estimate = 0;
  std::atomic<float> correlation_ratio{0};
  float correlation_threshold = 0.05f;
  float smoothed_decision = 0;
  std::atomic<int> correlation_state{0};
  std::atomic<int> reset_flag{0};
  std::atomic<float> near_sum{0}, error_sum{0};
  std::atomic<int> reported_delay_idx{0};
};

// The core on the heap (it holds the 60-partition storage); null when out of memory.
AecCore* AecCore_Create();
void AecCore_Free(AecCore* core);
// 8000, 16000 or 32000 Hz (the lower band runs at 16000 Hz there); 0, or -1 for another rate.
// Resets everything but P, the partition energies and counters, the switches and the files.
int AecCore_Init(AecCore* core, int samp_freq);

// Far-end samples of the lower band, any count; every 64 become one partition.
void AecCore_BufferFarend(AecCore* core, const float* farend, int samples);
// Moves the far-end read position by `elements` partitions (forward drops, backward repeats),
// as far as the buffer allows; returns the partitions moved.
int AecCore_MoveFarReadPtr(AecCore* core, int elements);
int AecCore_FarendPartitions(const AecCore* core);
// One frame of kFrameLen samples (in 16-bit scale) per band: runs every whole block buffered
// and writes kFrameLen output samples. The upper band (`nearend_h`, `out_h`) is used at
// 32000 Hz only, and there both must be given. `known_delay` (samples) moves the far-end read
// position when it changes by a partition. `out_linear`, when not null, gets the adaptive
// filter's error before the NLP, timed as `out`. 0, or -1 (nothing done) before initialisation
// or without the upper band at 32000 Hz.
int AecCore_ProcessFrame(AecCore* core, const float* nearend, const float* nearend_h, int known_delay,
                         float* out, float* out_h, float* out_linear = nullptr);

// Front-end fields.
int AecCore_SetPartitions(AecCore* core, int partitions);  // 10 .. 60; -1 otherwise
int AecCore_Partitions(const AecCore* core);
void AecCore_SetDelayFiltering(AecCore* core, bool on);
int AecCore_SetNlpMode(AecCore* core, int mode);  // 0 .. 2; -1 otherwise
void AecCore_SetMetrics(AecCore* core, bool on);
int AecCore_DelayIndex(const AecCore* core);
void AecCore_EchoCorrelation(const AecCore* core, float* ratio, int* state);
float AecCore_InstantErleDb(const AecCore* core);
int AecCore_TakeResetFlag(AecCore* core);
// Stores the four handles (any may be null), then turns metric logging on.
void AecCore_EnableMetricsLogging(AecCore* core, const RecordFiles& files);
// Closes the files that are open, clears the handles and turns metric logging off.
void AecCore_DisableMetricsLogging(AecCore* core);
// Delay logging (off at creation, kept across initialisation); the histogram counts each
// block's delay estimate, in blocks, since initialisation or the last take.
void AecCore_SetDelayLogging(AecCore* core, bool on);
std::array<int, kDelayHistoryBlocks> AecCore_TakeDelayHistogram(AecCore* core);
void AecCore_EchoStats(const AecCore* core, EchoStats* erl, EchoStats* erle, EchoStats* a_nlp);

}  // namespace aec
