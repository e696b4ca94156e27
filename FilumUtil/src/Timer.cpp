/*
 * Runs timers: a TimerBase holds period, fire limit and handler, and a TimerDriver keeps the
 * schedule and calls handlers from RunDueTimers. Pending fires sit in two maps that change
 * together, one by timer and one by time; a fire leaves both before its handler runs, and the time
 * the handler returns can put the timer back. One derived driver waits on a condition itself, the
 * other hands out a wait time and sets an event on changes. Fire times are in microseconds, waits
 * in milliseconds. Locks nest in the order timer, condition, driver.
 */
#include "Filum/Util/Timer.h"

#include <ostream>

#include "Filum/Util/Impl/Posix/ThreadLocalStorage_Posix.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {

namespace {
// How often a thread stopping a timer whose handler runs elsewhere looks whether it has ended.
constexpr int64_t kHandlerCheckMs = 5;
}  // namespace

// ---- TimerBase

bool TimerBase::SetDriver(TimerDriver* newDriver) {
  if (newDriver == nullptr || !newDriver->Register(this)) return false;
  driver = newDriver;
  return true;
}

void TimerBase::Configure(int64_t firstFire, int64_t newPeriod, uint32_t maxFires, bool start) {
  // Held throughout, and Start takes it again, so lock has to be re-entrant.
  ScopedLock hold(&lock);
  // Does not wait for a running handler: one that calls NextFireTime needs the lock held here.
  UnscheduleNoWait();
  period = newPeriod;
  current_fires = 0;
  first_fire = firstFire == 0 ? GetMonotonicUs() : firstFire;
  max_fires = maxFires;
  if (start) Start();
}

bool TimerBase::Start() {
  ScopedLock hold(&lock);
  if (IsRunning()) return false;
  return Schedule(first_fire);
}

// Takes no timer lock, since it may wait for a handler that needs it.
bool TimerBase::Stop() { return driver != nullptr && driver->Unschedule(this); }

void TimerBase::SetPeriod(int64_t newPeriod, uint32_t maxFires) {
  ScopedLock hold(&lock);
  if (!IsRunning()) {
    period = newPeriod;
    max_fires = maxFires;
    current_fires = 0;
    return;
  }
  bool isFiring = false;
  int64_t next = GetNextFire(isFiring);
  UnscheduleNoWait();
  if (next == kTimeInfinite) {
    // Exhausted: there is no previous fire to keep the phase of, so the new period counts
    // from now.
    next = GetMonotonicUs();
  } else if (!isFiring) {
    // Back to the previous fire, then on by the new period: next 1000, period 300 and a new period
    // of 500 give 700 + 500 = 1200. A firing timer reports the fire in progress, so nothing is
    // subtracted for it.
    next -= period;
  }
  next += newPeriod;
  period = newPeriod;
  max_fires = maxFires;
  if (max_fires == 0 || current_fires < max_fires) Schedule(next);
}

bool TimerBase::IsRunning() { return driver != nullptr && driver->IsScheduled(this); }

int64_t TimerBase::GetNextFire(bool& isFiring) {
  return driver != nullptr ? driver->GetNextFire(this, isFiring) : kTimeInfinite;
}

int64_t TimerBase::NextFireTime(int64_t fireTime) {
  ScopedLock hold(&lock);
  current_fires += 1;
  // With period 100 and max_fires 3, fires at 0 and 100 are followed by 100 and 200, and the third
  // call ends the series. Period 0 gives a single fire.
  if (period != 0 && (max_fires == 0 || current_fires < max_fires)) return fireTime + period;
  return kTimeInfinite;
}

uint32_t TimerBase::CurrentFires() {
  ScopedLock hold(&lock);
  return current_fires;
}

void TimerBase::Destroy() {
  // For a running timer this waits until a handler on another thread has ended, so it is not
  // deleted in mid-call.
  Stop();
  if (Deregister()) driver = nullptr;
  delete handler;
  handler = nullptr;
}

bool TimerBase::UnscheduleNoWait() { return driver != nullptr && driver->UnscheduleNoWait(this); }
bool TimerBase::Schedule(int64_t fireTime) { return driver != nullptr && driver->Schedule(this, fireTime); }
bool TimerBase::Deregister() { return driver != nullptr && driver->Deregister(this); }

std::ostream& TimerBase::Dump(std::ostream& out, const std::string& indent, const std::string&) {
  out << indent << "address: " << static_cast<const void*>(this) << "\n";
  out << indent << "is_running: " << (IsRunning() ? 1 : 0) << "\n";
  out << indent << "driver: " << static_cast<const void*>(driver) << "\n";
  out << indent << "handler: " << static_cast<const void*>(handler) << "\n";
  int64_t now = GetMonotonicUs();
  ScopedLock hold(&lock);
  out << indent << "first_fire: " << first_fire << " (" << (first_fire - now) << "usec)\n";
  out << indent << "period: " << period << "usec \n";
  out << indent << "max_fires: " << max_fires << "\n";
  out << indent << "current_fires: " << current_fires << "\n";
  return out;
}

// ---- TimerDriver

TimerDriver::TimerDriver() { handler_done.Set(); }

TimerDriver::~TimerDriver() {
  fire_time_of.clear();
  next_fire_times.clear();
  running_timers.clear();
  registered_timers.clear();
}

void TimerDriver::RunDueTimers() {
  // Read once: a timer that is behind catches up, but fires due later wait for the next call. With
  // now 1000, a fire at 700 and a handler that adds 100, it fires for 700, 800, 900 and 1000.
  int64_t now = GetMonotonicUs();
  ScopedLock hold(&lock);
  while (!next_fire_times.empty()) {
    if (GetEarliestFire() > now) break;
    auto first = next_fire_times.begin();
    firing_time = first->first;
    firing_timer = first->second;
    next_fire_times.erase(first);
    fire_time_of.erase(firing_timer);
    handler_done.Reset();
    firing_thread = CurrentThreadId();
    TimerBase* timer = firing_timer;
    int64_t fireTime = firing_time;
    // Handlers run unlocked, so they may call any timer or driver operation.
    lock.Unlock();
    int64_t next = timer->GetHandler()->OnFire(timer, fireTime, now);
    lock.Lock();
    handler_done.Set();
    firing_thread = CurrentThreadId();
    // The returned time counts only if the timer was neither stopped nor scheduled anew while its
    // handler ran. After kTimeInfinite it stays in running_timers without a fire time, so Start
    // refuses until it is stopped.
    if (next != kTimeInfinite && running_timers.count(timer) != 0 && fire_time_of.count(timer) == 0) {
      fire_time_of.emplace(timer, next);
      next_fire_times.emplace(next, timer);
    }
    firing_time = 0;
    firing_timer = nullptr;
  }
}

int TimerDriver::TimerCount() {
  ScopedLock hold(&lock);
  return static_cast<int>(registered_timers.size());
}

int TimerDriver::ScheduledCount() {
  ScopedLock hold(&lock);
  return static_cast<int>(running_timers.size());
}

bool TimerDriver::IsScheduled(TimerBase* timer) {
  ScopedLock hold(&lock);
  return running_timers.count(timer) != 0;
}

int64_t TimerDriver::GetNextFire(TimerBase* timer, bool& isFiring) {
  ScopedLock hold(&lock);
  // The schedule is asked first, so a timer scheduled anew from its own handler reports the new
  // time with isFiring false. With no fire time at all, isFiring is left as it was.
  auto pending = fire_time_of.find(timer);
  if (pending != fire_time_of.end()) {
    isFiring = false;
    return pending->second;
  }
  if (timer == firing_timer) {
    isFiring = true;
    return firing_time;
  }
  return kTimeInfinite;
}

int64_t TimerDriver::GetEarliestFire() {
  ScopedLock hold(&lock);
  return next_fire_times.empty() ? kTimeInfinite : next_fire_times.begin()->first;
}

bool TimerDriver::Register(TimerBase* timer) {
  ScopedLock hold(&lock);
  return registered_timers.insert(timer).second;
}

bool TimerDriver::Deregister(TimerBase* timer) {
  ScopedLock hold(&lock);
  return registered_timers.erase(timer) != 0;
}

bool TimerDriver::Schedule(TimerBase* timer, int64_t fireTime) {
  ScopedLock hold(&lock);
  if (!running_timers.insert(timer).second) return false;
  if (!fire_time_of.emplace(timer, fireTime).second) {
    running_timers.erase(timer);
    return false;
  }
  next_fire_times.emplace(fireTime, timer);  // after any equal key: scheduling order
  return true;
}

bool TimerDriver::Unschedule(TimerBase* timer) {
  ScopedLock hold(&lock);
  std::vector<Lockable*> held{&lock};
  return EraseSchedule(timer, &held);
}

bool TimerDriver::UnscheduleNoWait(TimerBase* timer) {
  ScopedLock hold(&lock);
  return EraseSchedule(timer, nullptr);
}

// Needs the driver lock held. A null heldLocks asks for no wait; a handler that stops its own
// timer does not wait either, as it would wait for itself.
bool TimerDriver::EraseSchedule(TimerBase* timer, const std::vector<Lockable*>* heldLocks) {
  if (running_timers.erase(timer) == 0) return false;
  auto pending = fire_time_of.find(timer);
  if (pending != fire_time_of.end()) {
    // Timers can share a fire time, so only this timer's entry may go; erasing by key would drop
    // the others.
    auto range = next_fire_times.equal_range(pending->second);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == timer) {
        next_fire_times.erase(it);
        break;
      }
    }
    fire_time_of.erase(pending);
  }
  if (heldLocks == nullptr) return true;
  // The driver resets the event before each handler it runs, so a waiter that wakes late can
  // miss the end of its timer's handler while the next one runs; if that handler waits for a
  // lock the stopping thread holds, an unbounded wait never ends. The wait is only a nap
  // between checks of the firing timer.
  while (firing_timer == timer && firing_thread != CurrentThreadId()) {
    for (Lockable* held : *heldLocks) held->Unlock();
    handler_done.Wait(kHandlerCheckMs);
    for (auto it = heldLocks->rbegin(); it != heldLocks->rend(); ++it) (*it)->Lock();
  }
  return true;
}

std::ostream& TimerDriver::Dump(std::ostream& out, const std::string& indent, const std::string& indentStep) {
  ScopedLock hold(&lock);
  int64_t now = GetMonotonicUs();
  out << indent << "registered timers: \n";
  for (TimerBase* timer : registered_timers)
    out << indent << indentStep << static_cast<const void*>(timer) << " : "
        << (running_timers.count(timer) != 0 ? "RUNNING" : "NOT-RUNNING") << "\n";
  out << indent << "next fire times: \n";
  for (auto& [time, timer] : next_fire_times)
    out << indent << indentStep << static_cast<const void*>(timer) << " : " << (time - now) << "usec \n";
  return out;
}

// ---- ConditionTimerDriver

void ConditionTimerDriver::WakeAll() { condition_.Broadcast(); }

void ConditionTimerDriver::RunDueTimers() {
  // Handlers run in here, before condition_lock_ is taken, so other threads can still schedule
  // meanwhile.
  TimerDriver::RunDueTimers();
  ScopedLock hold(&condition_lock_);
  WakeAll();
}

bool ConditionTimerDriver::Schedule(TimerBase* timer, int64_t fireTime) {
  // Held across change and broadcast, so neither can fall between the check and the wait in
  // WaitForDue.
  ScopedLock hold(&condition_lock_);
  bool done = TimerDriver::Schedule(timer, fireTime);
  if (done) WakeAll();
  return done;
}

bool ConditionTimerDriver::UnscheduleNoWait(TimerBase* timer) {
  ScopedLock hold(&condition_lock_);
  bool done = TimerDriver::UnscheduleNoWait(timer);
  if (done) WakeAll();
  return done;
}

bool ConditionTimerDriver::Unschedule(TimerBase* timer) {
  ScopedLock holdCondition(&condition_lock_);
  ScopedLock holdDriver(&lock);
  // Innermost first, for release; they are taken again in reverse. Both must go, or a handler
  // calling Schedule would block on condition_lock_ while this thread waits for it.
  std::vector<Lockable*> held{&lock, &condition_lock_};
  bool done = EraseSchedule(timer, &held);
  if (done) WakeAll();
  return done;
}

bool ConditionTimerDriver::WaitForDue(int64_t timeoutMs) {
  ScopedLock hold(&condition_lock_);
  int64_t earliest = GetEarliestFire();
  int64_t now = GetMonotonicUs();
  // In microseconds: a timeout of 5 ms sets the deadline 5000 after now, and a negative one counts
  // as 0.
  int64_t deadline = timeoutMs == kTimeInfinite ? kTimeInfinite : timeoutMs < 0 ? now : now + timeoutMs * 1000;
  bool result;
  for (;;) {
    // An interrupt also ends the wait with true, so a caller may find nothing due.
    if (earliest <= now || interrupted_) {
      result = true;
      break;
    }
    int64_t wait = kTimeInfinite;
    if (earliest != kTimeInfinite) wait = earliest - now;
    if (deadline != kTimeInfinite && deadline - now < wait) wait = deadline - now;
    // Rounds down to whole milliseconds: 2500 us wait 2 ms, and the loop covers the rest with
    // waits of 0.
    if (!condition_.Wait(wait == kTimeInfinite ? kTimeInfinite : wait / 1000)) {
      Error error = Error::FromThreadError();
      // A timed-out wait is a normal turn of the loop; any other failure ends it.
      if (error != kErrorTimeout) return false;
    }
    earliest = GetEarliestFire();
    now = GetMonotonicUs();
    if (deadline != kTimeInfinite && now >= deadline) {
      SetThreadError(kErrorTimeout);
      result = false;
      break;
    }
  }
  if (interrupted_) SetThreadError(kNoError);
  interrupted_ = false;
  return result;
}

bool ConditionTimerDriver::Interrupt() {
  ScopedLock hold(&condition_lock_);
  // Remembered until WaitForDue uses it up, so an interrupt sent before the wait still ends it.
  interrupted_ = true;
  WakeAll();
  return true;
}

// ---- EventBasedTimerDriver

void EventBasedTimerDriver::RunDueTimers() {
  TimerDriver::RunDueTimers();
  event.Set();
}

bool EventBasedTimerDriver::Schedule(TimerBase* timer, int64_t fireTime) {
  bool done = TimerDriver::Schedule(timer, fireTime);
  event.Set();
  return done;
}

bool EventBasedTimerDriver::Unschedule(TimerBase* timer) {
  bool done = TimerDriver::Unschedule(timer);
  event.Set();
  return done;
}

bool EventBasedTimerDriver::UnscheduleNoWait(TimerBase* timer) {
  bool done = TimerDriver::UnscheduleNoWait(timer);
  event.Set();
  return done;
}

int64_t EventBasedTimerDriver::NextWait(int64_t maxMs) {
  if (maxMs < 0) maxMs = 0;
  // Reset before the schedule is read, so a change after the read sets the event again and ends a
  // wait on it; the other order could erase that signal.
  event.Reset();
  int64_t earliest = GetEarliestFire();
  if (earliest == kTimeInfinite) return maxMs;
  int64_t now = GetMonotonicUs();
  if (now > earliest) return 0;
  // Rounded up so that the wait does not end before the fire is due: 2500 us gives 3 ms.
  int64_t due = (earliest - now) / 1000 + 1;
  return due < maxMs ? due : maxMs;
}

std::ostream& EventBasedTimerDriver::Dump(std::ostream& out, const std::string& indent,
                                          const std::string& indentStep) {
  TimerDriver::Dump(out, indent, indentStep);
  out << indent << "event: " << (event.Wait(0) ? "SET" : "NOT-SET") << "\n";
  return out;
}

}  // namespace Filum::Util
