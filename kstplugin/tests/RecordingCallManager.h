// A call manager for tests: it keeps every message the script object posts to the SIP
// thread, lets the test post results to the queue thread, and can hold the SIP thread's exit
// until the test lets it go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kstpluginAPI.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace kst_test {

struct PostedMessage {
  std::uint32_t id = 0;
  std::shared_ptr<talk_base::MessageData> payload;
  template <class T>
  const T* as() const {
    auto* typed = dynamic_cast<const talk_base::TypedMessageData<T>*>(payload.get());
    return typed ? &typed->data() : nullptr;
  }
};

class RecordingCallManager : public kst_loft::tamberSipManager {
 public:
  using kst_loft::tamberSipManager::tamberSipManager;
  ~RecordingCallManager() override;

  // Makes every main object's SIP thread run a RecordingCallManager; `install(false)` puts
  // the real call manager back.
  static void install(bool recording = true);
  // The last one created, waiting (bounded) for it to exist; null when none came.
  static RecordingCallManager* waitForCurrent();
  static RecordingCallManager* current();
  // As waitForCurrent, and also until its SIP thread runs its loop, by which time the main
  // object holds it.
  static RecordingCallManager* waitForRunning();

  void OnMessage(talk_base::Message* msg) override;
  // Records every post unless told to refuse, as the real call manager does, the ids its
  // dispatch table does not serve.
  bool handles(std::uint32_t id) const override;
  static void refuseUnserved(bool refuse);
  // These ids are refused whatever the dispatch table says, as for a handler not built.
  static void refuse(std::vector<std::uint32_t> ids);

  // Waits (bounded) until at least `count` messages arrived; returns them all.
  std::vector<PostedMessage> waitForMessages(std::size_t count);
  // Waits (bounded) until a message with `id` arrived; returns all that arrived.
  std::vector<PostedMessage> waitForMessage(std::uint32_t id);
  std::vector<PostedMessage> messages();
  void clearMessages();

  // Run on the SIP thread when the exit message arrives, before the thread leaves its loop.
  void onExit(std::function<void(RecordingCallManager&)> work);
  // Messages with these ids are recorded without their payload and handled by the real call
  // manager. Applies to the call managers created after it.
  static void forward(std::vector<std::uint32_t> ids);

 private:
  // Waits (bounded, counted as a waiter) until `done` holds or the manager is being destroyed;
  // false in the latter case or on time-out.
  template <class Done>
  bool waitUntil(std::unique_lock<std::mutex>& lock, Done done);

  std::mutex mutex_;  // guards messages_, onExit_, waiters_ and closing_
  std::condition_variable arrived_;
  std::vector<PostedMessage> messages_;
  std::function<void(RecordingCallManager&)> onExit_;
  // A waiter on another thread may be inside a wait when the SIP thread destroys the manager:
  // the destructor lets them all out first.
  int waiters_ = 0;
  bool closing_ = false;
};

// A gate one thread waits at until another opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // False when it stayed shut for `seconds`.
  bool wait(int seconds = 30) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mutex_
};

}  // namespace kst_test
