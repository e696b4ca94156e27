// Log lines. A log statement builds one line with LogMessage and streams its text into it:
//
//   LOG(LS_INFO) << "kstpluginAPI::close " << this;
//   LOG_E(LS_ERROR, ERRNO, errno) << "open failed";
//
// The statement costs one comparison when its severity is below the minimum level; its
// arguments are then not evaluated. Finished lines go to the debug output (standard error)
// and to the registered streams, such as the encrypted file logger.
#pragma once

#include <atomic>
#include <sstream>
#include <string>

namespace talk_base {

class StreamInterface;

enum LoggingSeverity : int {
  LS_SENSITIVE = 0,
  LS_VERBOSE = 1,
  LS_INFO = 2,
  LS_WARNING = 3,
  LS_ERROR = 4,
  LS_NONE = 5,  // a level only: nothing is logged at it
};

enum LogErrorContext : int {
  ERRCTX_NONE = 0,
  ERRCTX_ERRNO = 1,    // C library error number
  ERRCTX_HRESULT = 2,  // system error number (the Windows numbering the system keeps)
};

class LogMessage {
 public:
  LogMessage(const char* file, int line, LoggingSeverity sev, LogErrorContext err_ctx = ERRCTX_NONE,
             int err = 0, const char* module = nullptr);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return print_stream_; }

  static bool Loggable(int sev) { return sev >= min_sev_.load(std::memory_order_relaxed); }
  static int GetMinLogSeverity() { return min_sev_.load(std::memory_order_relaxed); }
  static int GetLogToDebug() { return dbg_sev_.load(std::memory_order_relaxed); }
  static void LogToDebug(int min_sev);
  static void LogTimestamps(bool on) { timestamp_.store(on, std::memory_order_relaxed); }
  static void LogThreads(bool on) { thread_.store(on, std::memory_order_relaxed); }

  // Registers a stream (the registry owns it from now on) for lines at or above min_sev.
  static void AddLogToStream(StreamInterface* stream, int min_sev);
  // Deletes every registered stream, then registers this one when it is not null.
  static void LogToStream(StreamInterface* stream, int min_sev);
  // Parses option words ("info file none debug thread encrypt") and installs the targets;
  // a file target is an encrypted-capable file logger opened on the UTF-8 path.
  static void ConfigureLogging(const char* params, const char* filename);
  static void OutputToDebug(const std::string& msg);
  static void FlushLogStreams();

  static bool IsConfigured() { return configured_.load(std::memory_order_acquire); }
  static void SetConfigured(bool configured) { configured_.store(configured, std::memory_order_release); }

  // "SENSITIVE", "VERBOSE", "INFO", "WARNING", "ERROR", or "<unknown>".
  static const char* SeverityName(int sev);

 private:
  static void UpdateMinLogSeverity();

  std::ostringstream print_stream_;
  LoggingSeverity severity_;
  std::string extra_;  // the error context text; empty without one

  // Written while logging is configured, read by every thread without the log lock.
  static std::atomic<int> min_sev_;
  static std::atomic<int> dbg_sev_;
  static std::atomic<bool> timestamp_;
  static std::atomic<bool> thread_;
  static std::atomic<bool> configured_;
};

// Turns the stream expression into void so it can stand in a conditional expression.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace talk_base

#define LOG_SEVERITY_PRECONDITION(sev) \
  !(talk_base::LogMessage::Loggable(sev)) ? (void)0 : talk_base::LogMessageVoidify()&

#define LOG(sev) \
  LOG_SEVERITY_PRECONDITION(talk_base::sev) talk_base::LogMessage(__FILE__, __LINE__, talk_base::sev).stream()

// Severity given as a value rather than a name.
#define LOG_V(sev) LOG_SEVERITY_PRECONDITION(sev) talk_base::LogMessage(__FILE__, __LINE__, sev).stream()

// With an error context: LOG_E(LS_ERROR, ERRNO, errno), LOG_E(LS_ERROR, HRESULT, code, "module").
#define LOG_E(sev, ctx, err, ...)                                                                        \
  LOG_SEVERITY_PRECONDITION(talk_base::sev)                                                              \
  talk_base::LogMessage(__FILE__, __LINE__, talk_base::sev, talk_base::ERRCTX_##ctx, err, ##__VA_ARGS__) \
      .stream()

#define LOG_ERRNO(sev) LOG_E(sev, ERRNO, errno)
