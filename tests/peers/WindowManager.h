// openbox and xcompmgr on the display DISPLAY names, for tests that must hold under a reparenting
// window manager and a compositing manager. Each is started, waited for by what it announces on
// the display (bounded) and stopped by its process id.
#pragma once

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kst::testing {

class WindowManager {
 public:
  WindowManager() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    const Window root = DefaultRootWindow(display);
    if (!start({"openbox", "--sm-disable"}) ||
        !waitFor([&] { return hasProperty(display, root, "_NET_SUPPORTING_WM_CHECK"); }) ||
        !managesNewWindows(display) || !start({"xcompmgr"}) ||
        !waitFor([&] { return XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != 0; })) {
      XCloseDisplay(display);
      return;
    }
    XCloseDisplay(display);
    ready_ = true;
  }
  ~WindowManager() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool ready() const { return ready_; }

 private:
  bool start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned) pids_.push_back(pid);
    return spawned;
  }
  template <typename Condition>
  static bool waitFor(Condition condition, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // The manager announces itself before it is ready to take new windows, and a window mapped too
  // early stays unmapped for good: probe windows are shown until one comes back managed.
  static bool managesNewWindows(Display* display) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(display, probe);
      XSync(display, False);
      const bool managed = waitFor([&] { return hasProperty(display, probe, "WM_STATE"); }, 40);
      XDestroyWindow(display, probe);
      XSync(display, False);
      if (managed) return true;
    }
    return false;
  }
  static bool hasProperty(Display* display, Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool got = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False,
                                        AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                     type != None;
    if (data) XFree(data);
    return got;
  }

  std::vector<pid_t> pids_;
  bool ready_ = false;
};

}  // namespace kst::testing
