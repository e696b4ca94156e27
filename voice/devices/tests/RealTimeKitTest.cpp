// A thread that may not enter the real-time class itself gets it through the desktop's grant:
// a private bus carries the request to a stand-in for the grant service, which (being allowed)
// moves the asking thread, as the real service does.
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "voice/devices/RealTimeThread.h"

namespace OVCL {
namespace {

constexpr dbus_int32_t kCeiling = 20;
constexpr dbus_int64_t kRtTimeMax = 200000;

// dbus-daemon on a socket of its own, for the test's process only.
class PrivateBus {
 public:
  PrivateBus() {
    dir_ = std::filesystem::temp_directory_path() / ("rtkit-bus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    address = "unix:path=" + (dir_ / "bus").string();
    std::ofstream(dir_ / "bus.conf")
        << "<busconfig><listen>" << address << "</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
        << "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string fd = std::to_string(ready[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address", fd.c_str(),
               ("--config-file=" + (dir_ / "bus.conf").string()).c_str(), nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    // The daemon prints its address once it listens.
    char buf[256];
    up = ::read(ready[0], buf, sizeof buf) > 0;
    ::close(ready[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string address;
  bool up = false;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Answers the two properties and MakeThreadRealtime, moving the named thread itself.
class GrantService {
 public:
  explicit GrantService(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    bus_ = dbus_connection_open_private(address.c_str(), &error);
    if (bus_ && dbus_bus_register(bus_, &error) &&
        dbus_bus_request_name(bus_, "org.freedesktop.RealtimeKit1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      thread_ = std::thread([this] { serve(); });
    dbus_error_free(&error);
  }
  ~GrantService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
  }
  bool serving() const { return thread_.joinable(); }
  std::atomic<std::uint64_t> askedThread{0};
  std::atomic<std::uint32_t> askedPriority{0};

 private:
  void serve() {
    while (!stop_ && dbus_connection_read_write(bus_, 50)) {
      while (DBusMessage* message = dbus_connection_pop_message(bus_)) {
        answer(message);
        dbus_message_unref(message);
      }
    }
  }
  void answer(DBusMessage* message) {
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get")) {
      const char *iface = nullptr, *name = nullptr;
      dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
      reply = dbus_message_new_method_return(message);
      DBusMessageIter top, variant;
      dbus_message_iter_init_append(reply, &top);
      if (std::string(name ? name : "") == "MaxRealtimePriority") {
        dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, "i", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &kCeiling);
      } else {
        dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, "x", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT64, &kRtTimeMax);
      }
      dbus_message_iter_close_container(&top, &variant);
    } else if (dbus_message_is_method_call(message, "org.freedesktop.RealtimeKit1", "MakeThreadRealtime")) {
      dbus_uint64_t thread = 0;
      dbus_uint32_t priority = 0;
      dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &priority, DBUS_TYPE_INVALID);
      askedThread = thread;
      askedPriority = priority;
      // As the real service: round-robin, not inherited by children, and only for a process
      // that bounds its real-time CPU time.
      rlimit limit{};
      sched_param param{};
      param.sched_priority = static_cast<int>(priority);
      if (getrlimit(RLIMIT_RTTIME, &limit) == 0 && limit.rlim_max <= static_cast<rlim_t>(kRtTimeMax) &&
          sched_setscheduler(static_cast<pid_t>(thread), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0)
        reply = dbus_message_new_method_return(message);
      else
        reply = dbus_message_new_error(message, "org.freedesktop.DBus.Error.AccessDenied", "refused");
    }
    if (!reply) return;
    dbus_connection_send(bus_, reply, nullptr);
    dbus_message_unref(reply);
  }

  DBusConnection* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The calling thread gives up the right to choose its own scheduling class.
bool dropOwnSchedulingRight() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_SYS_NICE);
  data[0].permitted &= ~(1u << CAP_SYS_NICE);
  return ::syscall(SYS_capset, &header, data) == 0;
}

struct Outcome {
  bool ran = false;
  int policy = -1;
  int priority = -1;
  std::uint64_t thread = 0;
};

// RunThisThreadRealTime on a thread that may not choose its class itself.
Outcome runOnAThreadWithoutTheRight() {
  Outcome out;
  std::thread([&] {
    if (!dropOwnSchedulingRight()) return;
    out.thread = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    out.ran = RunThisThreadRealTime();
    sched_param param{};
    pthread_getschedparam(pthread_self(), &out.policy, &param);
    out.policy &= ~SCHED_RESET_ON_FORK;
    out.priority = param.sched_priority;
  }).join();
  return out;
}

// Whether this process may move a thread into the real-time class, as the service must.
bool mayGrant() {
  bool may = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 1;
    may = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
  }).join();
  return may;
}

TEST(RealTimeGrant, AThreadThatMayNotAsksTheDesktopsGrant) {
  if (!mayGrant()) GTEST_SKIP() << "the stand-in service must be allowed real-time scheduling";
  PrivateBus bus;
  ASSERT_TRUE(bus.up) << "dbus-daemon did not start";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);

  // No service on the bus: the thread keeps its class.
  Outcome alone = runOnAThreadWithoutTheRight();
  EXPECT_FALSE(alone.ran);
  EXPECT_EQ(alone.policy, SCHED_OTHER);

  GrantService service(bus.address);
  ASSERT_TRUE(service.serving());
  Outcome granted = runOnAThreadWithoutTheRight();
  EXPECT_TRUE(granted.ran);
  EXPECT_EQ(granted.policy, SCHED_RR);
  // Asked just below the top priority, lowered to the service's ceiling.
  EXPECT_EQ(granted.priority, kCeiling);
  EXPECT_EQ(service.askedThread.load(), granted.thread);
  EXPECT_EQ(service.askedPriority.load(), static_cast<std::uint32_t>(kCeiling));
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
  EXPECT_EQ(limit.rlim_max, static_cast<rlim_t>(kRtTimeMax));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace OVCL
