/*
 * Adds a pollable handle to Event, publishes its address in nativeData_, and passes waiting on
 * several handles on to Event.
 */
#include "Filum/Util/EventHandle.h"

#include "Filum/Util/ThreadError.h"

namespace Filum::Util {

EventHandle::EventHandle(bool initiallySet) : Event(initiallySet, false), pollHandle_(MakePollable()) {
  if (pollHandle_ < 0) constructionError_ = Error::FromThreadError();
  // This points into the object, so it holds only while the object stays at its address.
  nativeData_.readable = &pollHandle_;
}

EventHandle::~EventHandle() { RemoveFromSelector(); }

int32_t EventHandle::WaitAny(const std::vector<EventHandle*>& handles, bool waitAll, int64_t timeoutMs) {
  std::vector<Event*> events;
  events.reserve(handles.size());
  for (EventHandle* handle : handles) events.push_back(handle);
  return Event::WaitAny(events, waitAll, timeoutMs);
}

}  // namespace Filum::Util
