// Where debug text goes: the standard error stream of the process.
#pragma once

#include <string_view>

namespace kst::platform {

class DebugOutput {
 public:
  virtual ~DebugOutput() = default;
  virtual void write(std::string_view text) = 0;
};

DebugOutput& debugOutput();
void setDebugOutput(DebugOutput* replacement);

}  // namespace kst::platform
