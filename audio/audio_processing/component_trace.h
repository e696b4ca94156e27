// The components' log lines: the audio-processing module's trace, no instance id.
#pragma once

#include "audio/system_wrappers/trace.h"

namespace webrtc {

#define APM_LOG(level, ...) ::webrtc::Trace::Add(level, ::webrtc::kTraceAudioProcessing, -1, __VA_ARGS__)

inline const char* TrueFalse(bool value) { return value ? "true" : "false"; }
inline const char* OrEmpty(const char* text) { return text ? text : ""; }

}  // namespace webrtc
