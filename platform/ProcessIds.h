// Ids of the calling thread and of the process.
#pragma once

#include <cstdint>

namespace kst::platform {

class ProcessIds {
 public:
  virtual ~ProcessIds() = default;
  virtual std::uint32_t currentThreadId() = 0;
  virtual std::uint32_t currentProcessId() = 0;
};

ProcessIds& processIds();
void setProcessIds(ProcessIds* replacement);

}  // namespace kst::platform
