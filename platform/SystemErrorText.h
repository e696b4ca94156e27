// Texts of system error numbers (the Windows numbering that the rest of the system keeps).
#pragma once

#include <optional>
#include <string>

namespace kst::platform {

class SystemErrorText {
 public:
  virtual ~SystemErrorText() = default;
  // The message for an error number, or empty when there is none. moduleName, when given,
  // names a module whose own messages are searched as well.
  virtual std::optional<std::string> message(unsigned error, const char* moduleName) = 0;
};

SystemErrorText& systemErrorText();
void setSystemErrorText(SystemErrorText* replacement);

}  // namespace kst::platform
