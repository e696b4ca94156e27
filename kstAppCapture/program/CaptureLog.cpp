/*
 * Writes time-stamped printf-style lines to a log file that open creates and close ends. Until
 * open succeeds write returns at once, so callers can use captureLog() without asking whether
 * logging is on.
 */
#include "kstAppCapture/program/CaptureLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>

#include "platform/Clock.h"

namespace kst::appcapture {

bool CaptureLog::open(const std::string& folder) {
  close();
  char name[64];
  std::snprintf(name, sizeof name, "kstappcapture_%u_%lu_log.dec",
                static_cast<unsigned>(platform::clock().monotonicMs()),
                static_cast<unsigned long>(::getpid()));
  path_ = folder + "/" + name;
  // The log may name the shared objects: readable by the user alone.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  file_ = ::fdopen(fd, "w");
  // fdopen takes over the descriptor only when it succeeds; otherwise it must be closed here.
  if (!file_) ::close(fd);
  return file_ != nullptr;
}

void CaptureLog::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void CaptureLog::write(const char* format, ...) {
  if (!file_) return;
  std::fputs(logPrefix().c_str(), file_);
  va_list list;
  va_start(list, format);
  std::vfprintf(file_, format, list);
  va_end(list);
  // Flushed at once so that the lines written so far survive a crash of the process.
  std::fflush(file_);
}

CaptureLog& captureLog() {
  static CaptureLog log;
  return log;
}

std::string logPrefix() {
  const std::time_t seconds = static_cast<std::time_t>(platform::clock().unixSeconds());
  std::tm local{};
  if (!::localtime_r(&seconds, &local)) return "[] ";
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%X", &local);
  // tm_gmtoff counts seconds east of UTC and the bias minutes west, hence the minus: 19800 gives
  // -330, printed as +05:30.
  const long biasMinutes = -local.tm_gmtoff / 60;
  const long absolute = std::labs(biasMinutes);
  char text[128];
  std::snprintf(text, sizeof text, "[%s.%03d%c%02ld:%02ld] ", stamp, platform::clock().millisecond(),
                biasMinutes <= 0 ? '+' : '-', absolute / 60, absolute % 60);
  return text;
}

}  // namespace kst::appcapture
