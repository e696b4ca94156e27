// Talk situations and echo-state-machine settings shared by the DSP control, its metrics and
// the non-linear processor.
#pragma once

#include <cstdint>

enum TalkState : std::int32_t { Idle = 0, FarEndTalk = 1, NearEndTalk = 2, DoubleTalk = 3, Typing = 4 };

// ESM modes: 0 "Monitor", 1 "Automatic", 2 "Enabled". ESM levels: 0 "Low", 1 "Moderate", 2 "HalfDuplex".
enum EsmMode : std::int32_t { kEsmMonitor = 0, kEsmAutomatic = 1, kEsmEnabled = 2 };
enum EsmLevel : std::int32_t { kEsmLow = 0, kEsmModerate = 1, kEsmHalfDuplex = 2 };
