#include "EndingBehind.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace KST {
namespace {

struct State {
  std::mutex mutex;  // guards running and parked
  std::condition_variable finished;
  std::multiset<const void*> running;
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
  state().running.insert(object);
}

void EndingBehind::finish(const void* object, std::thread self) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  joinParkedLocked(s);
  if (self.joinable()) s.parked = std::move(self);
  if (auto it = s.running.find(object); it != s.running.end()) s.running.erase(it);
  s.finished.notify_all();
}

void EndingBehind::waitForOthers(const void* object) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.finished.wait(lock, [&] { return s.running.size() == s.running.count(object); });
}

void EndingBehind::waitAll() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.finished.wait(lock, [&] { return s.running.empty(); });
  joinParkedLocked(s);
}

}  // namespace KST
