// The microphone's level as the capture step hands it to the engine. Reading or setting it asks
// the sound server and waits for the answer; the server does not run real-time, so on a busy
// machine an answer takes 50 ms and more. With a worker the asks run on a thread of their own and
// the real-time capture step only reads the last level and posts; without one (a test stepping
// the device) they run in place.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace webrtc {

class MicrophoneLevel {
 public:
  using Read = std::function<std::optional<std::uint32_t>()>;
  using Write = std::function<bool(std::uint32_t)>;
  // Reads the level once, in place.
  MicrophoneLevel(Read read, Write write, bool worker);
  ~MicrophoneLevel();
  MicrophoneLevel(const MicrophoneLevel&) = delete;
  MicrophoneLevel& operator=(const MicrophoneLevel&) = delete;

  std::uint32_t level() const;
  // The level is read again (a user or another program may have moved it).
  void refresh();
  // The engine's new level; with a worker it is the level at once, and a failed write reads back.
  void set(std::uint32_t level);

 private:
  void work();

  const Read read_;
  const Write write_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint32_t level_ = 0;
  bool readAsked_ = false;
  std::optional<std::uint32_t> toWrite_;
  std::uint64_t sets_ = 0;  // a read answered after a newer set is dropped
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace webrtc
