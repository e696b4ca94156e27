// Input: a WAV image from the host. The player must open it or refuse it with 18, and an
// opened clip must hold the frames its format promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "voice/client/WavePlayer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  OVCL::CallbackQueue callbacks;
  OVCL::WavePlayer player(nullptr, &callbacks, nullptr);
  void* handle = nullptr;
  int32_t r = player.OpenWaveData(&handle, data, static_cast<int32_t>(size));
  if (r != 0 && r != 18) std::abort();
  if (r == 0) {
    auto* wave = static_cast<OVCL::Wave*>(handle);
    if (!OVCL::WavePlayer::ChannelsAccepted(wave->channels) || !OVCL::WavePlayer::RateAccepted(wave->sampleRate))
      std::abort();
    if (static_cast<uint64_t>(wave->frameCount) * wave->channels * 4 != wave->sizeBytes) std::abort();
    if (player.CloseWave(handle) != 0) std::abort();
  }
  return 0;
}
