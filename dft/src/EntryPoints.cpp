// Public entry points: each forwards its call unchanged to the body of the current level.
#include "DftInternal.h"

namespace {

constexpr int levelCount = 7;

// Levels 2 to 6 run the generic bodies too; the rows stay per level so that a level can get
// bodies of its own without touching the entry points.
struct OperationTable {
  void* (*malloc[levelCount])(int32_t);
  void (*free[levelCount])(void*);
  RealDftStatus (*createSpec[levelCount])(RealDftSpec**, int32_t, int32_t, int32_t);
  RealDftStatus (*freeSpec[levelCount])(RealDftSpec*);
  RealDftStatus (*getBufferSize[levelCount])(const RealDftSpec*, int32_t*);
  RealDftStatus (*forward[levelCount])(const float*, float*, const RealDftSpec*, uint8_t*);
  RealDftStatus (*inverse[levelCount])(const float*, float*, const RealDftSpec*, uint8_t*);
};

#define DFT_ALL_LEVELS(f) {f, f, f, f, f, f, f}

constexpr OperationTable operations = {
    DFT_ALL_LEVELS(realDftMallocB),
    DFT_ALL_LEVELS(realDftFreeB),
    DFT_ALL_LEVELS(realDftCreateSpec_generic),
    DFT_ALL_LEVELS(realDftFreeSpec_generic),
    DFT_ALL_LEVELS(realDftGetBufferSize_generic),
    DFT_ALL_LEVELS(realDftForward_generic),
    DFT_ALL_LEVELS(realDftInverse_generic),
};

#undef DFT_ALL_LEVELS

}  // namespace

void* realDftMalloc(int32_t n) { return operations.malloc[realDftCurrentLevel()](n); }

void realDftFree(void* p) { operations.free[realDftCurrentLevel()](p); }

RealDftStatus realDftCreateSpec(RealDftSpec** out, int32_t N, int32_t flag, int32_t accuracyHint) {
  return operations.createSpec[realDftCurrentLevel()](out, N, flag, accuracyHint);
}

RealDftStatus realDftFreeSpec(RealDftSpec* spec) {
  return operations.freeSpec[realDftCurrentLevel()](spec);
}

RealDftStatus realDftGetBufferSize(const RealDftSpec* spec, int32_t* size) {
  return operations.getBufferSize[realDftCurrentLevel()](spec, size);
}

RealDftStatus realDftForward(const float* src, float* dst, const RealDftSpec* spec, uint8_t* work) {
  return operations.forward[realDftCurrentLevel()](src, dst, spec, work);
}

RealDftStatus realDftInverse(const float* src, float* dst, const RealDftSpec* spec, uint8_t* work) {
  return operations.inverse[realDftCurrentLevel()](src, dst, spec, work);
}
