// An Xvfb server of the test's own on a free display (-displayfd), kept from resetting when its
// last client leaves, with RandR monitors LEFT (primary, left half) and RIGHT (right half) and a
// known root colour. DISPLAY points at it while the fixture lives.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kst::testing {

class XvfbDisplay {
 public:
  static constexpr unsigned kRootColour = 0x204060;  // 0xRRGGBB

  struct Options {
    int width = 1280;
    int height = 480;
    int depth = 24;
    std::vector<std::string> missingExtensions;  // e.g. "RANDR", "MIT-SHM", "Composite"
  };

  XvfbDisplay() : XvfbDisplay(Options{}) {}
  explicit XvfbDisplay(Options options) : options_(std::move(options)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
                                     std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x" +
                                         std::to_string(options_.depth)};
    for (const auto& e : options_.missingExtensions) {
      args.push_back("-extension");
      args.push_back(e);
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const bool spawned = spawn(args, &actions, &pid_);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (!spawned) {
      ::close(fds[0]);
      return;
    }
    // Xvfb writes the display number once it accepts connections; read blocks until then.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    if (const char* old = std::getenv("DISPLAY")) previous_ = old;
    ::setenv("DISPLAY", name_.c_str(), 1);
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06X", kRootColour);
    if (!run({"xsetroot", "-solid", colour})) return;
    const bool randr = std::find(options_.missingExtensions.begin(), options_.missingExtensions.end(), "RANDR") ==
                       options_.missingExtensions.end();
    if (randr) {
      const int half = options_.width / 2;
      if (!run({"xrandr", "--setmonitor", "*LEFT", geometry(half, 0), "screen"}) ||
          !run({"xrandr", "--setmonitor", "RIGHT", geometry(options_.width - half, half), "none"}))
        return;
    }
    ready_ = true;
  }

  ~XvfbDisplay() {
    if (previous_) ::setenv("DISPLAY", previous_->c_str(), 1);
    else ::unsetenv("DISPLAY");
    stop();
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Ends the server while its clients are still connected.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

  // Changes the screen's physical size and nothing else, so that every client selecting RandR
  // screen changes hears of one.
  bool nudgeScreenSize() {
    nudged_ = !nudged_;
    const int mm = options_.width * 254 / 960 + (nudged_ ? 1 : 0);  // about 96 dpi
    return run({"xrandr", "--fb", std::to_string(options_.width) + "x" + std::to_string(options_.height), "--fbmm",
                std::to_string(mm) + "x" + std::to_string(options_.height * 254 / 960)});
  }

 private:
  std::string geometry(int width, int x) const {
    return std::to_string(width) + "/" + std::to_string(width * 254 / 960) + "x" + std::to_string(options_.height) +
           "/" + std::to_string(options_.height * 254 / 960) + "+" + std::to_string(x) + "+0";
  }

  static bool spawn(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions, pid_t* pid) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawnp(pid, argv[0], actions, nullptr, argv.data(), environ) == 0;
  }

  // Runs a client tool against this display; true when it succeeded.
  static bool run(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool spawned = spawn(args, &actions, &pid);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  Options options_;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool nudged_ = false;
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace kst::testing
