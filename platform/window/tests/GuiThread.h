// Runs a test body on a thread of its own, so that the thread's X connection ends with the body,
// before the test's Xvfb goes away.
#pragma once

#include <thread>
#include <utility>

namespace kst::platform {

template <class Body>
void onGuiThread(Body&& body) {
  std::thread(std::forward<Body>(body)).join();
}

}  // namespace kst::platform
