// With "sip_cnt" on, the stack's own worker thread runs the call-state callbacks while the SIP
// thread runs the page's requests. A far end's ringing reaches the callback, which reads the
// hang-up flag, just as the page's close reaches the SIP thread, which writes it: the two
// meet only one after the other. Built under ThreadSanitizer by `make tsan`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <pjsua.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"
#include "nat_peers.h"

namespace kst_loft {
namespace {

class Results : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
};

// The request's header line `name` as received, with its line end ("" when absent).
std::string headerLine(const std::string& request, const std::string& name) {
  std::size_t at = request.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  at += 2;
  return request.substr(at, request.find("\r\n", at) - at + 2);
}

// A far end on loopback TCP port 5060 (the port calls go to) that rings at an INVITE, and ends
// it at a CANCEL (200, then 487).
class RingingPeer {
 public:
  RingingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(5060);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    listening = ::listen(listener_, 4) == 0;
    if (listening) thread_ = std::thread([this] { run(); });
  }
  ~RingingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool listening = false;

 private:
  void run() {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) <= 0) {
    }
    if (stop_) return;
    const int fd = ::accept(listener_, nullptr, nullptr);

    if (fd < 0) return;
    std::string rx, invite;
    char buf[4096];
    for (pollfd c{fd, POLLIN, 0}; !stop_;) {
      if (::poll(&c, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      rx.append(buf, static_cast<std::size_t>(n));

      // Whole messages only: head and the body its Content-Length gives.
      for (std::size_t end; (end = rx.find("\r\n\r\n")) != std::string::npos;) {
        const std::string head = rx.substr(0, end + 4);
        const std::size_t length = static_cast<std::size_t>(std::atoi(headerLine(head, "Content-Length").substr(15).c_str()));
        if (rx.size() < head.size() + length) break;
        rx.erase(0, head.size() + length);
        if (head.rfind("INVITE ", 0) == 0) {
          invite = head;
          send(fd, answer(invite, "180 Ringing"));
        } else if (head.rfind("CANCEL ", 0) == 0) {
          send(fd, answer(head, "200 OK", false));
          send(fd, answer(invite, "487 Request Terminated"));
        }
      }
    }
    ::close(fd);
  }
  static std::string answer(const std::string& request, const std::string& status, bool tag = true) {
    std::string to = headerLine(request, "To");
    if (tag) to.insert(to.size() - 2, ";tag=far");
    return "SIP/2.0 " + status + "\r\n" + headerLine(request, "Via") + headerLine(request, "From") + to +
           headerLine(request, "Call-ID") + headerLine(request, "CSeq") + "Content-Length: 0\r\n\r\n";
  }
  static void send(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The scheduler's state letter of a thread of this process ('S': asleep in a wait).
char taskState(pid_t task) {
  std::ifstream stat("/proc/self/task/" + std::to_string(task) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// Bounded wait for the result `id`; results before it are dropped.
bool waitFor(talk_base::Thread& queue, std::uint32_t id, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 50) {
    talk_base::Message msg;
    if (!queue.Get(&msg, 50, false)) continue;
    std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
    if (msg.message_id == id) return true;
  }
  return false;
}

TEST(StackWorker, ACallStateCallbackAndTheCloseOnTheSipThreadTakeTurns) {
  KST_SKIP_WITHOUT_NETNS();
  RingingPeer peer;
  ASSERT_TRUE(peer.listening);
  talk_base::Thread sip, queue;
  Results results;
  SipManagerSettings settings;
  settings.customConfigXml = R"(<config><thread property="sip_cnt" value="1"/></config>)";
  auto manager = std::make_unique<tamberSipManager>(&sip, &results, &queue, std::move(settings));

  // The ringing's callback, on the stack's worker, lets the close go to the SIP thread and
  // waits until it has arrived there, then until the SIP thread either runs the close's handler
  // (it writes the hang-up flag that the callback goes on to read) or sleeps waiting for the
  // callback to end.
  std::mutex lock;
  std::condition_variable changed;
  pid_t sipTask = 0;
  bool closePosted = false;
  bool closeRanInsideTheCallback = false;
  manager->messageArrivalHook = [&](std::uint32_t id) {
    if (id != MSG_CLOSE) return;
    std::lock_guard hold(lock);
    sipTask = static_cast<pid_t>(::syscall(SYS_gettid));
    changed.notify_all();
  };
  manager->callStateHook = [&](pjsua_call_id id) {
    pjsua_call_info info;
    if (closePosted || pjsua_call_get_info(id, &info) != PJ_SUCCESS || info.state != PJSIP_INV_STATE_EARLY) return;
    closePosted = true;
    manager->postClose();
    pid_t task = 0;
    {
      // Bounded: a message that arrived just before the close waits for this callback to end.
      std::unique_lock hold(lock);
      changed.wait_for(hold, std::chrono::seconds(10), [&] { return sipTask != 0; });
      task = sipTask;
    }
    if (task == 0) return;
    while (!(closeRanInsideTheCallback = manager->hangupRequested()) && taskState(task) != 'S') std::this_thread::yield();
  };

  ASSERT_TRUE(sip.Start());
  ASSERT_TRUE(waitFor(queue, API_MSG_SIP_READY));
  manager->postMakeCall("me", "sip:room@127.0.0.1;transport=tcp", {}, false, "", "");
  // The close hangs the ringing call up: the page hears the end.
  EXPECT_TRUE(waitFor(queue, API_MSG_DISCONNECT));
  EXPECT_TRUE(closePosted);
  EXPECT_FALSE(closeRanInsideTheCallback);
  manager->postExitSipUA();
  sip.Join();
  manager.reset();
  talk_base::Message msg;
  while (queue.Get(&msg, 0, false)) delete msg.pdata;
}

}  // namespace
}  // namespace kst_loft
