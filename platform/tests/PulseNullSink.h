// A user-mode PulseAudio daemon with one null sink "vsink" ("VirtualSink"), private to the test:
// its own HOME, runtime folder and socket; PULSE_SERVER points at it while the fixture lives.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kst::testing {

// Check started(), then waitReady(), before using the daemon: the constructor only spawns it and
// does not wait for its socket. Use one at a time in a process, since the folder is named by
// process id and PULSE_SERVER is process-wide.
class PulseNullSink {
 public:
  PulseNullSink() {
    const char* tmp = std::getenv("TEST_TMPDIR");
    dir_ = std::filesystem::path(tmp ? tmp : "/tmp") / ("pulse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    socket_ = (dir_ / "runtime" / "native").string();
    // The temporary stream closes at the end of this statement, so the script is complete before
    // the daemon reads it. Anonymous access lets clients connect without the cookie, which they
    // would seek under a different HOME.
    std::ofstream(dir_ / "custom.pa") << "load-module module-null-sink sink_name=vsink "
                                         "sink_properties=device.description=VirtualSink\n"
                                         "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                      << socket_ << "\nset-default-sink vsink\nset-default-source vsink.monitor\n";
    // This replaces the whole environment, so no setting of the user's session reaches the daemon.
    std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                    "PATH=/usr/bin:/bin"};
    // -n skips the default script and -F loads the one above. Staying in the foreground makes pid_
    // the daemon's own process, which the destructor signals and waits for; the idle setting keeps
    // it alive without clients.
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                     "-F", (dir_ / "custom.pa").string(), "--log-target=stderr", "--log-level=0"};
    std::vector<char*> argv, envp;
    // These pointers refer into args and env, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A pid_ of 0 marks a failed start and also guards the destructor: kill with pid 0 would
    // signal the test's whole process group.
    if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    previous_ = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  }
  ~PulseNullSink() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    previous_.empty() ? ::unsetenv("PULSE_SERVER") : ::setenv("PULSE_SERVER", previous_.c_str(), 1);
    std::error_code ignored;
    // Runs after waitpid, so the daemon no longer uses the folder; the error_code overload keeps a
    // failed removal from throwing.
    std::filesystem::remove_all(dir_, ignored);
  }
  bool started() const { return pid_ > 0; }
  // Runs pactl against this daemon; true when it succeeds.
  bool pactl(const std::string& arguments) const {
    // The arguments go through a shell, so quoting is up to the caller.
    return std::system(("PULSE_SERVER=unix:" + socket_ + " pactl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }
  // Bounded wait until the daemon answers.
  bool waitReady() const {
    // 200 tries with 50 ms pauses give about 10 s, plus the time pactl itself takes.
    for (int i = 0; i < 200; ++i) {
      if (pactl("info")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  std::string previous_;
  pid_t pid_ = 0;
};

}  // namespace kst::testing
