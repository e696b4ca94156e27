// Main objects whose worker threads finish after their page has gone. The module must not be
// unloaded while one of them still runs, and a newer object's SIP stack must not start while
// an older one still tears its own down.
#pragma once

#include <thread>

namespace KST {

class EndingBehind {
 public:
  // `object` now finishes behind its page.
  static void begin(const void* object);
  // Its destructor has run. `self` is the worker thread it ran on, if any: a thread cannot
  // join itself, so it is kept and joined later.
  static void finish(const void* object, std::thread self);
  // Waits until every other object that began before `object` (every one, when `object` has
  // not begun) has finished.
  static void waitForOthers(const void* object);
  // Waits until every object that began has finished and its threads are joined.
  static void waitAll();
};

}  // namespace KST
