// The seven-state bandwidth state machine (StartUp, FirstDelay, FirstLoss, AdaptToLoss,
// AdaptToDelay, RateProbe, Maintain) driven by four events (Loss, Delay, Timeout, MaxRate).
#pragma once

#include <array>
#include <memory>
#include <string>

#include "bwmgr/src/logger.h"
#include "bwmgr/src/noncopyable.h"
#include "bwmgr/src/smactionhandler.h"

namespace bwmgr {

// The values index each state's transition table. The count of 5 leaves slot 4 without a name; no
// transition is set for it, so posting 4 changes no state.
enum SMEvent : int { kEventLoss = 0, kEventDelay = 1, kEventTimeout = 2, kEventMaxRate = 3, kEventCount = 5 };
// The values index mStates, so they must stay contiguous from 0 with kStateCount last.
enum SMStateId : int {
  kStateStartUp = 0,
  kStateFirstDelay,
  kStateFirstLoss,
  kStateAdaptToLoss,
  kStateAdaptToDelay,
  kStateRateProbe,
  kStateMaintain,
  kStateCount
};

const char* eventName(int event);

class State;

struct Transition {
  State* next = nullptr;  // none: the event is ignored in this state
  // Optional; runs after the old state's exit and before the new state's entry.
  void (SMActionHandler::*callback)() = nullptr;
};

class State : private NonCopyable {
 public:
  // Keeps the name pointer without copying the text, so pass a string literal or something that
  // outlives the state.
  State(SMStateId id, const char* name) : mId(id), mName(name) {}
  virtual ~State() = default;
  virtual void onEnter(SMActionHandler& actions, int event) = 0;
  // Leaving a state turns its timer off, so an onEnter that needs a timeout has to arm its own.
  virtual void onExit(SMActionHandler& actions, int event) { actions.stopTimer(); }

  SMStateId id() const { return mId; }
  const char* name() const { return mName; }
  // Does not check the range; postEvent does so before calling it.
  const Transition& transition(int event) const { return mTransitions[static_cast<size_t>(event)]; }
  // A state may name itself as next, which runs its exit and entry again. The target is not owned
  // and must live as long as this state.
  void setTransition(int event, State* next, void (SMActionHandler::*callback)() = nullptr) {
    mTransitions[static_cast<size_t>(event)] = {next, callback};
  }

 private:
  SMStateId mId;
  const char* mName;
  std::array<Transition, kEventCount> mTransitions{};
};

// A state that knows its machine's name and logs its entry.
class BwMgrState : public State {
 public:
  BwMgrState(SMStateId id, const char* name, const std::string& machineName, const Logger& logger)
      : State(id, name), mMachineName(machineName), mLogger(logger) {}

 protected:
  void logEntry(int event) const;

  std::string mMachineName;
  Logger mLogger;
};

class StateMachine : private NonCopyable {
 public:
  enum class Kind { Incoming, Outgoing };

  StateMachine(Kind kind, SMActionHandler& actions, const Logger& logger);
  ~StateMachine();

  void postEvent(int event);

  const std::string& name() const { return mName; }
  const State* current() const { return mCurrent; }
  SMStateId currentId() const { return mCurrent->id(); }
  int lastEvent() const { return mLastEvent; }
  void resetLastEvent() { mLastEvent = -1; }

 private:
  std::string mName;
  // Held by reference, so the action handler must outlive the machine.
  SMActionHandler& mActions;
  Logger mLogger;
  // Owns the states; mCurrent and the transitions are plain pointers into it.
  std::array<std::unique_ptr<State>, kStateCount> mStates;
  State* mCurrent = nullptr;
  // -1 means no event since construction or the last reset.
  int mLastEvent = -1;
};

}  // namespace bwmgr
