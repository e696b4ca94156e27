#include "EndingBehind.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace KST {
namespace {

struct State {
  std::mutex mutex;  // guards running and parked
  std::condition_variable finished;
  // By the order they began: an object waits only for those that began before it, so two
  // that both began before either's SIP thread looked never wait for each other.
  std::multimap<std::uint64_t, const void*> running;
  std::uint64_t nextOrder = 0;
  // The last thread that ended its own object; joined by the next finish or by waitAll.
  std::thread parked;
  ~State() {
    if (parked.joinable()) parked.join();
  }
};

State& state() {
  static State s;
  return s;
}

void joinParkedLocked(State& s) {
  // A parked thread only has its return left to run.
  if (s.parked.joinable() && s.parked.get_id() != std::this_thread::get_id()) s.parked.join();
}

}  // namespace

void EndingBehind::begin(const void* object) {
  std::lock_guard lock(state().mutex);
  state().running.emplace(state().nextOrder++, object);
}

void EndingBehind::finish(const void* object, std::thread self) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  joinParkedLocked(s);
  if (self.joinable()) s.parked = std::move(self);
  for (auto it = s.running.begin(); it != s.running.end(); ++it)
    if (it->second == object) {
      s.running.erase(it);
      break;
    }
  s.finished.notify_all();
}

void EndingBehind::waitForOthers(const void* object) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.finished.wait(lock, [&] {
    // The first that began and is not this object: none, or one that began after it.
    bool mineSeen = false;
    for (const auto& [order, other] : s.running) {
      if (other == object) mineSeen = true;
      else return mineSeen;
    }
    return true;
  });
}

void EndingBehind::waitAll() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.finished.wait(lock, [&] { return s.running.empty(); });
  joinParkedLocked(s);
}

}  // namespace KST
