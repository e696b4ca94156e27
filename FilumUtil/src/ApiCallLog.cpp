/*
 * Logs an API call on entry and its result on exit, using the lifetime of a local object as the
 * span of the call. The constructors format the arguments once and keep the text, and the result
 * methods write the outcome and mark it as logged. The destructor then reports a call that ended
 * by exception or never logged a result.
 */
#include "Filum/Util/ApiCallLog.h"

#include <exception>

namespace Filum::Util {
namespace {

constexpr char kMessageId[] = "API";

}  // namespace

ApiCallLog::ApiCallLog(LogFrontend* logger, const char* functionName, const char* format, ...)
    : logger_(logger), functionName_(functionName), level_(DEBUG), uncaughtAtEntry_(std::uncaught_exceptions()) {
  va_list args;
  va_start(args, format);
  LogEntry(format, args);
  va_end(args);
}

ApiCallLog::ApiCallLog(LogFrontend* logger, int32_t level, const char* functionName, const char* format, ...)
    : logger_(logger), functionName_(functionName), level_(level), uncaughtAtEntry_(std::uncaught_exceptions()) {
  va_list args;
  va_start(args, format);
  LogEntry(format, args);
  va_end(args);
}

ApiCallLog::ApiCallLog(LogFrontend* logger, const char* functionName)
    : ApiCallLog(logger, DEBUG, functionName) {}

// The single NUL makes arguments_.data() a valid empty string, so the entry reads "name()" and the
// destructor can print it too.
ApiCallLog::ApiCallLog(LogFrontend* logger, int32_t level, const char* functionName)
    : logger_(logger),
      functionName_(functionName),
      arguments_(1, '\0'),
      level_(level),
      uncaughtAtEntry_(std::uncaught_exceptions()) {
  logger_->Log(kMessageId, level_, "%s(%s)", functionName_, arguments_.data());
}

void ApiCallLog::LogEntry(const char* format, va_list args) {
  FormatVectorWhole(arguments_, format, args);
  logger_->Log(kMessageId, level_, "%s(%s)", functionName_, arguments_.data());
}

ApiCallLog::~ApiCallLog() {
  // Comparing counts, not just asking whether an exception is in flight, keeps calls made during
  // unwinding correct: entered at 1 and left at 1 is a normal return, entered at 0 and left at 1
  // is an escape. The count is per thread, so the object must die on the thread that created it.
  if (std::uncaught_exceptions() > uncaughtAtEntry_) {
    logger_->Log("APILOG01", ERROR, "Internal error. Unhandled exception from function call: %s(%s)", functionName_,
                 arguments_.data());
  } else if (!resultLogged_) {
    logger_->Log("APILOG02", WARNING, "Internal error. Return value not logged from function call: %s(%s)",
                 functionName_, arguments_.data());
  }
}

void ApiCallLog::WriteResult(const std::string& text, int32_t resultLevel) {
  // A resultLevel of -1 means the level given for the call itself.
  logger_->Log(kMessageId, resultLevel == -1 ? level_ : resultLevel, "%s : result:%s", functionName_, text.c_str());
  resultLogged_ = true;
}

void ApiCallLog::WriteResultWithDetail(const std::string& text, const char* format, va_list args) {
  std::vector<char> detail;
  FormatVectorWhole(detail, format, args);
  logger_->Log(kMessageId, level_, "%s : result:%s (%s)", functionName_, text.c_str(), detail.data());
  resultLogged_ = true;
}

void ApiCallLog::LogVoidWithDetail(const char* format, ...) {
  std::vector<char> detail;
  va_list args;
  va_start(args, format);
  FormatVectorWhole(detail, format, args);
  va_end(args);
  logger_->Log(kMessageId, level_, "%s : returns void (%s)", functionName_, detail.data());
  resultLogged_ = true;
}

}  // namespace Filum::Util
