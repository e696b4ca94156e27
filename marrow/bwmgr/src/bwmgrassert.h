// Caller-error guard of the bandwidth library. A broken precondition throws, so the selector's
// packet path can drop the engine and build a fresh one instead of taking the process down.
#pragma once

#include <stdexcept>
#include <string>

namespace bwmgr {

class AssertionFailure : public std::logic_error {
 public:
  explicit AssertionFailure(const std::string& what) : std::logic_error(what) {}
};

}  // namespace bwmgr

#define BWMGR_ASSERT(condition, text)                                   \
  do {                                                                  \
    if (!(condition)) throw ::bwmgr::AssertionFailure(text);            \
  } while (0)
