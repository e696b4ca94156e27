/*
 * Builds one text line per LogMessage and hands it to the debug output and the registered streams.
 * The constructor writes the prefix, the log statement streams its own text behind it, and the
 * destructor completes, masks and delivers the line. The level setters keep min_sev_ at the lowest
 * level that some target accepts, which lets the log macros skip a line before building it.
 * ConfigureLogging turns option words into a debug level and an optional file logger.
 */
#include "talk/base/logging.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "platform/ProcessIds.h"
#include "platform/SystemErrorText.h"
#include "platform/TimeZone.h"
#include "talk/base/kstlogger.h"
#include "talk/base/logsecrets.h"
#include "talk/base/stream.h"

namespace talk_base {

std::atomic<int> LogMessage::min_sev_{LS_NONE};
std::atomic<int> LogMessage::dbg_sev_{LS_NONE};
std::atomic<bool> LogMessage::timestamp_{true};
std::atomic<bool> LogMessage::thread_{false};
std::atomic<bool> LogMessage::configured_{false};

namespace {

using StreamList = std::vector<std::pair<StreamInterface*, int>>;

// The log lock and the stream registry live as long as the process: log lines may come from
// static destructors, and a stream still registered at exit is not destroyed.
std::recursive_mutex& logLock() {
  // Recursive because LogToStream and AddLogToStream call further methods that take the lock again
  // on the same thread.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

StreamList& streams() {
  static auto* list = new StreamList;
  return *list;
}

constexpr size_t kFileLoggerCapacity = 0x20000;

std::string errnoText(int err) {
  char buf[256];
  // The GNU form returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? text : "";
}

std::string baseName(const char* path) {
  const char* end1 = std::strrchr(path, '/');
  const char* end2 = std::strrchr(path, '\\');
  const char* last = std::max(end1, end2);
  return last ? last + 1 : path;
}

}  // namespace

const char* LogMessage::SeverityName(int sev) {
  static const char* const kNames[] = {"SENSITIVE", "VERBOSE", "INFO", "WARNING", "ERROR"};
  return sev >= LS_SENSITIVE && sev <= LS_ERROR ? kNames[sev] : "<unknown>";
}

LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev, LogErrorContext err_ctx, int err,
                       const char* module)
    : severity_(sev) {
  if (timestamp_.load(std::memory_order_relaxed)) {
    auto& clock = kst::platform::clock();
    auto& zone = kst::platform::timeZone();
    std::tm local = zone.toLocalTime(clock.unixSeconds());
    // "%Y-%m-%dT%X" of the C locale, spelt out so that a locale set by the host process
    // cannot change it.
    char date[80];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    int ms = clock.millisecond();
    std::string zoneText;
    if (auto bias = zone.standardBiasMinutes()) {
      int b = *bias;
      int a = b < 0 ? -b : b;
      char buf[32];
      // The bias counts minutes from local time to UTC, so its sign is turned round: -330 gives a
      // = 330 and "+05:30", 480 gives "-08:00", and 0 counts as plus.
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", b <= 0 ? '+' : '-', a / 60, a % 60);
      zoneText = buf;
    }
    char msText[8];
    std::snprintf(msText, sizeof msText, "%03d", ms);
    print_stream_ << '[' << date << '.' << msText << zoneText << "] ";
  }
  if (thread_.load(std::memory_order_relaxed)) {
    // std::dec must follow, or the source line number below would come out in hex too.
    print_stream_ << '[' << std::hex << kst::platform::processIds().currentThreadId() << std::dec << "] ";
  }
  print_stream_ << SeverityName(sev) << '(' << baseName(file) << ':' << line << "): ";

  // Kept in extra_ until the destructor, because the statement's own text has yet to be streamed
  // in between. An err of 5 gives "[0x00000005]", followed by the system's text for it when there
  // is one.
  if (err_ctx != ERRCTX_NONE) {
    char code[24];
    std::snprintf(code, sizeof code, "[0x%08x]", static_cast<unsigned>(err));
    extra_ = code;
    if (err_ctx == ERRCTX_ERRNO) {
      extra_ += ' ';
      extra_ += errnoText(err);
    } else if (err_ctx == ERRCTX_HRESULT) {
      if (auto text = kst::platform::systemErrorText().message(static_cast<unsigned>(err), module)) {
        std::string t = text->substr(0, 255);
        while (!t.empty() && std::strchr(" \t\r\n\v\f", t.back())) t.pop_back();
        if (!t.empty()) extra_ += ' ' + t;
      }
    }
  }
}

LogMessage::~LogMessage() {
  if (!extra_.empty()) print_stream_ << " : " << extra_;
  print_stream_ << '\n';
  // Masking works on the finished line, so a key and its value are seen together even when they
  // were streamed in separate pieces, and both outputs below get the masked text.
  const std::string str = MaskLogSecrets(print_stream_.str());

  if (severity_ >= dbg_sev_.load(std::memory_order_relaxed)) OutputToDebug(str);

  // Held while writing, so that LogToStream on another thread cannot delete a stream in use. The
  // level is tested again per stream, since Loggable checked only the lowest one.
  std::lock_guard lock(logLock());
  for (auto& [stream, level] : streams()) {
    if (severity_ >= level) stream->WriteAll(str.data(), str.size(), nullptr, nullptr);
  }
}

void LogMessage::LogToDebug(int min_sev) {
  dbg_sev_.store(min_sev, std::memory_order_relaxed);
  UpdateMinLogSeverity();
}

void LogMessage::AddLogToStream(StreamInterface* stream, int min_sev) {
  std::lock_guard lock(logLock());
  streams().emplace_back(stream, min_sev);
  UpdateMinLogSeverity();
}

void LogMessage::LogToStream(StreamInterface* stream, int min_sev) {
  std::lock_guard lock(logLock());
  // Old streams are deleted first, so the stream passed in must not be registered already.
  for (auto& entry : streams()) delete entry.first;
  streams().clear();
  if (stream) AddLogToStream(stream, min_sev);
  UpdateMinLogSeverity();
}

void LogMessage::UpdateMinLogSeverity() {
  std::lock_guard lock(logLock());
  int min_sev = dbg_sev_.load(std::memory_order_relaxed);
  for (auto& entry : streams()) min_sev = std::min(min_sev, entry.second);
  min_sev_.store(min_sev, std::memory_order_relaxed);
}

void LogMessage::OutputToDebug(const std::string& msg) {
  kst::platform::debugOutput().write(msg);
}

void LogMessage::FlushLogStreams() {
  std::lock_guard lock(logLock());
  for (auto& entry : streams()) entry.first->Flush();
}

void LogMessage::ConfigureLogging(const char* params, const char* filename) {
  int current_level = LS_VERBOSE;
  int debug_level = dbg_sev_.load(std::memory_order_relaxed);
  int file_level = LS_NONE;
  bool encrypt = false;
  {
    std::lock_guard lock(logLock());
    // With streams in place, the lowest of their levels is the starting value, so options without
    // "file" still ask for a file logger; "none file" turns it off.
    for (auto& entry : streams()) file_level = std::min(file_level, entry.second);
  }

  std::string options(params ? params : "");
  size_t pos = 0;
  while (pos <= options.size()) {
    size_t end = options.find(' ', pos);
    if (end == std::string::npos) end = options.size();
    std::string token = options.substr(pos, end - pos);
    pos = end + 1;
    if (token.empty()) continue;
    // A level word holds for the target words after it: "info file none debug" gives file level 2
    // and debug level 5, and "file" alone gets LS_VERBOSE. Unknown words are ignored.
    if (token == "tstamp") {
      LogTimestamps(true);
    } else if (token == "thread") {
      LogThreads(true);
    } else if (token == "sensitive") {
      current_level = LS_SENSITIVE;
    } else if (token == "verbose") {
      current_level = LS_VERBOSE;
    } else if (token == "info") {
      current_level = LS_INFO;
    } else if (token == "warning") {
      current_level = LS_WARNING;
    } else if (token == "error") {
      current_level = LS_ERROR;
    } else if (token == "none") {
      current_level = LS_NONE;
    } else if (token == "file") {
      file_level = current_level;
    } else if (token == "debug") {
      debug_level = current_level;
    } else if (token == "encrypt") {
      encrypt = true;
    }
  }

  // A debug level needs no console here: the debug output is the process's standard error.

  KSTLogger* logger = nullptr;
  if (file_level != LS_NONE) {
    logger = new KSTLogger(kFileLoggerCapacity);
    int error = 0;
    // On failure logger goes back to null, and LogToStream below then just removes the streams
    // registered before.
    if (!logger->Open(filename ? filename : "", "wb", &error) || !logger->DisableBuffering()) {
      delete logger;
      logger = nullptr;
    }
  }

  dbg_sev_.store(debug_level, std::memory_order_relaxed);
  UpdateMinLogSeverity();
  // Set before registration, so that the first line from another thread already finds the chosen
  // mode.
  if (logger) logger->SetEncrypt(encrypt);
  LogToStream(logger, file_level);
}

}  // namespace talk_base
