/*
 * Logs a call when the scope object is built and its result when one of the Return methods runs.
 * Those methods hand their code back, so a caller can log and return in one statement. The
 * destructor relies on resultLogged_ and the exception count taken at entry to tell a normal end
 * from an abnormal one.
 */
#include "voice/api/ApiCallLog.h"

#include <exception>

#include "Filum/Util/FormatVector.h"
#include "Filum/Util/Log.h"
#include "voice/api/Texts.h"

namespace OVConferenceClient {
namespace {

// Formatting failures leave "There was an error trying to log" in the buffer.
std::string Format(const char* format, va_list args) {
  std::vector<char> buffer(1);
  Filum::Util::FormatVectorWhole(buffer, format, args);
  // Reads up to the first zero byte, so the formatter has to leave the buffer terminated.
  return std::string(buffer.data());
}

}  // namespace

// Only the pointer to name is kept, so the text must outlive the scope.
ApiCallLog::ApiCallLog(Filum::Util::LogFrontend& logger, const char* name, const char* format, ...)
    : logger_(&logger), name_(name), uncaughtAtEntry_(std::uncaught_exceptions()) {
  va_list args;
  va_start(args, format);
  arguments_ = Format(format, args);
  va_end(args);
  // The arguments go in through %s, so a percent sign inside them is not taken as a format
  // directive.
  logger_->Log("", Filum::Util::INFO, "%s(%s)", name_, arguments_.c_str());
}

ApiCallLog::ApiCallLog(Filum::Util::LogFrontend& logger, const char* name)
    : logger_(&logger), name_(name), uncaughtAtEntry_(std::uncaught_exceptions()) {
  logger_->Log("", Filum::Util::INFO, "%s(%s)", name_, "");
}

ApiCallLog::~ApiCallLog() {
  try {
    // Comparing with the count at entry lets a scope opened during unwinding end normally. This
    // test comes first because a call that threw has usually logged no result either.
    if (std::uncaught_exceptions() > uncaughtAtEntry_) {
      logger_->Log("OVCCLAPIL01", Filum::Util::ERROR, "Internal error. Unhandled exception from function call: %s(%s)",
                   name_, arguments_.c_str());
    } else if (!resultLogged_) {
      logger_->Log("OVCCLAPIL02", Filum::Util::WARNING,
                   "Internal error. Return value not logged from function call: %s(%s)", name_, arguments_.c_str());
    }
  } catch (...) {
    // the end-of-scope check never throws
  }
}

void ApiCallLog::WriteResult(const std::string& text) {
  logger_->Log("", Filum::Util::INFO, "%s : result:%s", name_, text.c_str());
  resultLogged_ = true;
}

int32_t ApiCallLog::ReturnResult(int32_t code) {
  WriteResult(ErrorCodeText(code));
  return code;
}

int32_t ApiCallLog::ReturnValue(int32_t value) {
  WriteResult(std::to_string(value));
  return value;
}

int32_t ApiCallLog::ReturnResultWith(int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string extra = Format(format, args);
  va_end(args);
  logger_->Log("", Filum::Util::INFO, "%s : result:%s(%s)", name_, ErrorCodeText(code).c_str(), extra.c_str());
  // Set here because this path does not go through WriteResult.
  resultLogged_ = true;
  return code;
}

}  // namespace OVConferenceClient
