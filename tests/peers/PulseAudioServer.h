// A private PulseAudio daemon for a test: its own HOME, runtime folder and socket, so tests that
// run at the same time never share a server. Two null sinks: "vsink" ("VirtualSink", the default
// speaker) and "vsrc" ("VirtualSource"), whose monitor "vsrc.monitor" is the default microphone.
// PULSE_SERVER points at the daemon while the fixture lives. An idle null sink's monitor delivers
// nothing, so a test that captures from "vsrc.monitor" holds a keeper stream playing into "vsrc".
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kst::testing {

class PulseAudioServer {
 public:
  // A program started against this daemon, stopped when the object goes.
  class Client {
   public:
    Client() = default;
    Client(Client&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    Client& operator=(Client&& other) noexcept {
      stop();
      pid_ = std::exchange(other.pid_, 0);
      return *this;
    }
    ~Client() { stop(); }
    bool running() const { return pid_ > 0; }
    // Waits for it to end by itself; its exit status, -1 when it did not run.
    int wait() {
      int status = 0;
      if (pid_ <= 0 || ::waitpid(std::exchange(pid_, 0), &status, 0) < 0) return -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void stop() {
      if (pid_ <= 0) return;
      ::kill(pid_, SIGTERM);
      ::waitpid(std::exchange(pid_, 0), nullptr, 0);
    }

   private:
    friend class PulseAudioServer;
    explicit Client(pid_t pid) : pid_(pid) {}
    pid_t pid_ = 0;
  };

  PulseAudioServer() {
    const char* tmp = std::getenv("TEST_TMPDIR");
    std::string dir = (std::filesystem::path(tmp ? tmp : "/tmp") / "pulse-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return;
    dir_ = dir;
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    socket_ = (dir_ / "runtime" / "native").string();
    std::ofstream(dir_ / "custom.pa")
        << "load-module module-null-sink sink_name=vsink sink_properties=device.description=VirtualSink\n"
           "load-module module-null-sink sink_name=vsrc sink_properties=device.description=VirtualSource\n"
           "load-module module-native-protocol-unix auth-anonymous=1 socket="
        << socket_ << "\nset-default-sink vsink\nset-default-source vsrc.monitor\n";
    // The daemon dies with the test: one outliving a crashed test would hold ctest's output pipe.
    const std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", "pulseaudio", "-n", "--daemonize=no",
                                           "--exit-idle-time=-1",
                                           "--disallow-exit", "-F", (dir_ / "custom.pa").string(),
                                           "--log-target=stderr", "--log-level=0"};
    daemon_ = launch(args, {"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                            "PATH=/usr/bin:/bin"});
    const char* previous = std::getenv("PULSE_SERVER");
    hadPrevious_ = previous != nullptr;
    if (previous) previous_ = previous;
    ::setenv("PULSE_SERVER", server().c_str(), 1);
  }
  ~PulseAudioServer() {
    daemon_.stop();
    hadPrevious_ ? ::setenv("PULSE_SERVER", previous_.c_str(), 1) : ::unsetenv("PULSE_SERVER");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  bool started() const { return daemon_.running(); }
  // Ends the daemon now, as a crashed or stopped sound server would go.
  void stopDaemon() { daemon_.stop(); }
  std::string server() const { return "unix:" + socket_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Bounded wait until the daemon answers.
  bool waitReady() const {
    for (int i = 0; i < 200 && started(); ++i) {
      if (pactl("info")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Runs pactl against this daemon; true when it succeeds.
  bool pactl(const std::string& arguments) const {
    return std::system(("PULSE_SERVER=" + server() + " pactl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }
  // pactl's standard output; empty when it fails.
  std::string pactlOutput(const std::string& arguments) const {
    std::string out;
    if (FILE* pipe = ::popen(("PULSE_SERVER=" + server() + " pactl " + arguments + " 2>/dev/null").c_str(), "r")) {
      char buffer[512];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      if (::pclose(pipe) != 0) out.clear();
    }
    return out;
  }
  // Starts a client program (pacat, parec, ...) against this daemon.
  Client run(const std::vector<std::string>& args) const {
    return launch(args, {"PULSE_SERVER=" + server(), "HOME=" + (dir_ / "home").string(), "PATH=/usr/bin:/bin"});
  }
  // Silence played into "vsrc" so that its monitor delivers samples.
  Client keepSourceRunning() const {
    return run({"pacat", "--playback", "--device=vsrc", "--format=s16le", "--rate=16000", "--channels=1", "--raw",
                "/dev/zero"});
  }

 private:
  static Client launch(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid = 0;
    return Client(pid);
  }

  std::filesystem::path dir_;
  std::string socket_;
  std::string previous_;
  bool hadPrevious_ = false;
  Client daemon_;
};

}  // namespace kst::testing
