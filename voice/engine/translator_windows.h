// The stored windows of the low-delay complex lapped transform: 6N taps each, oldest sample
// first, designed by tools/voicetables/lowdelay_windows_gen.cpp.
#pragma once

extern const float kLowDelayAnalysis320[1920];
extern const float kLowDelaySynthesis320[1920];
extern const float kLowDelayAnalysis640[3840];
extern const float kLowDelaySynthesis640[3840];
