// The exception type of the voice library's common helpers, the text of a system error
// code and the range-tested sign conversion they share. The helpers throw
// ExceptionWithErrorCode when an operating-system call failed and Exception otherwise.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace OVC {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  // A null text gives an empty message.
  explicit Exception(const char* message) : message_(message != nullptr ? message : "") {}
  ~Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  virtual std::string GetMessage() const { return message_; }

 private:
  std::string message_;
};

// The message is the caller's text, a blank, GetErrorText of the thread's last system
// error at construction, and a full stop. Construct it directly after the failing call.
class ExceptionWithErrorCode : public Exception {
 public:
  explicit ExceptionWithErrorCode(const std::string& message);
  explicit ExceptionWithErrorCode(const char* message);
};

// "[" + the system's text for the code + "]", or "[Error code: N]" with N unsigned when
// the system has no text for it.
std::string GetErrorText(uint32_t code);
// The same around a given system text, whose trailing white space is dropped.
std::string BracketErrorText(uint32_t code, const std::string& systemText);

// The calling thread's last system error in the library's Windows numbering.
uint32_t LastSystemError();

// Throws Exception for a negative value.
uint32_t CheckedCast(int32_t value);

inline constexpr const char kConversionError[] = "Conversion error - value does not fit output type limits.";

}  // namespace OVC
