// An Xvfb server of the test's own on a free display; DISPLAY points at it while it lives.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

// Starts a headless X server in the constructor, learns its display number through a pipe and
// stops the server in the destructor. DISPLAY belongs to the whole process, so X connections must
// be opened after construction. A failed start throws nothing; callers have to check ready()
// first.
extern char** environ;

class XvfbDisplay {
 public:
  XvfbDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 3 in the child is the pipe's write end, matching the 3 after -displayfd.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                    const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>("640x480x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy open, the read loop would never see end of file if Xvfb died without
    // answering.
    close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    // Xvfb writes the display number once it accepts connections; read blocks until then.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // pid_ stays set here, so the destructor still ends and reaps the child.
    if (number.empty()) return;
    if (const char* old = std::getenv("DISPLAY")) previous_ = old;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    ready_ = true;
  }
  ~XvfbDisplay() {
    if (previous_) setenv("DISPLAY", previous_->c_str(), 1);
    else unsetenv("DISPLAY");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<std::string> previous_;
};
