// Fixed thread and process ids for tests.
#pragma once

#include <atomic>

#include "platform/ProcessIds.h"

namespace kst::platform {

// Answers with stored ids whichever thread asks, starting from the constructor's values until a
// setter changes them. The ids are atomic, so a test can change them while other threads read.
class FakeProcessIds final : public ProcessIds {
 public:
  FakeProcessIds(std::uint32_t threadId = 0x1a2c, std::uint32_t processId = 4242)
      : thread_(threadId), process_(processId) {
    setProcessIds(this);
  }
  ~FakeProcessIds() override { setProcessIds(nullptr); }
  std::uint32_t currentThreadId() override { return thread_; }
  std::uint32_t currentProcessId() override { return process_; }
  void setThreadId(std::uint32_t id) { thread_ = id; }
  void setProcessId(std::uint32_t id) { process_ = id; }

 private:
  std::atomic<std::uint32_t> thread_;
  std::atomic<std::uint32_t> process_;
};

}  // namespace kst::platform
