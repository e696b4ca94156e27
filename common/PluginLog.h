// Log call sites of the plug-in objects. The shared log line builder replaces this
// stand-in when it lands; until then lines go to standard error.
#pragma once

#include <iostream>
#include <sstream>

namespace KST::pluginlog {

class Line {
 public:
  explicit Line(const char* severity) : severity_(severity) {}
  ~Line() { std::clog << "(" << severity_ << ") " << text_.str() << std::endl; }
  template <class T>
  Line& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  const char* severity_;
  std::ostringstream text_;
};

// Once-per-process logging set-up, flushing, and clearing the configured flag.
inline void initLogging() {}
inline void flushLogStreams() { std::clog.flush(); }
inline void setConfigured(bool) {}

}  // namespace KST::pluginlog

#define KST_LOG_INFO ::KST::pluginlog::Line("INFO")
#define KST_LOG_WARNING ::KST::pluginlog::Line("WARNING")
