// The speaker test's five voice prompts, one per speaker position: 100 coded 20 ms frames each
// at 32 kHz, turned into sound by the engine's concealer. The data file is made by
// tools/voicetables/voice_prompts_gen.cpp.
#pragma once

#include <cstdint>

namespace OVCL {

inline constexpr int kVoicePromptCount = 5;
inline constexpr int kVoicePromptFrames = 100;

struct VoicePrompt {
  uint8_t lengths[kVoicePromptFrames];  // bytes of each frame, in order
  const uint8_t* data;                  // the frames' bytes one after another
};

extern const VoicePrompt kVoicePrompts[kVoicePromptCount];

}  // namespace OVCL
