#include "platform/window/MessageLoopThread.h"

#include <future>

#include "platform/ProcessIds.h"
#include "platform/window/Window.h"

namespace kst::platform {

bool MessageLoopThread::start(std::function<bool()> setUp, std::function<void()> tearDown) {
  if (thread_.joinable()) return false;
  std::promise<std::pair<std::uint32_t, bool>> started;
  std::future<std::pair<std::uint32_t, bool>> answer = started.get_future();
  // The thread owns the promise, so nothing of it is left to the caller once the answer is in.
  thread_ = std::thread(
      [started = std::move(started), setUp = std::move(setUp), tearDown = std::move(tearDown)]() mutable {
        // Makes this thread's queue before the id is handed out, so a quit posted at once finds it.
        MSG message;
        PeekMessage(&message, 0, 0, 0, PM_NOREMOVE);
        const bool ok = setUp ? setUp() : true;
        started.set_value({processIds().currentThreadId(), ok});
        while (GetMessage(&message, 0, 0, 0)) {
          TranslateMessage(&message);
          DispatchMessage(&message);
        }
        if (tearDown) tearDown();
      });
  const auto [threadId, ok] = answer.get();
  threadId_ = threadId;
  return ok;
}

void MessageLoopThread::stop() {
  if (!thread_.joinable()) return;
  PostThreadMessage(threadId_, WM_QUIT, 0, 0);
  thread_.join();
  threadId_ = 0;
}

}  // namespace kst::platform
