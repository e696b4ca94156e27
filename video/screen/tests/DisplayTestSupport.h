// What the capturer's display tests share: the trace lines, plain X windows of one colour, and
// the plug-in's presenter widget. Included after the test framework and before Xlib's users.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/system_wrappers/trace.h"
#include "platform/window/Window.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>

namespace KST {

namespace pw = kst::platform;

// Every video-capture trace line, waited for by content.
class Traces : public webrtc::TraceCallback {
 public:
  Traces() {
    webrtc::Trace::CreateTrace();
    webrtc::Trace::SetLevelFilter(webrtc::kTraceAll);
    webrtc::Trace::SetTraceCallback(this);
  }
  ~Traces() override {
    webrtc::Trace::RemoveTraceCallback(this);
    webrtc::Trace::ReturnTrace();
  }
  void Print(webrtc::TraceLevel, const char* message, int length) override {
    std::lock_guard l(lock_);
    lines_.emplace_back(message, std::size_t(length));
    changed_.notify_all();
  }
  // The lines holding the text, once there are n of them.
  std::vector<std::string> waitFor(const std::string& text, std::size_t n = 1) {
    std::unique_lock l(lock_);
    std::vector<std::string> found;
    changed_.wait(l, [&] {
      found.clear();
      for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) found.push_back(line);
      return found.size() >= n;
    });
    return found;
  }
  std::size_t count(const std::string& text) {
    std::lock_guard l(lock_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

inline Window colouredWindow(Display* peer, int x, int y, int w, int h, unsigned colour) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = colour;
  const Window window = XCreateWindow(peer, DefaultRootWindow(peer), x, y, unsigned(w), unsigned(h), 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapWindow(peer, window);
  return window;
}

inline pw::LRESULT plainProcedure(pw::HWND window, pw::UINT message, pw::WPARAM wParam, pw::LPARAM lParam) {
  if (message == pw::WM_DESTROY) pw::PostQuitMessage(0);
  return pw::DefWindowProc(window, message, wParam, lParam);
}

// The plug-in's presenter widget on a thread of its own.
class Widget {
 public:
  Widget(int x, int y, const std::string& title = "KSTPresenterWidget") {
    pw::WNDCLASS c;
    c.lpfnWndProc = plainProcedure;
    c.lpszClassName = "KSTPresenterWidget";
    pw::RegisterClass(c);
    std::promise<pw::HWND> created;
    thread_ = std::thread([&] {
      created.set_value(pw::CreateWindowEx(pw::WS_EX_TOPMOST, "KSTPresenterWidget", title,
                                           pw::WS_POPUP | pw::WS_VISIBLE, x, y, 120, 60, 0, nullptr));
      pw::MSG m;
      while (pw::GetMessage(&m, 0, 0, 0)) pw::DispatchMessage(&m);
    });
    window_ = created.get_future().get();
  }
  ~Widget() {
    pw::PostMessage(window_, pw::WM_CLOSE, 0, 0);
    thread_.join();
  }
  pw::HWND window() const { return window_; }

 private:
  pw::HWND window_ = 0;
  std::thread thread_;
};

}  // namespace KST
