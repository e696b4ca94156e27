/*
 * Accepts audio frames without touching them: both stream calls test only the pointer, answering 0
 * for a frame and -1 for null.
 */
#include "audio/audio_processing/include/audio_processing.h"

namespace webrtc {
namespace {

class PassThroughProcessing final : public AudioProcessing {
 public:
  int Initialize() override { return 0; }
  int ProcessStream(AudioFrame* frame) override { return frame ? 0 : -1; }
  int AnalyzeReverseStream(AudioFrame* frame) override { return frame ? 0 : -1; }
};

}  // namespace

std::unique_ptr<AudioProcessing> CreatePassThroughAudioProcessing() { return std::make_unique<PassThroughProcessing>(); }

}  // namespace webrtc
