/*
 * Buffers played audio in a ring and hands it back in capture-sized blocks at a steady delay. Both
 * sides take the same lock, add to their running total and update their own cascade through Track
 * before touching the ring. A push reduces or maps its channels to the ring's layout; a pull first
 * decides how many held frames to consume, then copies them straight, returns silence, or maps
 * them onto the block by nearest position. The counters lost and filled record frames dropped and
 * frames made up.
 */
#include "voice/engine/eggtimer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "voice/engine/int_fifo.h"
#include "voice/engine/result.h"

namespace {

constexpr uint32_t kCascadeSteps = 100;
constexpr uint32_t kSumChunk = 32;

// Keeps the low 32 bits, so the 64-bit totals wrap in the timing records instead of overflowing.
int32_t Word(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Records the predicted position, updates the side's cascade and answers the position after.
void Track(level_cascade* cascade, uint32_t frames, uint32_t time, int32_t* record) {
  const LevelTracker* t = level_cascade_current(cascade);
  record[1] = static_cast<int32_t>(time);
  // The prediction has to be taken before the update below changes the tracker. drift carries
  // eight fraction bits: a drift of 256 over 480 frames moves the position by 480.
  record[2] = Word(static_cast<uint64_t>((int64_t{t->drift} * frames) >> 8) + static_cast<uint32_t>(t->estimate));
  level_cascade_update(cascade, static_cast<int32_t>(time), static_cast<int32_t>(frames));
  // The tracker is fetched again, so the last two values come from whichever one is current after
  // the update.
  t = level_cascade_current(cascade);
  record[3] = t->estimate;
  // Drift per millisecond becomes frames per second: 4096 is 16 frames per ms, recorded as 16000.
  record[4] = static_cast<int32_t>((int64_t{t->drift} * 1000) >> 8);
}

}  // namespace

int eggtimer_create(eggtimer** out, const eggtimer_settings* settings) {
  *out = nullptr;
  if (settings->mode > 2) return CDSP_ERR_UNSUPPORTED;
  // Modes 0 and 1 store a single channel, so mode_channels matters in mode 2 alone.
  const uint32_t channels = settings->mode == 2 ? settings->mode_channels : 1;
  if (channels == 0) return CDSP_ERR_UNSUPPORTED;
  // Computed in 64 bits: the margin comes from a device record and may be far beyond a word.
  const uint64_t frames = uint64_t{settings->max_delay} + settings->margin;
  if (frames == 0) return CDSP_ERR_UNSUPPORTED;
  if (frames * channels * 4 > kEggtimerMaxRingBytes) return CDSP_ERR_CREATE;
  auto* timer = new (std::nothrow) eggtimer{};
  if (!timer) return CDSP_ERR_CREATE;
  const int_fifo_config ring{static_cast<uint32_t>(frames), channels, 4};
  int result = int_fifo_create(&timer->ring, &ring);
  if (result == CDSP_OK) result = level_cascade_create(&timer->push_cascade, kCascadeSteps);
  if (result == CDSP_OK) result = level_cascade_create(&timer->pull_cascade, kCascadeSteps);
  if (result != CDSP_OK) {
    eggtimer_destroy(&timer);
    // Running out of memory is reported as a failed creation, the same code the size check above
    // gives.
    return result == CDSP_ERR_NO_MEMORY ? CDSP_ERR_CREATE : result;
  }
  timer->mode = settings->mode;
  timer->max_delay = settings->max_delay;
  timer->margin = settings->margin;
  timer->channels = channels;
  timer->max_block = settings->max_block;
  // Tracking is on from the start, and delay stays 0 until eggtimer_set_delay is called.
  timer->tracking = 1;
  *out = timer;
  return CDSP_OK;
}

void eggtimer_destroy(eggtimer** timer) {
  if (!*timer) return;
  int_fifo_destroy(&(*timer)->ring);
  delete *timer;
  *timer = nullptr;
}

void eggtimer_set_delay(eggtimer* timer, uint32_t ms, uint32_t rate) {
  std::lock_guard guard(timer->lock);
  // The product is formed in 64 bits and cut to max_delay, which the ring was sized for. 50 ms at
  // 16000 Hz gives 800 frames.
  timer->delay = static_cast<uint32_t>(std::min<uint64_t>(timer->max_delay, uint64_t{ms} * rate / 1000));
}

void eggtimer_set_tracking(eggtimer* timer, bool on, uint32_t rate) {
  std::lock_guard guard(timer->lock);
  if (on) {
    timer->tracking = 1;
  } else {
    // Equal rates make an untracked pull start from exactly one block; eggtimer_pull_echo also
    // reads a zero rate_out as that ratio.
    timer->rate_out = timer->rate_in = rate;
    timer->tracking = 0;
  }
}

void eggtimer_push_echo(eggtimer* timer, cdsp_scratch*, const float* samples, uint32_t frames, uint32_t channels,
                        uint32_t time) {
  if (!timer || !samples) return;
  std::lock_guard guard(timer->lock);
  // Frames count here before the write, so the total includes those a full ring turns away.
  timer->pushed_total += frames;
  timer->push_timing[0] = Word(timer->pushed_total);
  Track(&timer->push_cascade, frames, time, timer->push_timing);
  if (timer->mode == 0) {
    float sum[kSumChunk];
    const void* ptrs[1] = {sum};
    for (uint32_t done = 0; done < frames; done += kSumChunk) {
      // The channels are summed in pieces of 32 frames on the stack; a block of 100 goes out as
      // 32, 32, 32 and 4.
      const uint32_t n = std::min(kSumChunk, frames - done);
      std::memset(sum, 0, sizeof sum);
      for (uint32_t k = 0; k < channels; ++k) {
        const float* channel = samples + size_t{k} * frames + done;
        for (uint32_t i = 0; i < n; ++i) sum[i] += channel[i];
      }
      timer->lost += n - int_fifo_write(timer->ring, ptrs, n, 1);
    }
  } else if (timer->mode == 1) {
    // Just the first planar run is stored, whatever the channel count of the block.
    const void* ptrs[1] = {samples};
    timer->lost += frames - int_fifo_write(timer->ring, ptrs, frames, 1);
  } else if (channels <= timer->channels) {
    const void* ptrs[8];
    const void* const* list = ptrs;
    std::unique_ptr<const void*[]> many;
    // Up to eight channel pointers fit on the stack. A longer list is allocated, and if that fails
    // the block is not written.
    if (channels > 8) {
      many.reset(new (std::nothrow) const void*[channels]);
      if (!many) return;
      list = many.get();
    }
    auto** fill = const_cast<const void**>(list);
    for (uint32_t k = 0; k < channels; ++k) fill[k] = samples + size_t{k} * frames;
    timer->lost += frames - int_fifo_write(timer->ring, list, frames, channels);
  }
}

void eggtimer_pull_echo(eggtimer* timer, cdsp_scratch*, float* out, uint32_t frames, uint32_t channels,
                        uint32_t time) {
  // A refused call leaves out untouched and does not advance the totals.
  if (!timer || !out || frames == 0 || frames > timer->max_block || channels > timer->channels) return;
  std::lock_guard guard(timer->lock);
  timer->pulled_total += frames;
  timer->pull_timing[0] = Word(timer->pulled_total);
  Track(&timer->pull_cascade, frames, time, timer->pull_timing);

  const int64_t held = int_fifo_available(timer->ring);
  const int64_t delay = timer->delay;
  const int64_t margin = static_cast<int64_t>(timer->margin);
  int64_t target;
  if (timer->tracking) {
    // Takes what lies above the target delay, corrected by the position the pull cascade gives for
    // this time.
    target = held - delay - 1 + level_cascade_position(&timer->pull_cascade, static_cast<int32_t>(time));
  } else {
    target = timer->rate_out ? int64_t{frames} * timer->rate_in / timer->rate_out : int64_t{frames};
    // The fill left after the pull is kept between delay and delay + margin. With delay 800,
    // margin 160 and a block of 320, holding 1400 frames takes 440 and leaves 960, holding 1000
    // takes 200 and leaves 800, and holding 1200 takes a plain 320.
    if (held - target > delay + margin) {
      target = held - margin - delay;
    } else if (held - target < delay) {
      target = held - delay;
    }
  }
  target = std::clamp<int64_t>(target, 0, held);
  // A difference of one or two frames is ignored and the block is copied unchanged. This can ask
  // for slightly more than is held; the direct read below then zeroes the tail and counts it in
  // filled.
  if (target - frames < 3 && frames - target < 3) target = frames;
  timer->pull_timing[5] = static_cast<int32_t>(target);
  timer->pull_timing[6] = static_cast<int32_t>(held);

  // Up to eight reference channels fit the pointer list; the timer has at most mode_channels.
  void* ptrs[8];
  const uint32_t wanted = std::min(channels, 8u);
  auto point = [&](uint32_t frame) {
    for (uint32_t k = 0; k < wanted; ++k) ptrs[k] = out + size_t{k} * frames + frame;
  };

  if (target == frames) {
    point(0);
    const uint32_t got = int_fifo_read(timer->ring, ptrs, frames, wanted);
    for (uint32_t k = 0; k < channels; ++k) {
      float* channel = out + size_t{k} * frames;
      if (k >= wanted) std::fill(channel, channel + frames, 0.0f);
      else std::fill(channel + got, channel + frames, 0.0f);
    }
    timer->filled += frames - got;
    return;
  }
  // The ring is left alone here, so the held audio can grow towards the target delay.
  if (target < 1) {
    std::fill(out, out + size_t{channels} * frames, 0.0f);
    timer->filled += frames;
    return;
  }
  // Nearest-position map of `target` source frames onto `frames` output frames.
  int64_t previous = -1;
  int64_t taken = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    // This is i * target / frames rounded to the nearest frame. Six source frames onto four use
    // sources 0, 2, 3 and 5, dropping two; three onto four use 0, 1, 2 and 2, repeating one.
    const int64_t source = (int64_t{frames} + 2 * target * i) / (int64_t{2} * frames);
    // Output 0 maps to source 0, never the initial -1, so a repeated frame has an output frame
    // before it to copy.
    if (source == previous) {
      for (uint32_t k = 0; k < channels; ++k) out[size_t{k} * frames + i] = out[size_t{k} * frames + i - 1];
      timer->filled += 1;
      continue;
    }
    if (source > previous + 1) {
      const uint32_t gap = static_cast<uint32_t>(source - previous - 1);
      taken += int_fifo_skip(timer->ring, gap);
      timer->lost += gap;
    }
    point(i);
    const uint32_t got = int_fifo_read(timer->ring, ptrs, 1, wanted);
    taken += got;
    // When the ring is dry all channels are zeroed at this frame, otherwise just those past the
    // eight that were read.
    for (uint32_t k = got ? wanted : 0; k < channels; ++k) out[size_t{k} * frames + i] = 0.0f;
    if (!got) timer->lost += 1;
    previous = source;
  }
  // The map can end before the last source frame: eight onto four ends at source 6, so frame 7 is
  // skipped here to consume the full target.
  if (taken < target) {
    const uint32_t rest = static_cast<uint32_t>(target - taken);
    int_fifo_skip(timer->ring, rest);
    timer->lost += rest;
  }
}
