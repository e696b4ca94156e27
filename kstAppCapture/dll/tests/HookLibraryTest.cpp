#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kstAppCapture/dll/KstAppCaptureDll.h"
#include "BuildPath.h"

namespace kst::appcapture {
namespace {

// Each test runs its peers on a display of its own, so that the record they share is theirs
// alone and starts fresh.
std::string privateDisplay() {
  static int counter = 0;
  return ":hooktest-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

std::string dump(const std::string& display) {
  const std::string command = "DISPLAY='" + display + "' " + kst::testing::BuildPath(KST_HOOK_PEER) + " dump";
  FILE* out = ::popen(command.c_str(), "r");
  char line[256] = {};
  if (!out || !std::fgets(line, sizeof line, out)) line[0] = '\0';
  if (out) ::pclose(out);
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A peer that keeps the record mapped, with the main target set, until its input closes.
struct Holder {
  pid_t pid = -1;
  int input = -1;

  Holder(const std::string& display, unsigned targetPid) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string peer = kst::testing::BuildPath(KST_HOOK_PEER);
    const std::string target = std::to_string(targetPid);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::execl(peer.c_str(), peer.c_str(), "hold", target.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    char ready[6] = {};
    EXPECT_EQ(::read(out[0], ready, 6), 6);
    ::close(out[0]);
  }
  int stop() {
    ::close(input);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  void kill() {
    ::kill(pid, SIGKILL);
    stop();
  }
};

TEST(HookLibrary, ExportsHandOutTheSameObjectsEveryTime) {
  EXPECT_NE(getKStAppCaptureHandle(), nullptr);
  EXPECT_EQ(getKStAppCaptureHandle(), getKStAppCaptureHandle());
  EXPECT_EQ(getKstCapturePresenterWidgetHandle(), getKstCapturePresenterWidgetHandle());
  EXPECT_EQ(getKstWindowCaptureHookInstance(), getKstWindowCaptureHookInstance());
}

TEST(HookLibrary, RecordIsSharedWhileMappedAndFreshOnceEveryMapperEnded) {
  const std::string display = privateDisplay();
  EXPECT_EQ(dump(display), "ack=1 pid=0 count=0 otherZero=1");

  Holder first(display, 4242);
  EXPECT_EQ(dump(display), "ack=1 pid=4242 count=1 otherZero=1");
  Holder second(display, 77);
  EXPECT_EQ(dump(display), "ack=1 pid=77 count=1 otherZero=1");

  // One is killed and leaves no clean-up; the record still starts fresh for the next mapper.
  first.kill();
  EXPECT_EQ(dump(display), "ack=1 pid=77 count=1 otherZero=1");
  EXPECT_EQ(second.stop(), 0);
  EXPECT_EQ(dump(display), "ack=1 pid=0 count=0 otherZero=1");
  EXPECT_NE(::access(("/dev/shm/kstAppCaptureDll64_" + std::to_string(::geteuid()) + "_" + display.substr(1) +
                      ".lock")
                         .c_str(),
                     F_OK),
            0);
}

SharedNames names(const std::u16string& mapping, const std::u16string& mutex) {
  SharedNames n{};
  mapping.copy(n.mappingName, std::min<std::size_t>(mapping.size(), kSharedNameLength));
  mutex.copy(n.mutexName, std::min<std::size_t>(mutex.size(), kSharedNameLength));
  return n;
}

TEST(HookLibrary, SharedNamesSkipWhatIsNullAndBoundTheCopies) {
  IKstAppCaptureDll* dll = getKStAppCaptureHandle();
  const SharedNames first = names(u"{MAPPING}", u"{MUTEX}");
  const bool on = true;
  dll->setSharedNames(&first, &on, 0x1234);
  dll->getSharedNames(nullptr, nullptr, nullptr);

  // A null names pointer and a null monitor keep what was there.
  const bool off = false;
  dll->setSharedNames(nullptr, &off, 0);
  SharedNames got{};
  bool global = true;
  MonitorHandle monitor = 0;
  dll->getSharedNames(&got, &global, &monitor);
  EXPECT_EQ(std::u16string(got.mappingName), u"{MAPPING}");
  EXPECT_EQ(std::u16string(got.mutexName), u"{MUTEX}");
  EXPECT_FALSE(global);
  EXPECT_EQ(monitor, 0x1234u);

  // A null global-hook pointer keeps the mode; a name without terminator is cut to 63.
  const SharedNames full = names(std::u16string(64, u'x'), u"{M}");
  dll->setSharedNames(&full, nullptr, 0x99);
  dll->getSharedNames(&got, &global, &monitor);
  EXPECT_EQ(std::u16string(got.mappingName), std::u16string(63, u'x'));
  EXPECT_EQ(std::u16string(got.mutexName), u"{M}");
  EXPECT_FALSE(global);
  EXPECT_EQ(monitor, 0x99u);
}

}  // namespace
}  // namespace kst::appcapture
