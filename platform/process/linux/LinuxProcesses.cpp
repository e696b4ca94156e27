/*
 * Starts, watches and lists Linux processes, holding each through a pidfd, which keeps naming the
 * same process even if its id is used again. Starting checks and splits the line, spawns the child
 * and wraps it in a LinuxProcess; opening by id wraps a process whose end can be seen but whose
 * code is not collected. A child object dropped while the child runs hands its pidfd to the
 * Orphans set, which later spawns sweep. The mutex in a LinuxProcess guards its cached code, end
 * flag and image path.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "platform/LastError.h"
#include "platform/ServiceSlot.h"
#include "platform/process/Processes.h"

extern char** environ;

namespace kst::platform {
namespace {

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Children whose objects were dropped while they ran: reaped as they end, so that none stays a
// zombie for the life of the process.
class Orphans {
 public:
  void add(int pidfd) {
    std::lock_guard lock(mutex_);
    fds_.insert(pidfd);
  }
  void reapEnded() {
    std::lock_guard lock(mutex_);
    for (auto it = fds_.begin(); it != fds_.end();) {
      siginfo_t info{};
      // With WNOHANG a child that still runs gives 0 and leaves si_pid at the 0 set above. A
      // failure means there is nothing here to collect, so that entry goes too.
      if (::waitid(P_PIDFD, static_cast<id_t>(*it), &info, WEXITED | WNOHANG) != 0 || info.si_pid != 0) {
        ::close(*it);
        it = fds_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  std::mutex mutex_;  // guards fds_
  std::set<int> fds_;
};

Orphans& orphans() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* o = new Orphans;
  return *o;
}

class LinuxProcess final : public Process {
 public:
  // The path is read now because the /proc link can no longer be followed once the process has
  // ended.
  LinuxProcess(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) { imagePath(); }
  ~LinuxProcess() override {
    std::lock_guard lock(mutex_);
    // A child that still runs passes its pidfd on to the orphans, so it must stay open here.
    if (child_ && !code_ && !reap(false)) {
      orphans().add(pidfd_);
      return;
    }
    ::close(pidfd_);
  }

  std::uint32_t id() const override { return static_cast<std::uint32_t>(pid_); }

  bool isAlive() override {
    std::lock_guard lock(mutex_);
    return alive();
  }

  std::optional<int> exitCode() override {
    std::lock_guard lock(mutex_);
    if (alive()) return kStillActive;
    return code_;
  }

  std::string imagePath() override {
    std::lock_guard lock(mutex_);
    if (image_.empty()) {
      std::error_code ec;
      const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
      if (!ec) image_ = path.string();
    }
    return image_;
  }

  bool wait(int timeoutMs) override {
    // Polls without the mutex, so a long wait does not hold up other calls on this object. A pidfd
    // turns readable when its process ends.
    pollfd p{pidfd_, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    while (rc < 0 && errno == EINTR);
    return !isAlive();
  }

 private:
  // Guarded by mutex_.
  bool alive() {
    if (code_ || ended_) return false;
    if (child_) return !reap(false);
    pollfd p{pidfd_, POLLIN, 0};
    ended_ = ::poll(&p, 1, 0) > 0;
    return !ended_;
  }

  // Collects the child's status when it has ended; true then.
  bool reap(bool block) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG)) != 0) {
      ended_ = true;  // already collected elsewhere: the code is lost
      return true;
    }
    if (info.si_pid == 0) return false;
    // waitid gives the code or signal unpacked; this rebuilds the form exitCodeFromWaitStatus
    // reads: exit code 3 becomes 0x300, while signal 9 stays 9 and reads as 137.
    const int status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
    code_ = exitCodeFromWaitStatus(status);
    return true;
  }

  const pid_t pid_;
  const int pidfd_;
  const bool child_;
  std::mutex mutex_;  // guards code_, ended_, image_
  std::optional<int> code_;
  bool ended_ = false;
  std::string image_;
};

std::unique_ptr<Process> spawn(const std::vector<std::string>& args) {
  orphans().reapEnded();
  if (args.empty() || args[0].empty()) {
    setLastError(kErrorFileNotFound);
    return nullptr;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // A bare name is looked up in PATH; one with a slash is used as a path.
  const int rc = args[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                     : ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // The spawn calls return their error number, so rc is translated and not errno.
  if (rc != 0) {
    setLastError(errorFromErrno(rc));
    return nullptr;
  }
  const int pidfd = pidfdOpen(pid);  // the child is not reaped yet, so the id is still its own
  // Without a pidfd the child could not be watched, so it is killed and collected. errno is read
  // first because those calls may change it.
  if (pidfd < 0) {
    setLastError(errorFromErrno(errno));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return nullptr;
  }
  return std::make_unique<LinuxProcess>(pid, pidfd, true);
}

unsigned countPhysicalCores() {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    const std::string name = entry.path().filename().string();
    // Lets cpu0 and cpu12 through and skips names such as cpufreq.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 || name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    std::string package, core;
    std::ifstream(entry.path() / "topology" / "physical_package_id") >> package;
    std::ifstream(entry.path() / "topology" / "core_id") >> core;
    // Hardware threads of one core share the pair and count once: two CPUs with package 0 and core
    // 1 add a single entry.
    if (!core.empty()) cores.emplace(package, core);
  }
  return static_cast<unsigned>(cores.size());
}

class LinuxProcesses final : public Processes {
 public:
  std::unique_ptr<Process> start(std::string_view commandLine) override {
    if (commandLine.size() >= kMaxCommandLine) {
      setLastError(kErrorInvalidParameter);
      return nullptr;
    }
    return spawn(splitCommandLine(commandLine));
  }

  std::unique_ptr<Process> start(const std::string& program, std::string_view arguments) override {
    // The 3 stands for two quotes and a space: 508 characters in all make 511 and pass, 509 make
    // 512 and are refused.
    if (program.size() + arguments.size() + 3 >= kMaxCommandLine) {  // as if quoted and joined
      setLastError(kErrorInvalidParameter);
      return nullptr;
    }
    std::vector<std::string> args{program};
    for (auto& a : splitArguments(arguments)) args.push_back(std::move(a));
    return spawn(args);
  }

  std::unique_ptr<Process> open(std::uint32_t processId) override {
    if (processId == 0 || processId > static_cast<std::uint32_t>(INT_MAX)) {
      setLastError(kErrorInvalidParameter);
      return nullptr;
    }
    const int pidfd = pidfdOpen(static_cast<pid_t>(processId));
    if (pidfd < 0) {
      setLastError(errno == ESRCH ? kErrorInvalidParameter : errorFromErrno(errno));
      return nullptr;
    }
    return std::make_unique<LinuxProcess>(static_cast<pid_t>(processId), pidfd, false);
  }

  std::vector<std::uint32_t> runningProcessIds() override {
    std::vector<std::uint32_t> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Ten digits are enough for INT_MAX and keep stoul within a 64-bit unsigned long.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 10) continue;
      const unsigned long id = std::stoul(name);
      if (id > 0 && id <= static_cast<unsigned long>(INT_MAX)) ids.push_back(static_cast<std::uint32_t>(id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  unsigned physicalCoreCount() override {
    // Counted on the first call and kept for later ones.
    static const unsigned count = countPhysicalCores();
    return count;
  }
};

ServiceSlot<Processes>& slot() {
  static auto* s = new ServiceSlot<Processes>(*new LinuxProcesses);
  return *s;
}

}  // namespace

Processes& processes() {
  return slot().get();
}
void setProcesses(Processes* replacement) {
  slot().set(replacement);
}

}  // namespace kst::platform
