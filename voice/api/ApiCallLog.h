// The scope every exported call opens on the "OVCCL_API" channel: the call with its arguments,
// then its result; a scope left by an exception or without a result says so at its end.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

namespace Filum::Util {
class LogFrontend;
}

namespace OVConferenceClient {

class ApiCallLog {
 public:
  // Argument values are texts already (see Texts.h), except a few raw numbers.
  ApiCallLog(Filum::Util::LogFrontend& logger, const char* name, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  ApiCallLog(Filum::Util::LogFrontend& logger, const char* name);
  ~ApiCallLog();
  ApiCallLog(const ApiCallLog&) = delete;
  ApiCallLog& operator=(const ApiCallLog&) = delete;

  // A code the library decided: "<name> : result:<text>:<code>".
  int32_t ReturnResult(int32_t code);
  // A value passed through from a client: "<name> : result:<decimal>".
  int32_t ReturnValue(int32_t value);
  // "<name> : result:<text>:<code>(<extra>)".
  int32_t ReturnResultWith(int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));

  const char* Arguments() const { return arguments_.c_str(); }
  bool ResultLogged() const { return resultLogged_; }

 private:
  void WriteResult(const std::string& text);

  Filum::Util::LogFrontend* logger_;
  const char* name_;
  std::string arguments_;
  bool resultLogged_ = false;
  int uncaughtAtEntry_;
};

// The same operations, writing nothing: for the calls a host polls.
class QuietApiCallLog {
 public:
  QuietApiCallLog(Filum::Util::LogFrontend&, const char*) {}
  int32_t ReturnResult(int32_t code) { return code; }
  int32_t ReturnValue(int32_t value) { return value; }
  int32_t ReturnResultWith(int32_t code, const char*, ...) { return code; }
};

}  // namespace OVConferenceClient
