// A transport that plays a pseudo-random sequence and keeps what it records, and an engine
// observer that counts what reaches it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "audio/audio_device/include/audio_device.h"
#include "audio/voice_engine/include/voe_base.h"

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

// Where the played sequence shows up in what was recorded, from a frame on.
struct LoopCheck {
  bool found = false;
  bool bitExact = false;
  std::size_t checkedSamples = 0;
  double maxDelayErrorMs = 0;  // |reported total delay - age of the newest recorded sample|
};

inline LoopCheck checkLoop(SequenceTransport& transport, std::size_t fromFrame) {
  std::lock_guard lock(transport.mutex);
  LoopCheck check;
  const auto& frames = transport.recorded;
  const auto& rendered = transport.rendered;
  if (frames.size() <= fromFrame) return check;
  const auto& first = frames[fromFrame].samples;
  auto at = std::search(rendered.begin(), rendered.end(), first.begin(), first.end());
  if (at == rendered.end()) return check;
  check.found = true;
  check.bitExact = true;
  std::size_t r = static_cast<std::size_t>(at - rendered.begin());
  for (std::size_t f = fromFrame; f < frames.size(); ++f) {
    for (std::int16_t sample : frames[f].samples) {
      if (r >= rendered.size() || rendered[r] != sample) {
        check.bitExact = false;
        return check;
      }
      ++r;
      ++check.checkedSamples;
    }
    const double ageMs = static_cast<double>(frames[f].renderedBefore) - static_cast<double>(r);
    check.maxDelayErrorMs = std::max(check.maxDelayErrorMs, std::abs(ageMs / 16.0 - frames[f].totalDelayMs));
  }
  return check;
}

}  // namespace webrtc::test
