/*
 * Runs a message loop on a system thread of its own and records, for each system thread, which
 * Thread object is current. Start launches the loop, Stop asks it to quit and waits, and a
 * completed Join allows another Start. An AutoThread launches nothing on construction: it becomes
 * the current Thread of its caller if there is none.
 */
#include "talk/base/thread.h"

#include <pthread.h>

#include <chrono>

namespace talk_base {
namespace {
thread_local Thread* tls_current = nullptr;
}

Thread* ThreadManager::CurrentThread() {
  return tls_current;
}
void ThreadManager::SetCurrent(Thread* thread) {
  tls_current = thread;
}

Thread::Thread(SocketServer* ss) : MessageQueue(ss) {}

Thread::~Thread() {
  Stop();
}

bool Thread::SetName(const std::string& name, const void*) {
  // The new thread reads name_ without a lock, so the name is fixed from Start on.
  if (started_) return false;
  name_ = name;
  return true;
}

bool Thread::SetPriority(ThreadPriority) {
  return true;
}

bool Thread::Start() {
  if (started_.exchange(true)) return false;
  Restart();
  thread_ = std::thread([this] {
    // Linux takes at most 15 bytes plus the terminator and rejects longer names.
    if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    ThreadManager::SetCurrent(this);
    Run();
    ThreadManager::SetCurrent(nullptr);
  });
  return true;
}

void Thread::Stop() {
  Quit();
  Join();
}

void Thread::Join() {
  // A thread cannot wait for itself, so Stop called from the loop only asks it to quit, and
  // started_ stays true.
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
  started_ = false;
}

void Thread::Run() {
  ProcessMessages(kForever);
}

bool Thread::ProcessMessages(int cmsLoop) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(cmsLoop);
  int cmsNext = cmsLoop;
  for (;;) {
    Message msg;
    // Get also returns false on a timeout; IsQuitting tells the two apart.
    if (!Get(&msg, cmsNext)) return !IsQuitting();
    Dispatch(&msg);
    if (cmsLoop != kForever) {
      // The limit covers the whole call: with cmsLoop 100 and 30 ms gone, the next Get waits at
      // most 70. With 0, at most one message is dispatched.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      cmsNext = static_cast<int>(left.count());
    }
  }
}

AutoThread::AutoThread(SocketServer* ss) : Thread(ss) {
  if (!ThreadManager::CurrentThread()) ThreadManager::SetCurrent(this);
}

AutoThread::~AutoThread() {
  if (ThreadManager::CurrentThread() == this) ThreadManager::SetCurrent(nullptr);
}

}  // namespace talk_base
