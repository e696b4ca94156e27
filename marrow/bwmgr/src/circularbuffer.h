// Fixed-capacity ring; pushing into a full ring overwrites the oldest value.
#pragma once

#include <cstddef>
#include <vector>

#include "bwmgr/src/bwmgrassert.h"

namespace bwmgr {

// Values start at slot mStart and wrap round the end of mValues. T must be default-constructible,
// since the slots are created up front.
template <class T>
class CircularBuffer {
 public:
  explicit CircularBuffer(size_t capacity) : mCapacity(capacity) {
    BWMGR_ASSERT(capacity > 0, "There isn't much functionality available in a 0-sized circular buffer");
    mValues.resize(capacity);
  }

  void push(const T& value) {
    // Writes just past the newest value. In a full ring this is the oldest slot: with capacity 3,
    // mStart 1 and mSize 3, it is (1 + 3) % 3 = 1.
    mValues[(mStart + mSize) % mCapacity] = value;
    if (mSize < mCapacity) {
      ++mSize;
    } else {
      mStart = (mStart + 1) % mCapacity;
    }
  }
  // Removes the oldest value.
  void popOldest() {
    if (mSize == 0) return;
    mStart = (mStart + 1) % mCapacity;
    --mSize;
  }
  void clear() {
    mStart = 0;
    mSize = 0;
  }

  // idx 0 is the oldest value held.
  const T& operator[](size_t idx) const {
    BWMGR_ASSERT(idx < mCapacity, "idx < mCapacity");
    return mValues[(mStart + idx) % mCapacity];
  }
  const T& oldest() const { return (*this)[0]; }
  // On an empty ring mSize - 1 wraps to the largest size_t, so the index check throws.
  const T& newest() const { return (*this)[mSize - 1]; }

  size_t size() const { return mSize; }
  size_t capacity() const { return mCapacity; }
  bool empty() const { return mSize == 0; }
  bool full() const { return mSize == mCapacity; }

 private:
  size_t mCapacity;
  std::vector<T> mValues;
  size_t mStart = 0;
  size_t mSize = 0;
};

}  // namespace bwmgr
