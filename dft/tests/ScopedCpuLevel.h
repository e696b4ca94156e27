// A processor level for the length of a scope, and the one before it back afterwards: the level
// is global, and a test that leaves its own behind changes what every later test runs.
#pragma once

#include <cstdint>

#include "DftInternal.h"

namespace dfttest {

class ScopedCpuLevel {
 public:
  explicit ScopedCpuLevel(int32_t level) : before_(realDftCurrentLevel()) { realDftForceCpuLevel(level); }
  ~ScopedCpuLevel() { realDftForceCpuLevel(before_); }
  ScopedCpuLevel(const ScopedCpuLevel&) = delete;
  ScopedCpuLevel& operator=(const ScopedCpuLevel&) = delete;

 private:
  int32_t before_;
};

}  // namespace dfttest
