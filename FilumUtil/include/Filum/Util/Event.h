// Waitable signals: manual- or auto-reset events with waits for one, any or all of several.
// Failures set the thread's last error; a time-out leaves kErrorTimeout.
#pragma once

#include <cstdint>
#include <vector>

#include "Filum/Util/Lock.h"

namespace Filum::Util {

namespace Posix {
struct EventObject;
}

class Event {
 public:
  // At most this many events in one WaitAny, as on the platform the library came from.
  static constexpr size_t kMaxWaitObjects = 64;

  explicit Event(bool initiallySet = false, bool autoReset = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool Set();
  bool Reset();
  bool Wait(int64_t timeoutMs = kTimeInfinite);
  // The index of a signalled event (with waitAll, all are signalled and 0 is returned),
  // or -1 with the reason as the thread's last error.
  static int32_t WaitAny(const std::vector<Event*>& events, bool waitAll, int64_t timeoutMs);

  Posix::EventObject* Handle() const { return handle_; }

 protected:
  // A descriptor that polls readable exactly while the event is signalled, so that the
  // event can sit in a poll set beside sockets; -1 on failure. Owned by the event.
  int MakePollable();

  Posix::EventObject* handle_;
};

}  // namespace Filum::Util
