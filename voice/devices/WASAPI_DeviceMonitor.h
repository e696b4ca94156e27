// Keeps the sub-system's device list current: the server's sink, source and server events are
// queued on the connection's thread, and this thread answers each with one full refresh. While
// the server cannot be reached it tries to connect again at every wake-up (at least once a
// second); a connection made or lost is one more refresh.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "Filum/Util/Thread.h"

namespace OVCL {

class PulseConnection;
class WASAPI_SubSystem;

namespace WASAPI_Internal {

class DeviceEventQueue {
 public:
  struct Event {
    std::string endpoint;
  };
  void Push(Event event);
  // False when nothing came within the time-out.
  bool Pop(Event* out, int32_t timeoutMs);
  uint32_t Count();

 private:
  std::mutex lock_;
  std::condition_variable added_;
  std::deque<Event> events_;
};

}  // namespace WASAPI_Internal

class WASAPI_DeviceMonitor : public Filum::Util::Thread {
 public:
  static constexpr int32_t kWaitMs = 1000;

  // The connection is the sub-system's; the argument of Start is the sub-system.
  explicit WASAPI_DeviceMonitor(PulseConnection* connection);
  ~WASAPI_DeviceMonitor() override;

  // Subscribes to the server's events before the owner's first list, so that a device that
  // appears between that list and the start of this thread is still an event (the refresh it
  // causes reports only what the list did not hold). False when the server is not reachable:
  // the thread then subscribes once it connects.
  bool Subscribe();

  void Run() override;
  WASAPI_Internal::DeviceEventQueue& Queue() { return queue_; }

 private:
  bool Register();
  void Unregister();

  PulseConnection* connection_;
  bool subscribed_ = false;
  WASAPI_Internal::DeviceEventQueue queue_;
};

}  // namespace OVCL
