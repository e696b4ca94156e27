/*
 * Supplies the kernel's thread and process ids through a slot whose service can be replaced.
 */
#include "platform/ProcessIds.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/ServiceSlot.h"

namespace kst::platform {
namespace {

class LinuxProcessIds final : public ProcessIds {
 public:
  // Asks the kernel directly for the thread id; on the main thread it equals the process id.
  std::uint32_t currentThreadId() override { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }
  std::uint32_t currentProcessId() override { return static_cast<std::uint32_t>(::getpid()); }
};

ServiceSlot<ProcessIds>& slot() {
  static auto* s = new ServiceSlot<ProcessIds>(*new LinuxProcessIds);
  return *s;
}

}  // namespace

ProcessIds& processIds() {
  return slot().get();
}
void setProcessIds(ProcessIds* replacement) {
  slot().set(replacement);
}

}  // namespace kst::platform
