/*
 * Sends debug text to standard error, through a slot whose service can be replaced.
 */
#include "platform/DebugOutput.h"

#include <unistd.h>

#include <cerrno>

#include "platform/ServiceSlot.h"

namespace kst::platform {
namespace {

class LinuxDebugOutput final : public DebugOutput {
 public:
  void write(std::string_view text) override {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      // A signal that arrives before any byte is written moves nothing, so the same bytes are
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      // Other failures drop the rest of the text, as there is no result to report them in.
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

ServiceSlot<DebugOutput>& slot() {
  static auto* s = new ServiceSlot<DebugOutput>(*new LinuxDebugOutput);
  return *s;
}

}  // namespace

DebugOutput& debugOutput() {
  return slot().get();
}
void setDebugOutput(DebugOutput* replacement) {
  slot().set(replacement);
}

}  // namespace kst::platform
