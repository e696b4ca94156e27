// The library through its inner interface on a scripted system sub-system (the WAV-file devices
// are real), with the host's log lines kept and WAV images made in memory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateTempDir.h"
#include "ScriptedSubSystem.h"
#include "voice/client/GlobalLog.h"
#include "voice/client/LibraryAPI.h"
#include "voice/client/OVCL.h"

namespace library_test {

// The host's log callback: "ID text" lines.
struct HostLog {
  std::mutex lock;
  std::vector<std::string> lines;
  static void OnLog(void* context, int32_t, const char* id, const char* text) {
    auto* self = static_cast<HostLog*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->lines.push_back(std::string(id) + " " + text);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return lines.size();
  }
};

// Every record written so far reaches the host's callback.
inline void Deliver() {
  OVCL::GlobalLog log;
  log.Router()->FlushAll();
  OVCL_DoCallbacks();
}

// Results of asynchronous calls, in order.
struct Results {
  std::mutex lock;
  std::vector<int32_t> values;
  static void On(OVCL_Result result, void* context) {
    auto* self = static_cast<Results*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->values.push_back(result);
  }
  size_t Size() {
    std::lock_guard<std::mutex> guard(lock);
    return values.size();
  }
  // Runs the host's callbacks until n results came, up to a generous limit.
  bool WaitFor(size_t n, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (Size() < n && std::chrono::steady_clock::now() < end) {
      OVCL_DoCallbacks();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Size() >= n;
  }
};

// A 16-bit PCM WAV image.
inline std::string WavImage(uint32_t rate, uint16_t channels, uint32_t frames,
                            const std::function<int16_t(uint32_t frame, uint16_t channel)>& sample = nullptr) {
  std::string out;
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  uint32_t data = frames * channels * 2;
  out += "RIFF";
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(data);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint16_t c = 0; c < channels; ++c) u16(static_cast<uint16_t>(sample ? sample(f, c) : 0));
  }
  return out;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A library initialised on the scripted sub-system, shut down at the end.
struct Library {
  OVCL::testing::ScriptedSubSystem subsystem;
  HostLog log;
  OVCL_LibraryConfig config{};

  // `audio` stands in for the scripted sub-system when given.
  explicit Library(uint32_t level = 512, OVCL::SubSystem* audio = nullptr) {
    ovcl_test::PrivateTempDir();
    config.logging.level = level;
    config.logging.callback = &HostLog::OnLog;
    config.logging.context = &log;
    OVCL::SetSubSystemOverride(audio != nullptr ? audio : &subsystem);
  }
  int32_t Init() { return OVCL_Initialize(&config, "2.8.1"); }
  ~Library() {
    OVCL_Shutdown();
    OVCL::SetSubSystemOverride(nullptr);
  }
};

}  // namespace library_test
