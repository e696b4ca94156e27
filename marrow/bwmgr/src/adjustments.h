// Tuning tables of the state-machine engine's timers and factors.
#pragma once

#include <cstdint>

#include "bwmgr/src/noncopyable.h"

namespace bwmgr {

// Each value is pure virtual, so a new profile must state all of them. Times are in milliseconds
// and factors are plain fractions, 0.06 being 6 %. Profiles cannot be copied, so share them by
// pointer or reference; the virtual destructor lets an owner delete one through this base.
class Adjustments : private NonCopyable {
 public:
  virtual ~Adjustments() = default;
  virtual int32_t startUpTimeoutMs() const = 0;
  virtual int32_t probeStepTimeoutMs() const = 0;
  virtual int32_t delayAdaptTimeoutMs() const = 0;
  virtual int32_t lossAdaptTimeoutMs() const = 0;
  virtual int32_t maintainTimeoutStepMs() const = 0;
  virtual int32_t maintainTimeoutMaxMs() const = 0;
  virtual double probeIncreaseFactor() const = 0;
  virtual double delayDecreaseFactor() const = 0;
};

// The profile in use.
class StaticKSTAdjustments : public Adjustments {
 public:
  int32_t startUpTimeoutMs() const override { return 2000; }
  int32_t probeStepTimeoutMs() const override { return 1700; }
  int32_t delayAdaptTimeoutMs() const override { return 5000; }
  int32_t lossAdaptTimeoutMs() const override { return 6000; }
  // With the maximum below, this makes nine steps of 10 s up to 90 s.
  int32_t maintainTimeoutStepMs() const override { return 10000; }
  int32_t maintainTimeoutMaxMs() const override { return 90000; }
  double probeIncreaseFactor() const override { return 0.06; }
  double delayDecreaseFactor() const override { return 0.2; }
};

// The older, slower profile; kept selectable.
class LegacyKSTAdjustments : public Adjustments {
 public:
  int32_t startUpTimeoutMs() const override { return 2000; }
  // Differs from the profile in use here and in the two maintain values: 2000 against 1700 ms, a
  // step three times as long and a maximum four times as long. The other values are equal.
  int32_t probeStepTimeoutMs() const override { return 2000; }
  int32_t delayAdaptTimeoutMs() const override { return 5000; }
  int32_t lossAdaptTimeoutMs() const override { return 6000; }
  int32_t maintainTimeoutStepMs() const override { return 30000; }
  int32_t maintainTimeoutMaxMs() const override { return 360000; }
  double probeIncreaseFactor() const override { return 0.06; }
  double delayDecreaseFactor() const override { return 0.2; }
};

}  // namespace bwmgr
