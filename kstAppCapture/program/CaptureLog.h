// The capture program's log: "kstappcapture_<tick>_<pid>_log.dec" in the folder given on the
// command line; without a folder nothing is written. Every line is prefixed with the local time
// and flushed.
#pragma once

#include <cstdio>
#include <string>

namespace kst::appcapture {

class CaptureLog {
 public:
  ~CaptureLog() { close(); }
  bool open(const std::string& folder);
  void close();
  bool isOpen() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  void write(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

// The program's one log.
CaptureLog& captureLog();

// "[%Y-%m-%dT%X.mmm+hh:mm] ", the sign '+' for zones at or east of UTC.
std::string logPrefix();

}  // namespace kst::appcapture
