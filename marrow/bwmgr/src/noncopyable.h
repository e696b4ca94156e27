#pragma once

namespace bwmgr {

// Every class of the bandwidth library derives from this: engines and their parts are shared
// by reference, never copied.
class NonCopyable {
 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;

 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
};

}  // namespace bwmgr
