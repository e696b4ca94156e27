// The scope every public entry point of the voice library opens first: it logs the call
// with its arguments under message id "API", the result through LogResult and friends,
// and at its end reports an exception that escaped (APILOG01) or a result that was never
// logged (APILOG02).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "Filum/Util/FormatVector.h"
#include "Filum/Util/Log.h"

namespace Filum::Util {

// The text of a logged result. Types give their own form through operator<<.
template <typename T>
std::string ApiResultText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return value != nullptr ? std::string(value) : std::string("(null)");
  } else {
    std::ostringstream text;
    text << value;
    return text.str();
  }
}

class ApiCallLog {
 public:
  ApiCallLog(LogFrontend* logger, const char* functionName, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  ApiCallLog(LogFrontend* logger, int32_t level, const char* functionName, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  ApiCallLog(LogFrontend* logger, const char* functionName);
  ApiCallLog(LogFrontend* logger, int32_t level, const char* functionName);
  ~ApiCallLog();
  ApiCallLog(const ApiCallLog&) = delete;
  ApiCallLog& operator=(const ApiCallLog&) = delete;

  // Logs "F : result:<value>" at the given level, or the scope's for -1.
  template <typename T>
  T LogResult(T value, int32_t resultLevel = -1) {
    WriteResult(ApiResultText(value), resultLevel);
    return value;
  }

  // Logs "F : result:<value> (<detail>)" at the scope's level.
  template <typename T>
  __attribute__((format(printf, 3, 4))) T LogResultWithDetail(T value, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteResultWithDetail(ApiResultText(value), format, args);
    va_end(args);
    return value;
  }

  // Logs "F : returns void (<detail>)" at the scope's level.
  void LogVoidWithDetail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const char* Arguments() const { return arguments_.data(); }
  bool ResultLogged() const { return resultLogged_; }

 private:
  void LogEntry(const char* format, va_list args);
  void WriteResult(const std::string& text, int32_t resultLevel);
  void WriteResultWithDetail(const std::string& text, const char* format, va_list args);

  LogFrontend* logger_;
  const char* functionName_;
  std::vector<char> arguments_;
  bool resultLogged_ = false;
  int32_t level_;
  // Exceptions already in flight when the scope began (a scope may run inside a destructor
  // during unwinding); only a new one is this function's.
  int uncaughtAtEntry_;
};

}  // namespace Filum::Util
