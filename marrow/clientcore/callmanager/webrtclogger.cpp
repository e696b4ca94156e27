#include "marrow/clientcore/callmanager/webrtclogger.h"

#include "marrow/clientcore/callmanager/PjThreadRegister.h"
#include "pj/log.h"

namespace kst_loft {

webrtcLogger::~webrtcLogger() { webrtc::Trace::RemoveTraceCallback(this); }

void webrtcLogger::Print(webrtc::TraceLevel, const char* message, int length) {
  // Lives as long as the engine's thread that traces.
  thread_local ThreadRegistration registration;
  pjThreadRegister("webrtc_trace", registration);
  PJ_LOG(4, ("webrtclogger.h", "%.*s", length, message));
}

}  // namespace kst_loft
