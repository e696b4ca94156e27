/*
 * Turns loss, delay, timeout and maximum-rate events into bitrate actions. The constructor wires
 * one of two transition tables, and postEvent then runs the old state's exit, the transition's
 * callback and the new state's entry, in that order. Each entry sets the change factor and a timer
 * before any raise or cut, because those actions read the factor. An entry can itself cause an
 * event: a raise that reaches the maximum posts MaxRate while RateProbe is still being entered, so
 * postEvent must cope with being called from within itself.
 */
#include "bwmgr/src/statemachine.h"

namespace bwmgr {

const char* eventName(int event) {
  switch (event) {
    case kEventLoss: return "Loss";
    case kEventDelay: return "Delay";
    case kEventTimeout: return "Timeout";
    case kEventMaxRate: return "MaxRate";
    default: return "Unknown";
  }
}

void BwMgrState::logEntry(int event) const {
  switch (id()) {
    // The first three states log at level 3, each with its own name in the text.
    case kStateStartUp:
      mLogger.log(3, "SM: %s, entering: StartUp - event: %s", mMachineName.c_str(), eventName(event));
      break;
    case kStateFirstDelay:
      mLogger.log(3, "SM: %s, entering: FirstDelay - event: %s", mMachineName.c_str(), eventName(event));
      break;
    case kStateFirstLoss:
      mLogger.log(3, "SM: %s, entering: FirstLoss - event: %s", mMachineName.c_str(), eventName(event));
      break;
    default:
      mLogger.log(2, "SM: %s, entering: %s - event: %s", mMachineName.c_str(), name(), eventName(event));
  }
}

namespace {

class StartUpState : public BwMgrState {
 public:
  StartUpState(const std::string& machine, const Logger& logger)
      : BwMgrState(kStateStartUp, "StartUp", machine, logger) {}
  void onEnter(SMActionHandler& actions, int event) override {
    logEntry(event);
    actions.setChangeFactor(0);
    actions.startTimer(actions.getAdjustments().startUpTimeoutMs());
  }
};

// Sets the delay factor and the timer but leaves the bitrate alone; the cut for delay is made in
// AdaptToDelayState.
class FirstDelayState : public BwMgrState {
 public:
  FirstDelayState(const std::string& machine, const Logger& logger)
      : BwMgrState(kStateFirstDelay, "FirstDelay", machine, logger) {}
  void onEnter(SMActionHandler& actions, int event) override {
    logEntry(event);
    actions.setChangeFactor(actions.getAdjustments().delayDecreaseFactor());
    actions.startTimer(actions.getAdjustments().delayAdaptTimeoutMs());
  }
};

class FirstLossState : public BwMgrState {
 public:
  FirstLossState(const std::string& machine, const Logger& logger)
      : BwMgrState(kStateFirstLoss, "FirstLoss", machine, logger) {}
  void onEnter(SMActionHandler& actions, int event) override {
    logEntry(event);
    actions.setChangeFactor(0);
    actions.startTimer(actions.getAdjustments().lossAdaptTimeoutMs());
    // The cut follows the measured loss, not the change factor, so the factor of 0 set above does
    // not prevent it.
    actions.decreaseByLoss();
  }
};

// Its entry actions match those of FirstLossState; the difference is in the table. In the incoming
// machine a timeout leads from here to Maintain, but from FirstLoss to RateProbe.
class AdaptToLossState : public BwMgrState {
 public:
  AdaptToLossState(const std::string& machine, const Logger& logger)
      : BwMgrState(kStateAdaptToLoss, "AdaptToLoss", machine, logger) {}
  void onEnter(SMActionHandler& actions, int event) override {
    logEntry(event);
    actions.setChangeFactor(0);
    actions.startTimer(actions.getAdjustments().lossAdaptTimeoutMs());
    actions.decreaseByLoss();
  }
};

class AdaptToDelayState : public BwMgrState {
 public:
  AdaptToDelayState(const std::string& machine, const Logger& logger)
      : BwMgrState(kStateAdaptToDelay, "AdaptToDelay", machine, logger) {}
  void onEnter(SMActionHandler& actions, int event) override {
    logEntry(event);
    // Must come before decreaseByFactor, which does nothing while the factor is 0.
    actions.setChangeFactor(actions.getAdjustments().delayDecreaseFactor());
    actions.startTimer(actions.getAdjustments().delayAdaptTimeoutMs());
    actions.decreaseByFactor();
  }
};

// A timeout leads from this state back into itself, so each quiet period runs the entry again and
// takes the bitrate one step higher.
class RateProbeState : public BwMgrState {
 public:
  RateProbeState(const std::string& machine, const Logger& logger)
      : BwMgrState(kStateRateProbe, "RateProbe", machine, logger) {}
  void onEnter(SMActionHandler& actions, int event) override {
    logEntry(event);
    // Recorded before the increase, so the histogram counts the bitrate already reached and not
    // the one about to be tried.
    actions.recordProbeBitrate();
    actions.setChangeFactor(actions.getAdjustments().probeIncreaseFactor());
    actions.startTimer(actions.getAdjustments().probeStepTimeoutMs());
    // Has to stay last. It may post MaxRate and enter Maintain before it returns, and a later call
    // here would then overwrite Maintain's factor or timer.
    actions.increaseBitrate();
  }
};

class MaintainState : public BwMgrState {
 public:
  MaintainState(const std::string& machine, const Logger& logger)
      : BwMgrState(kStateMaintain, "Maintain", machine, logger) {}
  void onEnter(SMActionHandler& actions, int event) override {
    logEntry(event);
    // With any other factor the increaseBitrate below would raise the bitrate instead of holding
    // it. Re-applying matters after restoreFallbackBitrate, which only stores the value and leaves
    // it to this entry to pass on.
    actions.setChangeFactor(0);
    actions.setMaintainTimeout();
    actions.increaseBitrate();  // factor 0: re-applies the current bitrate
  }
};

}  // namespace

// Builds the states and wires the table for the given direction. Each state has to sit at the
// index of its own id, since the lookups below go by id. No timer is armed here, so the owner must
// start the one for StartUp.
StateMachine::StateMachine(Kind kind, SMActionHandler& actions, const Logger& logger)
    : mName(kind == Kind::Incoming ? "IncomingSM" : "OutgoingSM"), mActions(actions), mLogger(logger) {
  mStates[kStateStartUp] = std::make_unique<StartUpState>(mName, logger);
  mStates[kStateFirstDelay] = std::make_unique<FirstDelayState>(mName, logger);
  mStates[kStateFirstLoss] = std::make_unique<FirstLossState>(mName, logger);
  mStates[kStateAdaptToLoss] = std::make_unique<AdaptToLossState>(mName, logger);
  mStates[kStateAdaptToDelay] = std::make_unique<AdaptToDelayState>(mName, logger);
  mStates[kStateRateProbe] = std::make_unique<RateProbeState>(mName, logger);
  mStates[kStateMaintain] = std::make_unique<MaintainState>(mName, logger);

  auto at = [this](SMStateId id) { return mStates[id].get(); };
  State& startUp = *at(kStateStartUp);
  State& firstDelay = *at(kStateFirstDelay);
  State& firstLoss = *at(kStateFirstLoss);
  State& adaptToLoss = *at(kStateAdaptToLoss);
  State& adaptToDelay = *at(kStateAdaptToDelay);
  State& rateProbe = *at(kStateRateProbe);
  State& maintain = *at(kStateMaintain);
  // Pointers to virtual members: a call through them reaches the override in the object behind
  // mActions.
  const auto save = &SMActionHandler::saveFallbackBitrate;
  const auto restore = &SMActionHandler::restoreFallbackBitrate;

  // Until the first timeout, loss and delay move between the First states, whose timeouts start
  // probing. Once probing has begun they lead to the Adapt states, whose timeouts go to Maintain.
  if (kind == Kind::Incoming) {
    startUp.setTransition(kEventLoss, &firstLoss);
    startUp.setTransition(kEventDelay, &firstDelay);
    startUp.setTransition(kEventTimeout, &rateProbe);
    firstDelay.setTransition(kEventLoss, &firstLoss);
    firstDelay.setTransition(kEventDelay, &firstDelay);
    firstDelay.setTransition(kEventTimeout, &rateProbe);
    firstLoss.setTransition(kEventLoss, &firstLoss);
    firstLoss.setTransition(kEventDelay, &firstDelay);
    firstLoss.setTransition(kEventTimeout, &rateProbe);
    adaptToLoss.setTransition(kEventLoss, &adaptToLoss);
    adaptToLoss.setTransition(kEventDelay, &adaptToDelay);
    adaptToLoss.setTransition(kEventTimeout, &maintain);
    adaptToDelay.setTransition(kEventLoss, &adaptToLoss);
    adaptToDelay.setTransition(kEventDelay, &adaptToDelay);
    adaptToDelay.setTransition(kEventTimeout, &maintain);
    rateProbe.setTransition(kEventLoss, &adaptToLoss);
    // Delay during a probe goes back to the saved bitrate instead of cutting the probed one. If a
    // timeout at 384000 saved 320000 and the probe then rose to 416000, Delay returns to 320000.
    rateProbe.setTransition(kEventDelay, &maintain, restore);
    // The callback runs before RateProbe is entered again, so the fallback is worked out from the
    // bitrate that just held, not from the next step.
    rateProbe.setTransition(kEventTimeout, &rateProbe, save);
    rateProbe.setTransition(kEventMaxRate, &maintain);
    maintain.setTransition(kEventLoss, &adaptToLoss);
    maintain.setTransition(kEventDelay, &adaptToDelay);
    maintain.setTransition(kEventTimeout, &rateProbe);
    maintain.setTransition(kEventMaxRate, &maintain);
  } else {
    // Delay has no transition in this table, so postEvent records the event and changes nothing
    // else.
    startUp.setTransition(kEventLoss, &adaptToLoss);
    startUp.setTransition(kEventTimeout, &rateProbe, save);
    adaptToLoss.setTransition(kEventLoss, &adaptToLoss);
    adaptToLoss.setTransition(kEventTimeout, &rateProbe, save);
    // The loss cut starts from the restored bitrate, not the probed one: with 320000 saved and 10
    // % loss, AdaptToLoss goes to 288000.
    rateProbe.setTransition(kEventLoss, &adaptToLoss, restore);
    rateProbe.setTransition(kEventTimeout, &rateProbe, save);
    rateProbe.setTransition(kEventMaxRate, &maintain);
    maintain.setTransition(kEventLoss, &adaptToLoss);
    maintain.setTransition(kEventTimeout, &rateProbe);
  }
  // Entering the initial state does not run its entry actions.
  mCurrent = &startUp;
}

StateMachine::~StateMachine() = default;

void StateMachine::postEvent(int event) {
  if (event < 0 || event >= kEventCount || mCurrent == nullptr) return;
  // Recorded even when the current state ignores the event.
  mLastEvent = event;
  const Transition& transition = mCurrent->transition(event);
  if (transition.next == nullptr) return;
  // The exit stops the old state's timer, so it has to run before the entry arms the new one.
  mCurrent->onExit(mActions, event);
  if (transition.callback) (mActions.*transition.callback)();
  // Must be set before onEnter, which may post MaxRate: that nested call has to look up the new
  // state's transitions. Nothing may write mCurrent after onEnter, or it would undo the nested
  // change.
  mCurrent = transition.next;
  mCurrent->onEnter(mActions, event);
}

}  // namespace bwmgr
