// A setting the sound server keeps for the device (the microphone's level, the playback stream's
// target), as the real-time steps use it. Reading or setting it asks the server and waits for the
// answer; the server does not run real-time, so on a busy machine an answer takes 50 ms and more.
// With a worker the asks run on a thread of their own and a real-time step only reads the last
// value and posts; without one (a test stepping the device) they run in place.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace webrtc {

class ServerSetting {
 public:
  using Read = std::function<std::optional<std::uint32_t>()>;
  using Write = std::function<bool(std::uint32_t)>;
  // Reads the value once, in place. Without a read (a value nobody else moves) it is what was
  // last set, `initial` until then. The worker thread carries `threadName`.
  ServerSetting(std::string threadName, Read read, Write write, bool worker, std::uint32_t initial = 0);
  ~ServerSetting();
  ServerSetting(const ServerSetting&) = delete;
  ServerSetting& operator=(const ServerSetting&) = delete;

  std::uint32_t value() const;
  // The value is read again (a user or another program may have moved it).
  void refresh();
  // The new value; with a worker it is the value at once, only the newest waiting one is
  // written, and a failed write reads back.
  void set(std::uint32_t value);

 private:
  void work();

  const Read read_;
  const Write write_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint32_t value_;
  bool readAsked_ = false;
  std::optional<std::uint32_t> toWrite_;
  std::uint64_t sets_ = 0;  // a read answered after a newer set is dropped
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace webrtc
