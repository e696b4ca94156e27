// Labellers hand out unique integer labels and take them back. Not synchronised: their
// owners call them under their own locks.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <set>

namespace Filum::Util {

template <typename T>
class SequentialLabeller {
 public:
  // last names the last label already taken; the first label handed out is last + 1.
  explicit SequentialLabeller(T last) : next_(static_cast<T>(last + 1)) {}

  // Released labels come back smallest first, before new ones; new ones are pre-issued in
  // blocks of ten and wrap at T's width.
  T GetLabel() {
    if (free_.empty()) {
      for (T i = 0; i < 10; ++i) free_.insert(static_cast<T>(next_ + i));
      next_ = static_cast<T>(next_ + 10);
    }
    T label = *free_.begin();
    free_.erase(free_.begin());
    return label;
  }
  void ReleaseLabel(T label) { free_.insert(label); }
  void SetNext(T next) { next_ = next; }

 private:
  std::set<T> free_;
  T next_;
};

class RandomULLLabeller {
 public:
  uint64_t GetLabel();
  size_t Count() const { return used_.size(); }

 protected:
  // One candidate of 64 random bits; overridable so that a test can force collisions.
  virtual uint64_t Candidate();

 public:
  virtual ~RandomULLLabeller() = default;

 private:
  std::set<uint64_t> used_;
  uint64_t counter_ = 1;
};

class BitsetLabeller {
 public:
  BitsetLabeller() : bits_(std::make_unique<std::bitset<65536>>()) {}
  bool GetLabel(uint16_t* labelOut);
  void ReleaseLabel(uint16_t label) { bits_->reset(label); }
  uint16_t Cursor() const { return cursor_; }

 private:
  std::unique_ptr<std::bitset<65536>> bits_;
  uint16_t cursor_ = 0;
};

}  // namespace Filum::Util
