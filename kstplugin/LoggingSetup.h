// The logging set-up every plug-in object runs when it is created.
#pragma once

#include <exception>

#include "common/kstlogging.h"

namespace KST {

// An object must come up even when its log file cannot be made (an unwritable per-user
// folder); it then logs to the debug output only.
inline void startLogging() {
  try {
    initLogging();
  } catch (const std::exception&) {
  }
}

}  // namespace KST
