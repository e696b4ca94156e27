// The once-per-process logging set-up the plug-in objects run when they are created.
// Stand-in until the log file set-up lands; the call sites stay as they are.
#pragma once

namespace KST::logging_setup {
inline void initLogging() {}
}  // namespace KST::logging_setup
