/*
 * Feeds a block echo canceller from a stream of frames and lines up its two inputs.
 * KstAec_BufferFarend queues loudspeaker samples in a ring; KstAec::Process queues microphone
 * samples, places the far-end read position from the reported delay, runs ProcessBlock on
 * 160-sample pairs and hands the result out through a third ring, so frames of 80 or 160 samples
 * both work. Everything lives in one KstAecInstance and no lock is taken here, so calls on an
 * instance must not overlap. The order is Create, KstAec_Init, then far and near frames in step;
 * until a far frame arrives after a reset, Process copies the microphone through.
 */
#include "audio/audio_processing/kst_aec/kst_aec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "audio/audio_processing/kst_aec/kst_aec_trace.h"

namespace {

// KstAec_Init stores this in init_marker and puts 0 back if allocation fails. The entry points
// that need an allocated state compare against it.
constexpr std::int16_t kInitMarker = 42;
// 10 ms at 16 kHz and 20 ms at 8 kHz.
constexpr int kBlock = 160;
// Gives Create's state its first dimensions. KstAec_Init replaces them with a length worked out
// from tail_ms.
constexpr int kFilterLength = 2048;
// 56 blocks, or 560 ms at 16 kHz, which leaves room above the longest accepted delay of 500 ms.
constexpr std::size_t kFarElements = 8960;
constexpr std::size_t kNearElements = 480;
constexpr std::size_t kOutElements = 480;
constexpr int kMaxDelayMs = 500;
constexpr int kMinDelayMs = 20;
constexpr int kSkewWarmupCalls = 25;
// Limit on the running sum in UpdateSoftReset, not on a number of calls: a surplus of 1 per call
// passes it on call 201, a surplus of 20 on call 11.
constexpr int kSoftResetLimit = 200;
// Indexed by noiseMode, so KstAec_Config must check for 0 to 3 before the lookup.
constexpr float kNoiseLevelDb[4] = {-10.0f, -15.0f, -20.0f, -24.0f};

// These numbers go into the log file as the first of the three 16-bit values of a record, so
// renumbering them changes the file's format.
enum LogKind : std::int16_t { kFarBuffered = 0, kBlockProcessed = 1, kSoftReset = 2, kFarMoved = 3, kFarRewound = 4 };

// Lets a caller record the error and return -1 in one expression. It dereferences the instance, so
// the null check has to come first.
int Fail(KstAecInstance* a, std::int32_t error) {
  a->last_error = error;
  return -1;
}

int FarReadable(const KstAecInstance* a) { return static_cast<int>(WebRtc_available_read(a->far_buffers[0])); }

// The far buffer's fill is sampled at the moment of the call, so log before the move, read or
// write that the record describes.
void Log(KstAecInstance* a, LogKind kind, int value) {
  if (a->buffer_logging) {
    a->pending_log.push_back({kind, static_cast<std::int16_t>(FarReadable(a)), static_cast<std::int16_t>(value)});
  }
}

// The list is emptied even when the log file is closed and Write drops the data, so records cannot
// pile up while there is nowhere to put them.
void FlushLog(KstAecInstance* a) {
  for (const auto& record : a->pending_log) a->buffer_log.Write(record.data(), sizeof record);
  a->pending_log.clear();
}

// Buffers and delays count samples of the band the canceller runs on (16 kHz at 32 and 48 kHz).
float SamplesToMs(const KstAecInstance* a, float samples) { return samples * 1000.0f / static_cast<float>(a->split_rate); }

// Partition 5 gives 5 * 160 * 1000 / 16000 = 50 ms at 16 kHz, and 100 ms at 8 kHz.
int PeakDelayMs(const KstAecInstance* a) {
  return a->state.strongest_partition * kBlock * 1000 / a->state.rate;
}

float ErleDb(const KstAecInstance* a) { return 10.0f * std::log10(std::max(a->state.block_ratio, 1.0f)); }

// The headroom of 256 is the middle of the 128 to 384 band, so a move lands as far as possible
// from both limits. The two smoothing weights must add up to 1, or the filtered delay would drift
// away from the reported one.
void ResetTrackerConstants(KstAecInstance* a) {
  a->first_weight = 0.5f;
  a->smoothing_old = 0.95f;
  a->smoothing_new = 0.05f;
  a->upper_threshold = 384.0f;
  a->lower_threshold = 128.0f;
  a->change_count = 25;
  a->headroom = 256;
}

// Smooths the reported delay and the buffered amount alike, compares them, and moves the far read
// position after more than change_count calls in a row outside the band on the same side. It must
// run after the first alignment in Process, so that the level it starts from belongs to the
// aligned position.
void TrackDelay(KstAecInstance* a, int delay_ms) {
  const int used = std::min(delay_ms, kMaxDelayMs);
  a->last_reported_delay = used;
  const int target = a->split_rate * used / 1000 - (a->resampling ? 1 : 0);
  // A value of -1 means no delay has been seen since the reset. The first one is taken at half
  // weight, which matches the half of the delay that Process leaves buffered: 100 ms at 16 kHz is
  // 1600 samples, and both start at 800.
  const float filtered = a->filtered_delay == -1
                             ? static_cast<float>(target) * a->first_weight
                             : static_cast<float>(a->filtered_delay) * a->smoothing_old +
                                   static_cast<float>(target) * a->smoothing_new;
  // Small results become 0, so a real delay can never look like the -1 that marks an empty filter.
  a->filtered_delay = filtered < 1.0f ? 0 : static_cast<std::int16_t>(filtered);
  const int readable = FarReadable(a);
  // Render and capture steps hand over frames in bursts, so the far end buffered at a call and
  // the reported delay jump by a frame and back, and the delay wanders by a millisecond with the
  // device's latency readings, while the echo stays put. Each move of the read position costs
  // the filter its convergence: the buffered far end is smoothed as the delay is, and only a
  // lead that stays out of its band moves the read position, once, to the band's middle.
  a->filtered_far = a->filtered_far < 0.0f ? static_cast<float>(readable)
                                           : a->filtered_far * a->smoothing_old +
                                                 static_cast<float>(readable) * a->smoothing_new;
  const int level = static_cast<int>(std::lround(a->filtered_far));
  // Samples by which the far end is read ahead of the echo that the reported delay announces.
  const int lead = a->filtered_delay - level;
  // A lead that jumps from below the band to above it restarts the count, because a run must stay
  // on one side to justify a move.
  if (lead > a->upper_threshold) {
    a->change_counter = a->last_difference < a->lower_threshold ? 0 : a->change_counter + 1;
  } else if (lead < a->lower_threshold && readable > 0 && a->last_difference <= a->upper_threshold) {
    // The mirror case. An empty far buffer does not count here, and neither does a lead that was
    // above the band on the previous call.
    a->change_counter += 1;
  } else {
    a->change_counter = 0;
  }
  a->last_difference = static_cast<std::int16_t>(lead);
  const bool realign = a->change_counter > a->change_count;
  if (realign) {
    a->known_delay = a->filtered_delay;
    // A negative request steps the reader back. With a filtered delay of 1600 and a level of 800
    // it is 800 + 256 - 1600 = -544, after which 1344 samples are buffered and the lead is 256.
    const int request = level + a->headroom - a->filtered_delay;
    Log(a, kFarMoved, request);
    // The ring reports how far it really moved, and that figure, not the request, corrects the
    // counters below.
    const int moved = WebRtc_MoveReadPtr(a->far_buffers[0], request);
    a->system_delay -= moved;
    // The smoothed level is shifted along with the reader. Left alone, it would creep to the new
    // position and keep the lead out of band for many more calls.
    a->filtered_far -= static_cast<float>(moved);
    a->change_counter = 0;
  }
  if (a->reported_delay_dump.is_open()) {
    const std::int32_t values[9] = {target,
                                    target - a->system_delay + kBlock,
                                    lead,
                                    a->change_counter,
                                    a->filtered_delay,
                                    realign ? 1 : 0,
                                    a->last_difference,
                                    a->known_delay,
                                    a->system_delay};
    a->reported_delay_dump.Write(values, sizeof values);
  }
}

// Only the lower band is processed; the upper band passes to the output, held back by the
// filter bank's block of delay so that both bands of a frame stay together. Input and output
// may be the same buffer.
void PassHighBand(KstAecInstance* a, const std::int16_t* in, std::int16_t* out, int count, bool delayed) {
  // Without an upper band there is nothing to carry, and the delay line stays as it was.
  if (in == nullptr || out == nullptr) return;
  std::int16_t line[2 * kBlock];
  std::memcpy(line, a->high_delay, sizeof a->high_delay);
  std::memcpy(line + kBlock, in, sizeof(std::int16_t) * count);
  // The last 160 samples of history plus input are kept, so the delay is 160 samples for either
  // frame size. With count 80, samples 80 to 239 of the line are saved and 0 to 79 go out.
  std::memcpy(a->high_delay, line + count, sizeof a->high_delay);
  std::memcpy(out, delayed ? line : line + kBlock, sizeof(std::int16_t) * count);
}

// Leaves softResets alone, since SoftReset counts those itself.
void FillMetrics(KstAecInstance* a, int delay_ms, std::int32_t drift) {
  KstAecMetrics& m = a->metrics;
  m.zero = 0;
  m.erleDb = ErleDb(a);
  m.delayMs = static_cast<float>(delay_ms);
  m.filteredDelayMs = SamplesToMs(a, a->filtered_delay);
  m.knownDelayMs = SamplesToMs(a, static_cast<float>(a->known_delay));
  m.peakDelayMs = static_cast<float>(PeakDelayMs(a));
  m.divergence = static_cast<float>(a->state.divergence);
  m.farBufferMs = SamplesToMs(a, static_cast<float>(FarReadable(a)));
  m.drift[0] = m.drift[1] = static_cast<float>(drift);
  m.skew = a->skew;
}

}  // namespace

// The path is joined to the name as it stands, so a folder must end in its separator: "dumps/"
// with "kstaec_far", 2 and "pcm" opens "dumps/kstaec_far2.pcm". An existing file is truncated, and
// a failed open leaves the stream closed.
void KstAecDumpStream::Open(const std::string& path, const char* name, int instance, const char* label) {
  Close();
  const std::string file = path + name + std::to_string(instance) + "." + label;
  file_ = std::fopen(file.c_str(), "wb");
}

// Does nothing on a closed stream, which lets the audio path call it for every block without
// testing whether dumps are on.
void KstAecDumpStream::Write(const void* data, std::size_t bytes) {
  if (file_ != nullptr) std::fwrite(data, 1, bytes, file_);
}

// Clearing the pointer makes a second call harmless; the destructor and Open both call this too.
void KstAecDumpStream::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

namespace KstAec {

// Builds the instance and its rings and writes *instance only on success. The state has dimensions
// but no buffers yet, so KstAec_Init must follow before any audio.
int Create(KstAecInstance** instance) {
  if (instance == nullptr) return -1;
  auto* a = new (std::nothrow) KstAecInstance;
  if (a == nullptr) return -1;
  a->state.Init(kBlock, kFilterLength, 1, 1);
  for (int i = 0; i < 3; ++i) {
    a->far_buffers[i] = WebRtc_CreateBuffer(kFarElements, sizeof(std::int16_t));
    a->near_buffers[i] = WebRtc_CreateBuffer(kNearElements, sizeof(std::int16_t));
    a->out_buffers[i] = WebRtc_CreateBuffer(kOutElements, sizeof(std::int16_t));
    // The pointer arrays start out null, so entries not reached before the failure are null when
    // Free walks over them.
    if (a->far_buffers[i] == nullptr || a->near_buffers[i] == nullptr || a->out_buffers[i] == nullptr) {
      Free(a);
      return -1;
    }
  }
  *instance = a;
  return 0;
}

// The rings are raw pointers owned by the instance, so they have to be released before the delete.
int Free(KstAecInstance* a) {
  if (a == nullptr) return 0;
  for (int i = 0; i < 3; ++i) {
    WebRtc_FreeBuffer(a->far_buffers[i]);
    WebRtc_FreeBuffer(a->near_buffers[i]);
    WebRtc_FreeBuffer(a->out_buffers[i]);
  }
  delete a;  // the dump streams close with it
  return 0;
}

// Empties the rings, forgets the delay and clears the learned filter, but keeps the rates,
// configuration, tail length and tracker constants. With far_started back at 0, Process passes the
// microphone through until the next far frame. The state must already be allocated.
int SoftReset(KstAecInstance* a) {
  KstAecTrace("KstAec::SoftReset() frame_counter = %d farbuf elements = %d", a->balance, FarReadable(a));
  Log(a, kSoftReset, 0);
  for (int i = 0; i < 3; ++i) {
    WebRtc_InitBuffer(a->far_buffers[i]);
    WebRtc_InitBuffer(a->near_buffers[i]);
    WebRtc_InitBuffer(a->out_buffers[i]);
  }
  a->skew_warmup = 0;
  a->skew = 0.0f;
  // Far frames go in unresampled again until Process has a fresh skew estimate after its warm-up
  // calls, or KstAec_Config sets the flag.
  a->resampling = 0;
  a->soft_reset_sum = 0;
  a->last_difference = 0;
  a->filtered_delay = -1;
  a->filtered_far = -1.0f;
  a->last_reported_delay = 0;
  a->known_delay = 0;
  a->system_delay = 0;
  a->far_started = 0;
  a->far_aligned = 0;
  a->frame_counter = 0;
  a->balance = 0;
  a->balance_next = 0;
  a->balance_seen = 0;
  ResetState(a->state);
  if (a->config.metricsMode) a->metrics.softResets += 1;
  if (a->resampler.Init(a->sound_card_rate) != 0) return Fail(a, KST_AEC_UNSPECIFIED_ERROR);
  return 0;
}

// Adds up how far the far end runs ahead and resets once the sum passes the limit. A single call
// without surplus clears the sum, so only an unbroken run leads to a reset.
void UpdateSoftReset(KstAecInstance* a) {
  // Whole blocks buffered beyond the filtered delay: 4800 readable against a delay of 1600 gives
  // 20.
  const int excess = (FarReadable(a) - a->filtered_delay) / kBlock;
  // The balance also counts the far frames on their way from the speaker back to the
  // microphone: a start with far frames ahead, a deeper playout, or render steps that run just
  // before capture steps leave it above zero for good while both ends keep the same pace. Only
  // the part it has grown by over the last second (or since the first call after a reset)
  // shows far frames arriving faster than near ones.
  const int window = KstAecInstance::kBalanceWindow;
  // While the history fills, slot 0 is the oldest; once it is full, the oldest is the slot about
  // to be overwritten, so it must be read before the store below.
  const int oldest = a->balance_seen < window ? a->balance_history[0] : a->balance_history[a->balance_next];
  const int growth = a->balance_seen == 0 ? 0 : a->balance - oldest;
  a->balance_history[a->balance_next] = a->balance;
  a->balance_next = (a->balance_next + 1) % window;
  a->balance_seen = std::min(a->balance_seen + 1, window);
  // Taking the smaller of balance and growth means that a balance merely climbing back from below
  // zero does not count as surplus.
  const int c = std::max(excess, std::min(a->balance, growth));
  if (c <= 0) {
    a->soft_reset_sum = 0;
    return;
  }
  a->soft_reset_sum += c;
  if (a->soft_reset_sum > kSoftResetLimit) {
    KstAecTrace("KstAec::UpdateSoftReset() resetting with new logic.");
    SoftReset(a);
  }
}

// Cancels echo in one near frame. A return of -1 with KST_AEC_BAD_PARAMETER_WARNING still delivers
// output: the delay was out of range and got clamped, or the skew estimate failed and was replaced
// by 0. With the other errors nothing is written to out.
int Process(KstAecInstance* a, const std::int16_t* near, const std::int16_t* near_high, std::int16_t* out,
            std::int16_t* out_high, std::int16_t count, std::int16_t delay_ms, std::int32_t drift) {
  if (a == nullptr) return -1;
  if (out == nullptr || near == nullptr) return Fail(a, KST_AEC_NULL_POINTER_ERROR);
  if (a->init_marker != kInitMarker) return Fail(a, KST_AEC_UNINITIALIZED_ERROR);
  if (count != 80 && count != kBlock) return Fail(a, KST_AEC_BAD_PARAMETER_ERROR);
  bool warning = false;
  int delay = delay_ms;
  if (delay < 0) {
    delay = 0;
    a->last_error = KST_AEC_BAD_PARAMETER_WARNING;
    warning = true;
  } else if (delay > kMaxDelayMs) {
    a->last_error = KST_AEC_BAD_PARAMETER_WARNING;
    warning = true;
  }

  // Pairs with the increment in KstAec_BufferFarend, so the balance holds steady while both ends
  // deliver frames at the same pace.
  a->balance -= 1;
  if (++a->frame_counter > 1000) {
    a->frame_counter = 0;
    KstAecTrace("KstAec::Process() frame_counter = %d ring buf elements = %d skew = %f", a->balance, FarReadable(a),
                static_cast<double>(a->skew));
  }
  // This may reset the instance and clear far_started, in which case the same call ends in the
  // pass-through branch below.
  UpdateSoftReset(a);

  // The log file follows the buffer_logging flag here, so a new path takes effect only after
  // logging has been off for one call.
  if (a->buffer_logging && !a->buffer_log.is_open()) {
    a->buffer_log.Open(a->dump_path, "aec_buffer_log", 0, "int16");
  } else if (!a->buffer_logging && a->buffer_log.is_open()) {
    a->buffer_log.Close();
  }
  a->pending_log.clear();

  bool skew_failed = false;
  if (a->config.skewMode) {
    if (a->skew_warmup < kSkewWarmupCalls) {
      ++a->skew_warmup;
    } else {
      if (a->resampler.EstimateSkew(drift, &a->skew) != 0) {
        a->skew = 0.0f;
        a->last_error = KST_AEC_BAD_PARAMETER_WARNING;
        skew_failed = true;
      }
      // Scales the estimate to a fraction of the sound-card samples in a frame: 160 samples at a
      // factor of 3 make 480, so 4.8 becomes 0.01.
      a->skew = a->skew / (static_cast<float>(count) * a->rate_factor);
      // Drift under one part in a thousand is left uncorrected. The flag and the skew apply from
      // the next far frame.
      a->resampling = std::fabs(a->skew) >= 0.001f ? 1 : 0;
      a->skew = std::clamp(a->skew, -0.5f, 1.0f);
      a->skew_dump.Write(&a->skew, sizeof a->skew);
    }
  }

  const int used_delay = std::clamp(delay, kMinDelayMs, kMaxDelayMs);
  // With no far end there is no echo to remove. The upper band goes out undelayed here because the
  // lower band does too.
  if (!a->far_started) {
    std::memcpy(out, near, sizeof(std::int16_t) * count);
    PassHighBand(a, near_high, out_high, count, false);
    return skew_failed || warning ? -1 : 0;
  }
  if (!a->far_aligned) {
    // Keep half of the reported delay buffered; the tracker refines it from there.
    const int keep = std::max(used_delay, 60) * a->split_rate / 1000 / 2;
    // Negative when too little is buffered: one far block of 160 against a keep of 480 steps the
    // reader back by 320.
    const int request = FarReadable(a) - keep;
    Log(a, kFarMoved, request);
    a->system_delay -= WebRtc_MoveReadPtr(a->far_buffers[0], request);
    a->far_aligned = 1;
  }
  TrackDelay(a, used_delay);

  // 80-sample frames gather in the near ring until a whole block is there, so nothing is read
  // or written past `count`.
  WebRtc_WriteBuffer(a->near_buffers[0], near, static_cast<std::size_t>(count));
  std::int16_t far_block[kBlock], near_block[kBlock], out_block[kBlock];
  // With 80-sample frames the body runs on every second call.
  while (WebRtc_available_read(a->near_buffers[0]) >= static_cast<std::size_t>(kBlock)) {
    const int readable = FarReadable(a);
    // When the far end runs short, the reader steps back and replays older samples to fill the
    // block: 100 readable means going back 60.
    if (readable < kBlock) {
      Log(a, kFarRewound, readable - kBlock);
      WebRtc_MoveReadPtr(a->far_buffers[0], -(kBlock - readable));
    }
    Log(a, kBlockProcessed, kBlock);
    WebRtc_ReadBuffer(a->far_buffers[0], nullptr, far_block, kBlock);
    WebRtc_ReadBuffer(a->near_buffers[0], nullptr, near_block, kBlock);
    ProcessBlock(a->state, near_block, far_block, out_block);
    WebRtc_WriteBuffer(a->out_buffers[0], out_block, kBlock);
    a->far_delay_dump.Write(far_block, sizeof far_block);
    a->near_dump.Write(near_block, sizeof near_block);
    a->out_dump.Write(out_block, sizeof out_block);
    a->system_delay -= kBlock;
  }
  const int available = static_cast<int>(WebRtc_available_read(a->out_buffers[0]));
  // The first 80-sample frame after a reset finds no output yet, so the reader steps back 80. The
  // block finished on the next call then yields 160 samples, 80 for that call and 80 for the one
  // after, and the rings stay in step.
  if (available < count) WebRtc_MoveReadPtr(a->out_buffers[0], -(count - available));
  WebRtc_ReadBuffer(a->out_buffers[0], nullptr, out, static_cast<std::size_t>(count));
  PassHighBand(a, near_high, out_high, count, true);

  if (a->config.metricsMode) FillMetrics(a, used_delay, drift);
  FlushLog(a);
  return skew_failed || warning ? -1 : 0;
}

}  // namespace KstAec

// Sets up or restarts the instance for a pair of rates; everything learned is lost. The marker is
// set before SoftReset and KstAec_Config because the latter refuses to run without it.
int KstAec_Init(KstAecInstance* a, std::int32_t sample_rate, std::int32_t sound_card_rate) {
  if (a == nullptr) return -1;
  if ((sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000) ||
      sound_card_rate < 1 || sound_card_rate > 96000) {
    return Fail(a, KST_AEC_BAD_PARAMETER_ERROR);
  }
  a->sample_rate = sample_rate;
  a->sound_card_rate = sound_card_rate;
  if (a->resampler.Init(sound_card_rate) != 0) return Fail(a, KST_AEC_UNSPECIFIED_ERROR);
  a->init_marker = kInitMarker;
  a->split_rate = sample_rate == 32000 || sample_rate == 48000 ? 16000 : sample_rate;
  std::fill(std::begin(a->high_delay), std::end(a->high_delay), std::int16_t{0});
  // A transform or filter bank that cannot be created must not leave a half-built state behind.
  // The filter runs on the 16 kHz band at 32 and 48 kHz, so its length counts samples of that
  // band: a tail in samples of the full rate would be two or three times too long.
  if (!KstAec::Allocate(a->state, kBlock, a->split_rate * a->tail_ms / 1000, 1, 1, a->split_rate)) {
    a->init_marker = 0;
    return Fail(a, KST_AEC_UNSPECIFIED_ERROR);
  }
  if (KstAec::SoftReset(a) != 0) return -1;
  // A start is no reset: the flag tells the echo controller a running canceller lost its echo.
  a->state.reset_flag = 0;
  a->rate_factor = static_cast<float>(sound_card_rate) / static_cast<float>(a->split_rate);
  ResetTrackerConstants(a);
  // The stored configuration is applied again because it writes into the state that was just
  // rebuilt, and because SoftReset cleared the resampling flag.
  if (KstAec_Config(a, a->config) != 0) return Fail(a, KST_AEC_UNSPECIFIED_ERROR);
  KstAecTrace("KstAec_Init() sampFreq = %d scSampFreq = %d", sample_rate, sound_card_rate);
  return 0;
}

// All ranges are checked before anything is stored, so a rejected configuration leaves the
// previous one in force.
int KstAec_Config(KstAecInstance* a, KstAecConfig config) {
  if (a == nullptr) return -1;
  if (a->init_marker != kInitMarker) return Fail(a, KST_AEC_UNINITIALIZED_ERROR);
  if (config.nlpMode < 0 || config.nlpMode > 2 || config.noiseMode < 0 || config.noiseMode > 3 ||
      config.delayMs < kMinDelayMs || config.delayMs > kMaxDelayMs) {
    return Fail(a, KST_AEC_BAD_PARAMETER_ERROR);
  }
  const std::int32_t delay_mode = config.delayMode;
  a->config = config;
  a->resampling = config.skewMode;
  a->state.nlp_level = config.nlpMode;
  a->state.psycho_nlp = config.psychoNlp;
  a->state.suppressor.set_noise_suppression_db(kNoiseLevelDb[config.noiseMode]);
  a->config.delayMode = 0;
  KstAecTrace("KstAec_Config() skew = %s nlp_mode = %d noise_mode = %d delay_mode = %d psycho_nlp = %s delay_ms = %d",
              config.skewMode ? "true" : "false", config.nlpMode, config.noiseMode, delay_mode,
              config.psychoNlp ? "true" : "false", config.delayMs);
  return 0;
}

// Queues one far frame, resampled first if drift correction is on. The first call after a reset
// ends the pass-through in Process.
int KstAec_BufferFarend(KstAecInstance* a, const std::int16_t* farend, std::int16_t count) {
  if (a == nullptr) return -1;
  if (farend == nullptr) return Fail(a, KST_AEC_NULL_POINTER_ERROR);
  if (a->init_marker != kInitMarker) return Fail(a, KST_AEC_UNINITIALIZED_ERROR);
  if (count != 80 && count != kBlock) return Fail(a, KST_AEC_BAD_PARAMETER_ERROR);
  a->balance += 1;
  a->far_dump.Write(farend, sizeof(std::int16_t) * count);
  std::int16_t resampled[DriftResampler::MaxOutput(kBlock)];
  const std::int16_t* samples = farend;
  std::size_t n = static_cast<std::size_t>(count);
  if (a->resampling) {
    n = a->resampler.Resample({farend, n}, a->skew, resampled);
    samples = resampled;
  }
  // Counts the samples really queued, which after resampling can differ from count.
  a->system_delay += static_cast<int>(n);
  a->pending_log.clear();
  Log(a, kFarBuffered, static_cast<int>(n));
  FlushLog(a);
  WebRtc_WriteBuffer(a->far_buffers[0], samples, n);
  a->far_started = 1;
  return 0;
}

// Rebuilds the whole canceller at the current rates. A length of 0 or less is refused by Allocate,
// which leaves the instance uninitialised until a later KstAec_Init succeeds.
int KstAec_SetTailLength(KstAecInstance* a, int ms) {
  if (a == nullptr) return 0;
  a->tail_ms = ms;
  return KstAec_Init(a, a->sample_rate, a->sound_card_rate);
}

// Just records the wish; the next Process call opens or closes the file.
int KstAec_SetBufferLogging(KstAecInstance* a, const char* path, bool on) {
  if (a == nullptr) return 0;
  a->buffer_logging = on;
  a->dump_path = path != nullptr ? path : "";
  return 0;
}

int KstAec_EnableDumps(KstAecInstance* a, const char* path, int instance_number) {
  if (a == nullptr) return 0;
  const std::string folder = path != nullptr ? path : "";
  a->skew_dump.Open(folder, "kstaec_skew", instance_number, "int16");
  a->far_delay_dump.Open(folder, "kstaec_far_delay", instance_number, "pcm");
  a->far_dump.Open(folder, "kstaec_far", instance_number, "pcm");
  a->near_dump.Open(folder, "kstaec_near", instance_number, "pcm");
  a->out_dump.Open(folder, "kstaec_out", instance_number, "pcm");
  a->reported_delay_dump.Open(folder, "kstaec_reported_delay", instance_number, "int32");
  return 0;
}

// The buffer log is not in this list, because it follows its own flag in Process.
int KstAec_DisableDumps(KstAecInstance* a) {
  if (a == nullptr) return 0;
  for (KstAecDumpStream* s : {&a->skew_dump, &a->far_delay_dump, &a->far_dump, &a->near_dump, &a->out_dump,
                              &a->reported_delay_dump}) {
    s->Close();
  }
  return 0;
}

int KstAec_GetFarBufferMs(const KstAecInstance* a) {
  return a == nullptr ? 0 : FarReadable(a) * 1000 / a->split_rate;
}

// Reflects the latest block alone, with no averaging.
float KstAec_GetErleDb(const KstAecInstance* a) { return a == nullptr ? 0.0f : ErleDb(a); }

// Returns the snapshot from the last Process call that ran with metricsMode on and got past the
// pass-through branch.
int KstAec_GetMetrics(KstAecInstance* a, KstAecMetrics* metrics) {
  if (a == nullptr) return -1;
  if (metrics == nullptr) return Fail(a, KST_AEC_NULL_POINTER_ERROR);
  if (a->init_marker != kInitMarker) return Fail(a, KST_AEC_UNINITIALIZED_ERROR);
  *metrics = a->metrics;
  return 0;
}

int KstAec_GetPeakDelayMs(const KstAecInstance* a) { return a == nullptr ? 0 : PeakDelayMs(a); }

// Reading clears the flag, so a reset is reported once, whether it came from SoftReset or from
// divergence inside FilterBlock.
int KstAec_TakeResetFlag(KstAecInstance* a) {
  if (a == nullptr) return 0;
  const int flag = a->state.reset_flag;
  a->state.reset_flag = 0;
  return flag;
}

int KstAec_GetEchoCorrelation(const KstAecInstance* a, float* mean, int* weak) {
  if (a == nullptr || mean == nullptr || weak == nullptr) return -1;
  *mean = a->state.echo_correlation;
  *weak = *mean <= 0.5f ? 1 : 0;
  return 0;
}

int KstAec_GetEchoStatus(KstAecInstance* a, int* status) {
  if (a == nullptr) return -1;
  if (status == nullptr) return Fail(a, KST_AEC_NULL_POINTER_ERROR);
  if (a->init_marker != kInitMarker) return Fail(a, KST_AEC_UNINITIALIZED_ERROR);
  *status = a->state.echo_state;
  return 0;
}

int KstAec_GetDelayMetrics(KstAecInstance* a, int* median, int* std) {
  if (a == nullptr) return -1;
  if (median == nullptr || std == nullptr) return Fail(a, KST_AEC_NULL_POINTER_ERROR);
  if (a->init_marker != kInitMarker) return Fail(a, KST_AEC_UNINITIALIZED_ERROR);
  return 0;
}

// Success does not clear the stored code, so it is meaningful only right after a call that
// returned -1.
std::int32_t KstAec_GetLastError(const KstAecInstance* a) { return a == nullptr ? -1 : a->last_error; }
