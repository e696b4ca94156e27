// Plug-in windows on X11. A windowed instance watches the window the browser gave it over
// its own display connection; a windowless one takes the X events the browser passes in.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "FB/BrowserHost.h"
#include "FB/PluginWindow.h"
#include "X11/XEventMessages.h"
#include "platform/window/Window.h"

namespace FB {

class PluginWindowX11 : public PluginWindow, public std::enable_shared_from_this<PluginWindowX11> {
 public:
  // Opens a display connection and starts reading the window's input; events are sent
  // to the observers on the browser's main thread, and so are messages posted to the window
  // through the window layer, in order with the input that came before them.
  static std::shared_ptr<PluginWindowX11> create(unsigned long window, const BrowserHostPtr& host);
  ~PluginWindowX11() override;

  bool isWindowless() const override { return false; }
  unsigned long getWindowId() const override { return window_; }

  // Pointer capture: while held, every pointer event comes to this window, also from
  // outside it. Taken by the connection that reads the window, so the events still arrive.
  void SetCapture();
  void ReleaseCapture();
  bool hasCapture() const { return capture_; }

 private:
  PluginWindowX11(unsigned long window, void* display, BrowserHostPtr host);
  void readEvents();
  // Reads what the connection has and delivers the window's events.
  void readPending(void* display);
  // Asks the reader thread to run a command on its connection.
  void command(char c);
  void deliver(const std::shared_ptr<std::vector<WindowMessage>>& messages);

  unsigned long window_;
  void* display_;  // Display*, used only by the reader thread once it runs
  std::weak_ptr<BrowserHost> host_;
  int wakePipe_[2] = {-1, -1};
  std::thread reader_;
  XEventTranslator translator_;  // reader thread only
  std::atomic<bool> capture_{false};
  // Messages posted to the window, waiting for the reader thread.
  struct Mailbox {
    std::mutex lock;  // guards all below
    bool open = true;
    int wakeFd = -1;
    std::deque<WindowMessage> messages;
  };
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  bool backgroundDropped_ = false;  // browser thread only
  // The browser's thread runs the window-layer messages of the windows the plug-in makes on
  // it (a presenter widget, say), as a browser's own loop does on Windows.
  std::unique_ptr<kst::platform::HostedMessagePump> pump_;
};

class PluginWindowlessX11 : public PluginWindow {
 public:
  bool isWindowless() const override { return true; }
  unsigned long getWindowId() const override { return 0; }
  // An X event from the browser; true when the plug-in handled it.
  bool handleXEvent(const void* xevent);
  unsigned long getDrawable() const override { return drawable_; }

 private:
  XEventTranslator translator_;
  unsigned long drawable_ = 0;  // set while a paint the browser asked for is delivered
};

}  // namespace FB
