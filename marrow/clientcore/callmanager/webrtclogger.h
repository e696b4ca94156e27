// The voice engine's trace in the plug-in log: every line the engine's filter lets through
// becomes one SIP-stack log line at level 4. The engine calls it on its own threads.
#pragma once

#include "audio/system_wrappers/trace.h"

namespace kst_loft {

class webrtcLogger : public webrtc::TraceCallback {
 public:
  // Removes itself as the engine's trace callback, if it still is the one.
  ~webrtcLogger() override;
  void Print(webrtc::TraceLevel level, const char* message, int length) override;
};

}  // namespace kst_loft
