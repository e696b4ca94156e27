/*
 * Drives one native 0.3 chain through the function table that Apm03Library resolves. Render and
 * Capture both check the frame's format, push the settings through Apply and then hand the samples
 * over, so whichever comes first after a change configures the chain for both. The object owns the
 * chain pointer from Create until its destructor frees it.
 */
#include "audio/audio_processing/apm03_capture_chain.h"

#include <cstring>

#include "audio/audio_processing/apm03_library.h"
#include "audio/audio_processing/include/audio_processing.h"

namespace webrtc {

std::unique_ptr<Apm03CaptureChain> Apm03CaptureChain::Create(int sample_rate) {
  const Apm03Library* library = Apm03Library::Get();
  if (library == nullptr) return nullptr;
  Apm03Chain* chain = library->chain_create(sample_rate);
  if (chain == nullptr) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Apm03CaptureChain>(new Apm03CaptureChain(*library, chain, sample_rate));
}

Apm03CaptureChain::Apm03CaptureChain(const Apm03Library& library, Apm03Chain* chain, int sample_rate)
    : library_(library), chain_(chain), sample_rate_(sample_rate) {}

Apm03CaptureChain::~Apm03CaptureChain() { library_.chain_free(chain_); }

int Apm03CaptureChain::Apply(const Apm03ChainSettings& settings) {
  // configured_ lets the first settings through even when they equal the zeroed applied_.
  if (configured_ && std::memcmp(&settings, &applied_, sizeof settings) == 0) return 0;
  if (const int result = library_.chain_configure(chain_, &settings); result != 0) return result;
  // Reached on success alone: after a refusal the old copy stays, so the next frame tries again.
  applied_ = settings;
  configured_ = true;
  return 0;
}

int Apm03CaptureChain::Render(const AudioFrame& far, const Apm03ChainSettings& settings) {
  if (far.num_channels != 1 || far.sample_rate_hz != sample_rate_) return AudioProcessing::kBadParameterError;
  if (const int result = Apply(settings); result != 0) return result;
  return library_.chain_render(chain_, far.data);
}

int Apm03CaptureChain::Capture(AudioFrame& near, const Apm03ChainSettings& settings, int delay_ms, int level,
                               int& new_level) {
  if (near.num_channels != 1 || near.sample_rate_hz != sample_rate_) return AudioProcessing::kBadParameterError;
  if (const int result = Apply(settings); result != 0) return result;
  return library_.chain_capture(chain_, near.data, delay_ms, level, &new_level);
}

}  // namespace webrtc
