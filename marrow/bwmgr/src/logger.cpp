/*
 * Hands each message with its argument list to the configured function, or prints it to standard
 * output when none is set.
 */
#include "bwmgr/src/logger.h"

#include <cstdio>

namespace bwmgr {

void Logger::log(int level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  if (mLogFunction) {
    mLogFunction(mLogContext, level, format, args);
  } else {
    std::printf("LOG %d: ", level);
    std::vprintf(format, args);
    std::printf("\n");
  }
  va_end(args);
}

}  // namespace bwmgr
