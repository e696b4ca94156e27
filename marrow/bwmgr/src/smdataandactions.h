// Common part of the state-machine engine's two managers: the bitrate, its limits, the timer,
// the probe histogram and the actions the states call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "bwmgr/src/bwmgrinterface.h"
#include "bwmgr/src/lossmonitor.h"
#include "bwmgr/src/smactionhandler.h"
#include "bwmgr/src/statemachine.h"

namespace bwmgr {

// Rounds a bitrate to 16000 up to 416000, 32000 up to 800000, 48000 up to 1088000 and 64000
// above, halves upwards.
uint32_t roundBitrate(uint32_t bitrate);

// The states see this object as an SMActionHandler, while its owner uses it as a BwMgrInterface.
// It is built through a derived class, and createStateMachine() has to run before either
// stateMachine() accessor, as both dereference the pointer.
class SMDataAndActions : public SMActionHandler, public BwMgrInterface, public Logger {
 public:
  // One bin for negative input, 256 bins of 16000 covering 0 to 4095999, and one for everything
  // above.
  static constexpr int kProbeBins = 258;
  static constexpr int32_t kMinimumStep = 16000;
  static constexpr int32_t kMaximumStep = 80000;
  static constexpr int32_t kAtMaximumMaintainMs = 360000;

  ~SMDataAndActions() override;

  // SMActionHandler
  void saveFallbackBitrate() override;
  void restoreFallbackBitrate() override;
  void setChangeFactor(double factor) override { mChangeFactor = factor; }
  void increaseBitrate() override;
  void decreaseByFactor() override;
  void decreaseByLoss() override;
  void startTimer(int32_t timeoutMs) override;
  void setMaintainTimeout() override;
  void recordProbeBitrate() override;
  // A timeout of 0 means off, and timerExpired then returns false whatever the start time is.
  void stopTimer() override { mTimerTimeout = 0; }
  const Adjustments& getAdjustments() const override { return *mConfig.mAdjustments; }
  void applyBitrate(int bitrate) override;

  // BwMgrInterface
  void onLossReport(int mediaType, const LossReport& report) override {}
  void setMaxBitrate(int bitrate) override;
  void setBitrate(int bitrate) override;
  int getBitrate() override { return mCurrentBitrate.load(std::memory_order_relaxed); }
  double getConstantLoss() override { return mLossMonitor.constantLoss(); }
  // Reads and clears in one atomic step, so a change made at the same moment is not lost. Several
  // changes between two calls give a single true.
  bool hasBitrateChanged() override { return mChanged.exchange(false); }

  bool timerExpired(int64_t now);
  int32_t minBitrate() const { return mMinBitrate.load(std::memory_order_relaxed); }
  int32_t maxBitrate() const { return mMaxBitrate.load(std::memory_order_relaxed); }
  void setMinBitrate(int32_t bitrate) { mMinBitrate.store(bitrate, std::memory_order_relaxed); }
  int32_t fallbackBitrate() const { return mFallbackBitrate; }
  double changeFactor() const { return mChangeFactor; }
  double lossFraction() const { return mLossFraction; }
  int32_t timerTimeout() const { return mTimerTimeout; }
  // Counts the whole bin, so neighbouring bitrates share a count: 384000 and 399999 are both in
  // bin 25.
  int probeCount(int bitrate) const { return mProbeHistogram[probeBin(bitrate)]; }
  const StateMachine& stateMachine() const { return *mStateMachine; }
  StateMachine& stateMachine() { return *mStateMachine; }
  const char* machineName() const { return mStateMachine ? mStateMachine->name().c_str() : "<No_SM>"; }

  static int probeBin(int bitrate);

 protected:
  enum class Direction { Incoming, Outgoing };

  SMDataAndActions(const BwMgrConfig& config, Direction direction);
  void createStateMachine();
  int64_t now() { return static_cast<int64_t>(mConfig.mClock->nowMs()); }
  void decreaseWith(double factor);

  BwMgrConfig mConfig;
  Direction mDirection;
  // Null until createStateMachine() runs. The machine keeps a reference back to this object and so
  // must not outlive it.
  std::unique_ptr<StateMachine> mStateMachine;
  LossMonitor mLossMonitor;
  std::atomic<bool> mChanged{false};
  // Null selects the polled path of applyBitrate through mChanged. The destructor does not delete
  // it.
  BwMgrHandler* mHandler = nullptr;
  // A fraction, not a percentage: 0.1 is 10 % loss.
  double mLossFraction = 0.0;
  int64_t mLastLossCheckMs = 0;
  double mChangeFactor = 0.0;
  // 0 means not started; the next timerExpired call then takes its own time as the start.
  int64_t mTimerStart = 0;
  int32_t mTimerTimeout = 0;
  // 0 means not set yet; the first setBitrate fills it.
  int32_t mFallbackBitrate = 0;
  // Read from the SIP thread while the packet thread changes them.
  std::atomic<int32_t> mCurrentBitrate{0};
  std::atomic<int32_t> mMinBitrate{64000};
  std::atomic<int32_t> mMaxBitrate{-1};  // -1: none (compared unsigned)
  std::array<int, kProbeBins> mProbeHistogram{};
  int mProbeTotal = 0;
  // The extremes start reversed so that the first recorded probe replaces both. While mProbeTotal
  // is 0 they hold no measurement.
  int32_t mProbeHighest = INT32_MIN;
  int32_t mProbeLowest = INT32_MAX;
};

}  // namespace bwmgr
