// The actions the states of a bandwidth state machine take on their manager's bitrate.
#pragma once

#include <cstdint>

#include "bwmgr/src/adjustments.h"

namespace bwmgr {

class SMActionHandler {
 public:
  virtual ~SMActionHandler() = default;
  virtual void saveFallbackBitrate() = 0;
  virtual void restoreFallbackBitrate() = 0;
  virtual void setChangeFactor(double factor) = 0;
  virtual void increaseBitrate() = 0;
  virtual void decreaseByFactor() = 0;
  virtual void decreaseByLoss() = 0;
  virtual void startTimer(int32_t timeoutMs) = 0;
  virtual void setMaintainTimeout() = 0;
  virtual void recordProbeBitrate() = 0;
  virtual void stopTimer() = 0;
  virtual const Adjustments& getAdjustments() const = 0;
  virtual void applyBitrate(int bitrate) = 0;
};

}  // namespace bwmgr
