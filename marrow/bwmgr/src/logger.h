// Logging of the bandwidth library: only through the configured log function. Levels: 0 and 1
// errors, 2 events, 3 entry into the first states of a state machine.
#pragma once

#include <cstdarg>

namespace bwmgr {

using LogFunction = void (*)(void* context, int level, const char* format, va_list args);

class Logger {
 public:
  Logger(LogFunction function = nullptr, void* context = nullptr)
      : mLogFunction(function), mLogContext(context) {}
  virtual ~Logger() = default;

  void log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

 protected:
  LogFunction mLogFunction;
  void* mLogContext;
};

}  // namespace bwmgr
