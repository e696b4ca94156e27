/*
 * Runs the sharing border, its info bar and an optional magnifier on one dedicated thread.
 * Starting records the settings and launches the thread, which builds the windows, waits and
 * drains messages until the stop event is signalled, then tears everything down itself. The start
 * settings are plain members written before the launch; the flags that change while the thread
 * runs are atomic.
 */
#include "SharingBorderThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "talk/base/logging.h"

using namespace kst::platform;

namespace kst::video {

SharingBorderThread::SharingBorderThread() = default;

SharingBorderThread::~SharingBorderThread() { stopBorderWindowThread(); }

COLORREF SharingBorderThread::borderColour() const {
  return applicationSharing_ && !infoBar_ ? kApplicationBorderColour : kScreenBorderColour;
}

void SharingBorderThread::startBorderWindowThread(HMONITOR monitor, bool useMagnifier, bool applicationSharing,
                                                  bool infoBar) {
  // A restart joins the old thread first, since assigning to a joinable std::thread terminates the
  // process.
  if (thread_.joinable()) stop();
  monitor_ = monitor;
  magnifierEnabled_ = useMagnifier && magnifier_ != nullptr;
  applicationSharing_ = applicationSharing;
  infoBar_ = infoBar;
  created_ = false;
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopEvent_ < 0) {
    LOG(LS_ERROR) << "SharingBorderThread::startBorderWindowThread: the stop event cannot be created";
    return;
  }
  thread_ = std::thread([this] { run(); });
}

void SharingBorderThread::run() {
  border_.create(monitor_, borderColour(), infoBar_, windows8OrLater);
  // Wide mode may have been requested before the bar existed, when setInfoBarWideMode only stores
  // it.
  if (wideMode_ && infoBar_) border_.bar.setWideMode(true);
  if (magnifierEnabled_) {
    magnifier_->excludeWindows(border_.windows);
    if (!magnifier_->init(monitor_, 0)) magnifierEnabled_ = false;
  }
  created_ = true;
  const int events[] = {stopEvent_};
  for (;;) {
    if (MsgWaitForMultipleObjects(events, INFINITE) == 0) break;
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  }
  created_ = false;  // no more wide-mode requests to the bar
  if (magnifierEnabled_) magnifier_->close();
  border_.destroy();
}

void SharingBorderThread::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopEvent_, &one, sizeof one);
    // Said after 10 s; the thread still works on this object, so it is waited for to its end
    // rather than left running over freed memory.
    auto ended = std::async(std::launch::async, [this] { thread_.join(); });
    if (ended.wait_for(std::chrono::milliseconds(kStopWaitMs)) != std::future_status::ready) {
      LOG(LS_ERROR) << "SharingBorderThread::stop: the border thread did not end in time";
      ended.wait();
    }
  }
  // Closed only after the join, because run() waits on this descriptor; -1 makes a repeated stop()
  // skip the close.
  if (stopEvent_ >= 0) ::close(stopEvent_);
  stopEvent_ = -1;
  magnifierEnabled_ = false;
}

void SharingBorderThread::stopBorderWindowThread() { stop(); }

void SharingBorderThread::setInfoBarWideMode(bool wide) {
  wideMode_ = wide;
  if (created_ && infoBar_) border_.bar.setWideMode(wide);
}

}  // namespace kst::video
