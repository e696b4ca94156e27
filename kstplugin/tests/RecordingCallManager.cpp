#include "RecordingCallManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kst_test {

namespace {
std::mutex currentLock;  // guards currentManager
std::condition_variable currentCreated;
RecordingCallManager* currentManager = nullptr;

std::unique_ptr<kst_loft::tamberSipManager> makeRecording(talk_base::Thread* sipThread,
                                                          talk_base::MessageHandler* results,
                                                          talk_base::Thread* queue,
                                                          SipManagerSettings settings) {
  auto manager = std::make_unique<RecordingCallManager>(sipThread, results, queue, std::move(settings));
  std::lock_guard lock(currentLock);
  currentManager = manager.get();
  currentCreated.notify_all();
  return manager;
}

constexpr auto kPatience = std::chrono::seconds(30);
// The id waitForRunning posts to see the loop run: taken whatever is refused, or a wait while
// unserved ids were refused lasted the whole patience (30 s) before it counted the loop as running.
constexpr std::uint32_t kLoopRuns = 0xFFFE;

std::mutex forwardLock;  // guards forwarded
std::vector<std::uint32_t> forwarded;
bool isForwarded(std::uint32_t id) {
  std::lock_guard lock(forwardLock);
  return std::find(forwarded.begin(), forwarded.end(), id) != forwarded.end();
}
}  // namespace

namespace {
std::atomic<bool> refusing{false};
std::mutex refusedLock;  // guards refusedIds
std::vector<std::uint32_t> refusedIds;
}  // namespace

void RecordingCallManager::refuseUnserved(bool refuse) { refusing = refuse; }

void RecordingCallManager::refuse(std::vector<std::uint32_t> ids) {
  std::lock_guard lock(refusedLock);
  refusedIds = std::move(ids);
}

bool RecordingCallManager::handles(std::uint32_t id) const {
  if (id == kLoopRuns) return true;
  {
    std::lock_guard lock(refusedLock);
    if (std::find(refusedIds.begin(), refusedIds.end(), id) != refusedIds.end()) return false;
  }
  return !refusing || kst_loft::tamberSipManager::handles(id);
}

void RecordingCallManager::forward(std::vector<std::uint32_t> ids) {
  std::lock_guard lock(forwardLock);
  forwarded = std::move(ids);
}

RecordingCallManager::~RecordingCallManager() {
  {
    std::lock_guard lock(currentLock);
    if (currentManager == this) currentManager = nullptr;
  }
  std::unique_lock lock(mutex_);
  closing_ = true;
  arrived_.notify_all();
  arrived_.wait(lock, [this] { return waiters_ == 0; });
}

template <class Done>
bool RecordingCallManager::waitUntil(std::unique_lock<std::mutex>& lock, Done done) {
  ++waiters_;
  const bool met = arrived_.wait_for(lock, kPatience, [&] { return closing_ || done(); }) && !closing_;
  --waiters_;
  arrived_.notify_all();
  return met;
}

void RecordingCallManager::install(bool recording) {
  kstpluginAPI::setCallManagerFactory(recording ? &makeRecording : nullptr);
}

RecordingCallManager* RecordingCallManager::waitForCurrent() {
  std::unique_lock lock(currentLock);
  currentCreated.wait_for(lock, kPatience, [] { return currentManager != nullptr; });
  return currentManager;
}

RecordingCallManager* RecordingCallManager::waitForRunning() {
  // The current manager may be an earlier main object's on its way out: a wait on it ends
  // when it is destroyed, and then the next one is waited for.
  for (const auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    RecordingCallManager* manager = waitForCurrent();
    if (!manager) return nullptr;
    manager->post(kLoopRuns);
    std::unique_lock lock(manager->mutex_);
    const auto ran = [manager] {
      return std::any_of(manager->messages_.begin(), manager->messages_.end(),
                         [](const PostedMessage& m) { return m.id == kLoopRuns; });
    };
    // A manager that has not run the id by the bounded wait counts as running all the same, as
    // long as it is not being destroyed.
    if (manager->waitUntil(lock, ran) || !manager->closing_) {
      std::erase_if(manager->messages_, [](const PostedMessage& m) { return m.id == kLoopRuns; });
      return manager;
    }
    lock.unlock();
    std::unique_lock current(currentLock);
    currentCreated.wait_for(current, std::chrono::milliseconds(100), [manager] { return currentManager != manager; });
  }
  return nullptr;
}

RecordingCallManager* RecordingCallManager::current() {
  std::lock_guard lock(currentLock);
  return currentManager;
}

void RecordingCallManager::OnMessage(talk_base::Message* msg) {
  // The start-up's one step that needs no user agent, done before the message is seen.
  if (msg->message_id == kst_loft::MSG_INIT_SIP) applyMeetingFeatures();
  if (isForwarded(msg->message_id)) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back({msg->message_id, nullptr});
      arrived_.notify_all();
    }
    kst_loft::tamberSipManager::OnMessage(msg);
    return;
  }
  std::function<void(RecordingCallManager&)> exitWork;
  {
    std::lock_guard lock(mutex_);
    messages_.push_back({msg->message_id, std::shared_ptr<talk_base::MessageData>(msg->pdata)});
    msg->pdata = nullptr;
    arrived_.notify_all();
    if (msg->message_id == kst_loft::MSG_EXIT_SIP_UA) exitWork = onExit_;
  }
  if (exitWork) exitWork(*this);
  // The base's handling only, without the start-up: a recording call manager brings up no
  // user agent and lists no devices.
  if (msg->message_id != kst_loft::MSG_INIT_SIP) kst_loft::SipManager::OnMessage(msg);
}

std::vector<PostedMessage> RecordingCallManager::waitForMessages(std::size_t count) {
  std::unique_lock lock(mutex_);
  waitUntil(lock, [&] { return messages_.size() >= count; });
  return messages_;
}

std::vector<PostedMessage> RecordingCallManager::waitForMessage(std::uint32_t id) {
  std::unique_lock lock(mutex_);
  waitUntil(lock, [&] {
    return std::any_of(messages_.begin(), messages_.end(), [id](const PostedMessage& m) { return m.id == id; });
  });
  return messages_;
}

std::vector<PostedMessage> RecordingCallManager::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

void RecordingCallManager::clearMessages() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

void RecordingCallManager::onExit(std::function<void(RecordingCallManager&)> work) {
  std::lock_guard lock(mutex_);
  onExit_ = std::move(work);
}

}  // namespace kst_test
