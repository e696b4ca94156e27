// Timers and the drivers that fire them. A timer owns no thread: its driver keeps the timers
// ordered by next fire time (monotonic microseconds) and fires the due ones when its owner
// calls RunDueTimers. The condition driver lets the owner sleep until a timer is due; the
// event-based driver offers an event that can sit in a selector beside sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Filum/Util/Event.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Lock.h"

namespace Filum::Util {

class TimerDriver;

class TimerBase {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // fireTime is when the fire was scheduled, now when the driver's pass began; returns
    // the next fire time, kTimeInfinite for none.
    virtual int64_t OnFire(TimerBase* timer, int64_t fireTime, int64_t now) = 0;
  };

  // Counts the fire and calls the functor; a functor that yields a time other than
  // kTimeInfinite replaces the periodic next time.
  template <typename F>
  class TimerOnFireHandler {
   public:
    TimerOnFireHandler(TimerBase* timer, F functor) : timer_(timer), functor_(std::move(functor)) {}
    int64_t Fire(int64_t fireTime) {
      int64_t next = timer_->NextFireTime(fireTime);
      if constexpr (std::is_convertible_v<std::invoke_result_t<F&>, int64_t>) {
        int64_t asked = functor_();
        if (asked != kTimeInfinite) next = asked;
      } else {
        functor_();
      }
      return next;
    }

   private:
    TimerBase* timer_;
    F functor_;
  };

  template <typename H>
  class SpecificHandler : public Handler {
   public:
    explicit SpecificHandler(H handler) : handler_(std::move(handler)) {}
    int64_t OnFire(TimerBase*, int64_t fireTime, int64_t) override { return handler_.Fire(fireTime); }

   private:
    H handler_;
  };

  // firstFire 0 means now; period 0 fires once; maxFires 0 is unlimited.
  template <typename F>
  TimerBase(TimerDriver* driver, F functor, int64_t firstFire, int64_t period, uint32_t maxFires, bool start)
      : handler(new SpecificHandler<TimerOnFireHandler<F>>(TimerOnFireHandler<F>(this, std::move(functor)))) {
    SetDriver(driver);
    Configure(firstFire, period, maxFires, start);
  }
  ~TimerBase() { Destroy(); }
  TimerBase(const TimerBase&) = delete;
  TimerBase& operator=(const TimerBase&) = delete;

  bool SetDriver(TimerDriver* driver);
  void Configure(int64_t firstFire, int64_t period, uint32_t maxFires, bool start);
  bool Start();
  bool Stop();
  // A running timer keeps its phase: its next fire moves to one new period after the previous.
  void SetPeriod(int64_t period, uint32_t maxFires);
  bool IsRunning();
  int64_t GetNextFire(bool& isFiring);
  int64_t NextFireTime(int64_t fireTime);
  void Destroy();
  std::ostream& Dump(std::ostream& out, const std::string& indent, const std::string& indentStep);

  bool UnscheduleNoWait();
  bool Schedule(int64_t fireTime);
  bool Deregister();

  TimerDriver* Driver() const { return driver; }
  Handler* GetHandler() const { return handler; }
  uint32_t CurrentFires();

 private:
  TimerDriver* driver = nullptr;
  Handler* handler;
  Mutex lock;  // guards the four timing fields
  int64_t first_fire = 0;
  int64_t period = 0;
  uint32_t max_fires = 0;
  uint32_t current_fires = 0;
};

class TimerDriver {
 public:
  TimerDriver();
  virtual ~TimerDriver();
  TimerDriver(const TimerDriver&) = delete;
  TimerDriver& operator=(const TimerDriver&) = delete;

  virtual void RunDueTimers();
  virtual int TimerCount();
  virtual int ScheduledCount();
  virtual bool IsScheduled(TimerBase* timer);
  virtual int64_t GetNextFire(TimerBase* timer, bool& isFiring);
  virtual int64_t GetEarliestFire();
  virtual std::ostream& Dump(std::ostream& out, const std::string& indent, const std::string& indentStep);
  virtual bool Register(TimerBase* timer);
  virtual bool Deregister(TimerBase* timer);
  virtual bool Schedule(TimerBase* timer, int64_t fireTime);
  // Stops the timer and, when its handler runs on another thread, waits until it returned.
  virtual bool Unschedule(TimerBase* timer);
  virtual bool UnscheduleNoWait(TimerBase* timer);
  // With the driver lock held; the listed locks (held by the caller) are released while
  // waiting for a handler of another thread.
  virtual bool EraseSchedule(TimerBase* timer, const std::vector<Lockable*>* heldLocks);

 protected:
  Mutex lock;  // guards everything below
  Event handler_done{false, false};
  std::set<TimerBase*> registered_timers;
  std::set<TimerBase*> running_timers;
  std::multimap<int64_t, TimerBase*> next_fire_times;
  std::map<TimerBase*, int64_t> fire_time_of;
  int64_t firing_time = 0;
  TimerBase* firing_timer = nullptr;
  uint32_t firing_thread = 0xFFFFFFFFu;
};

class ConditionTimerDriver : public TimerDriver {
 public:
  ConditionTimerDriver() : condition_(&condition_lock_) {}
  ~ConditionTimerDriver() override = default;

  void RunDueTimers() override;
  bool Schedule(TimerBase* timer, int64_t fireTime) override;
  bool Unschedule(TimerBase* timer) override;
  bool UnscheduleNoWait(TimerBase* timer) override;

  // True when a timer is due or the wait was interrupted; false with kErrorTimeout when the
  // time-out passed first.
  bool WaitForDue(int64_t timeoutMs);
  bool Interrupt();

 private:
  void WakeAll();

  bool interrupted_ = false;  // guarded by condition_lock_
  VistaCondition::Mutex condition_lock_;
  VistaCondition condition_;
};

class EventBasedTimerDriver : public TimerDriver {
 public:
  ~EventBasedTimerDriver() override = default;

  void RunDueTimers() override;
  std::ostream& Dump(std::ostream& out, const std::string& indent, const std::string& indentStep) override;
  bool Schedule(TimerBase* timer, int64_t fireTime) override;
  bool Unschedule(TimerBase* timer) override;
  bool UnscheduleNoWait(TimerBase* timer) override;

  // How long a waiter may sleep, at most maxMs: one millisecond past the earliest fire.
  int64_t NextWait(int64_t maxMs);
  EventHandle& GetEvent() { return event; }

 private:
  EventHandle event;
};

}  // namespace Filum::Util
