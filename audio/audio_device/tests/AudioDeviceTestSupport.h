// A transport that plays a pseudo-random sequence and keeps what it records, and an engine
// observer that counts what reaches it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_device/include/audio_device.h"
#include "audio/voice_engine/include/voe_base.h"
#include "platform/Clock.h"

namespace webrtc::test {

class SequenceTransport final : public AudioTransport {
 public:
  struct Frame {
    std::vector<std::int16_t> samples;
    std::uint32_t totalDelayMs;
    std::int32_t drift;
    std::uint64_t renderedBefore;  // samples handed out for playing when this frame arrived
  };

  std::int32_t RecordedDataIsAvailable(const void* audioSamples, std::uint32_t nSamples, std::uint8_t, std::uint8_t,
                                       std::uint32_t, std::uint32_t totalDelayMS, std::int32_t clockDrift, std::uint32_t,
                                       bool, std::uint32_t& newMicLevel) override {
    const auto* s = static_cast<const std::int16_t*>(audioSamples);
    std::lock_guard lock(mutex);
    recorded.push_back({std::vector<std::int16_t>(s, s + nSamples), totalDelayMS, clockDrift, rendered.size()});
    newMicLevel = 0;
    return 0;
  }
  std::int32_t NeedMorePlayData(std::uint32_t nSamples, std::uint8_t, std::uint8_t, std::uint32_t, void* audioSamples,
                                std::uint32_t& nSamplesOut) override {
    auto* out = static_cast<std::int16_t*>(audioSamples);
    std::lock_guard lock(mutex);
    for (std::uint32_t i = 0; i < nSamples; ++i) {
      out[i] = static_cast<std::int16_t>(random() & 0xffff);
      if (out[i] == 0) out[i] = 1;  // zero stays the mark of silence
      rendered.push_back(out[i]);
    }
    nSamplesOut = nSamples;
    return 0;
  }

  std::mutex mutex;
  std::minstd_rand random{20251214};
  std::vector<std::int16_t> rendered;
  std::vector<Frame> recorded;
};

class CountingObserver final : public VoiceEngineObserver {
 public:
  void CallbackOnError(int, int errCode) override {
    std::lock_guard lock(mutex);
    ++errors[errCode];
  }
  void CallbackOnAudioError(int apiCode, int errCode) override {
    std::lock_guard lock(mutex);
    audioErrors.emplace_back(apiCode, errCode);
  }
  int count(int code) {
    std::lock_guard lock(mutex);
    return errors[code];
  }
  std::vector<std::pair<int, int>> audio() {
    std::lock_guard lock(mutex);
    return audioErrors;
  }

  std::mutex mutex;
  std::map<int, int> errors;
  std::vector<std::pair<int, int>> audioErrors;
};

}  // namespace webrtc::test

namespace webrtc::test {

// Where the played sequence shows up in what was recorded, from a frame on. The sequence holds
// no zero, so a zero is silence the sink played when it ran out (an underflow). Around an
// underflow the server may replay or skip what it had taken ahead; the sequence is then found
// again near where it was, and only there. The sequence is first placed by the first frame from
// there on that holds no silence: a frame partly silent is in no place of what was played.
struct LoopCheck {
  bool found = false;
  std::size_t firstFrame = 0;    // the frame that placed the sequence
  bool inOrder = false;          // every sample is the sequence's next, but at an underflow
  bool bitExact = false;         // in order with no silence and no new start
  std::size_t checkedSamples = 0;
  std::size_t silentSamples = 0;
  std::size_t restarts = 0;      // places after an underflow where the sequence was found again
  double maxDelayErrorMs = 0;    // |reported total delay - age of the newest recorded sample|
  double medianDelayErrorMs = 0; // over the frames clear of underflows
  double p95DelayErrorMs = 0;
};

inline LoopCheck checkLoop(SequenceTransport& transport, std::size_t fromFrame) {
  constexpr std::size_t kRun = 16;               // samples that place a new start
  constexpr std::size_t kNearUnderflow = 2 * 160;  // how far from silence a new start may come
  constexpr std::ptrdiff_t kSearch = 16000;      // how far from the old place it is looked for
  std::lock_guard lock(transport.mutex);
  LoopCheck check;
  const auto& frames = transport.recorded;
  const auto& rendered = transport.rendered;
  const auto silent = [](const std::vector<std::int16_t>& s) { return std::find(s.begin(), s.end(), 0) != s.end(); };
  for (; fromFrame < frames.size() && silent(frames[fromFrame].samples); ++fromFrame) {
    check.silentSamples += static_cast<std::size_t>(std::count(frames[fromFrame].samples.begin(),
                                                               frames[fromFrame].samples.end(), std::int16_t{0}));
  }
  if (frames.size() <= fromFrame) return check;
  const auto& first = frames[fromFrame].samples;
  auto at = std::search(rendered.begin(), rendered.end(), first.begin(), first.end());
  if (at == rendered.end()) return check;
  check.found = true;
  check.firstFrame = fromFrame;

  std::vector<std::int16_t> recorded;
  for (std::size_t f = fromFrame; f < frames.size(); ++f) {
    recorded.insert(recorded.end(), frames[f].samples.begin(), frames[f].samples.end());
  }
  std::vector<double> errors;
  std::size_t r = static_cast<std::size_t>(at - rendered.begin());
  std::size_t lastDisturbance = 0;  // index after the newest silence or new start
  bool disturbed = false;
  std::size_t frame = fromFrame, frameEnd = frames[fromFrame].samples.size(), frameStart = 0;
  bool frameClear = true;
  for (std::size_t i = 0; i < recorded.size();) {
    if (recorded[i] == 0) {
      ++check.silentSamples;
      lastDisturbance = ++i;
      disturbed = true;
      frameClear = false;
    } else if (r < rendered.size() && rendered[r] == recorded[i]) {
      ++r;
      ++i;
      ++check.checkedSamples;
    } else {
      if (!disturbed || i - lastDisturbance > kNearUnderflow || i + kRun > recorded.size()) return check;
      const auto from = rendered.begin() + std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(r) - kSearch);
      const auto to = rendered.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(rendered.size()),
                                                                  static_cast<std::ptrdiff_t>(r) + kSearch);
      const auto again = std::search(from, to, recorded.begin() + static_cast<std::ptrdiff_t>(i),
                                     recorded.begin() + static_cast<std::ptrdiff_t>(i + kRun));
      if (again == to) return check;
      r = static_cast<std::size_t>(again - rendered.begin());
      ++check.restarts;
      lastDisturbance = i;
      frameClear = false;
      continue;
    }
    if (i == frameEnd) {  // a whole frame seen: its delay, when no underflow is near
      if (frameClear && (!disturbed || frameStart - lastDisturbance > 3 * 160)) {
        const double ageMs = (static_cast<double>(frames[frame].renderedBefore) - static_cast<double>(r)) / 16.0;
        errors.push_back(std::abs(ageMs - frames[frame].totalDelayMs));
      }
      frameClear = true;
      frameStart = frameEnd;
      if (++frame < frames.size()) frameEnd += frames[frame].samples.size();
    }
  }
  check.inOrder = true;
  check.bitExact = check.silentSamples == 0 && check.restarts == 0;
  if (!errors.empty()) {
    std::sort(errors.begin(), errors.end());
    check.maxDelayErrorMs = errors.back();
    check.medianDelayErrorMs = errors[errors.size() / 2];
    check.p95DelayErrorMs = errors[errors.size() * 95 / 100];
  }
  return check;
}

// Where sound starts in what was recorded and how the frame at `fromFrame` looks, for a failure.
inline std::string describeStart(SequenceTransport& transport, std::size_t fromFrame) {
  std::lock_guard lock(transport.mutex);
  const auto& frames = transport.recorded;
  std::ostringstream out;
  out << frames.size() << " frames recorded, " << transport.rendered.size() << " samples rendered";
  std::size_t firstSound = frames.size(), firstWhole = frames.size();
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const auto zeros = std::count(frames[f].samples.begin(), frames[f].samples.end(), std::int16_t{0});
    if (firstSound == frames.size() && zeros < static_cast<std::ptrdiff_t>(frames[f].samples.size())) firstSound = f;
    if (firstWhole == frames.size() && zeros == 0) firstWhole = f;
  }
  out << "; first frame with sound " << firstSound << ", first without silence " << firstWhole;
  if (fromFrame < frames.size()) {
    const auto& s = frames[fromFrame].samples;
    out << "; frame " << fromFrame << " holds " << std::count(s.begin(), s.end(), std::int16_t{0}) << " of " << s.size()
        << " samples silent, reported delay " << frames[fromFrame].totalDelayMs << " ms, rendered before it "
        << frames[fromFrame].renderedBefore;
  }
  return out.str();
}

// A monotonic clock that stands still until the test moves it, counting its readers: the capture
// thread reads it once a step, so a test can wait for the thread to have run past a point.
class SteppedClock final : public kst::platform::Clock {
 public:
  std::int64_t unixSeconds() override { return kst::platform::clock().unixSeconds(); }
  int millisecond() override { return kst::platform::clock().millisecond(); }
  std::int64_t monotonicMs() override {
    const std::int64_t now = nowMs_;
    std::lock_guard lock(mutex_);
    ++reads_;
    read_.notify_all();
    return now;
  }
  void skipMs(std::int64_t ms) { nowMs_ += ms; }
  // Bounded wait until the clock has been read `more` times after this call.
  bool waitForReads(int more, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = reads_ + static_cast<std::uint64_t>(more);
    return read_.wait_for(lock, limit, [&] { return reads_ >= target; });
  }

 private:
  std::atomic<std::int64_t> nowMs_{1000000};
  std::mutex mutex_;
  std::condition_variable read_;
  std::uint64_t reads_ = 0;
};

}  // namespace webrtc::test
