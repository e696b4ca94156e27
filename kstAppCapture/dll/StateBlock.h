// The state block of global-hook mode: the acknowledged state and the last echoed ping stamp,
// in an 8-byte named mapping guarded by a named mutex, so that every copy of the library that
// hooks for one capture run sees the same two values. The names travel in HookSharedData.
// Every access waits at most 50 ms for the mutex and gives up silently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/named/NamedObjects.h"

namespace kst::appcapture {

struct HookStateBlock {
  std::uint8_t state;  // 1 acknowledged, 0 a counted window change came in since
  std::uint8_t reserved[3];
  std::uint32_t pingStamp;  // little-endian on every platform this builds for
};
static_assert(sizeof(HookStateBlock) == 8);

constexpr int kStateBlockWaitMs = 50;

// This process's opening of the block (one per process).
class StateBlock {
 public:
  // 0 creates a new block under two fresh names written to the shared record; 1 opens the one
  // named there, only when both names are set; any other mode opens by those names untested.
  bool open(int mode);
  void setState(std::uint8_t value);
  void setPingStamp(std::uint32_t stamp);
  // Not opened here, or the shared record names another mapping than the one opened.
  bool isStale() const;
  bool hasView() const { return view_ != nullptr; }
  // Unlocked reads of the view; 0 without one.
  std::uint8_t state() const;
  std::uint32_t pingStamp() const;
  void close();
  // The mapping's name as this process last opened it.
  const std::string& openedMappingName() const { return openedMappingName_; }

 private:
  // Runs write under the mutex when it is had within 50 ms.
  template <typename Write>
  void locked(Write write);

  std::unique_ptr<platform::SharedMapping> mapping_;
  std::unique_ptr<platform::SharedMutex> mutex_;
  HookStateBlock* view_ = nullptr;
  std::string openedMappingName_, openedMutexName_;
  bool opened_ = false;
};

StateBlock& stateBlock();

// The hook procedures' and the capture object's access to this process's block.
inline void setStateBlockState(std::uint8_t value) { stateBlock().setState(value); }
inline void setStateBlockPingStamp(std::uint32_t stamp) { stateBlock().setPingStamp(stamp); }
inline bool isStateBlockStale() { return stateBlock().isStale(); }

}  // namespace kst::appcapture
