// Replays a call's debug recording (audioproc.dat) through the capture chain as a call sets it
// up, far and microphone frames in the order the call gave them, each with its stream delay, and
// prints per second the microphone's level, the chain's output level and the delays reported.
// A call whose echo was left in replays the same way offline, so a change to the chain can be
// tried on it without the call. Usage: capture_chain_replay <audioproc.dat> [--delay <ms>]
// (--delay hands every frame that delay in place of the recorded one).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/debug.pb.h"
#include "audio/audio_processing/replay/debug_recording.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;

std::unique_ptr<webrtc::AudioProcessing> CallChain() {
  using namespace webrtc;
  auto apm = AudioProcessing::Create(0);
  apm->set_sample_rate_hz(kRate);
  apm->Initialize();
  apm->high_pass_filter()->Enable(true);
  apm->echo_cancellation()->Enable(true);
  apm->echo_cancellation()->set_suppression_level(EchoCancellation::kHighSuppression);
  apm->echo_cancellation()->enable_metrics(true);
  apm->echo_cancellation()->enable_drift_compensation(true);
  apm->echo_cancellation()->set_taillength_ms(50);
  apm->kst_dsp_controller()->Enable(true);
  apm->kst_nonlinear_processor()->Enable(true);
  apm->kst_dsp_controller()->set_echo_control_mode(0);
  apm->kst_dsp_controller()->set_echo_suppression_level(0);
  apm->kst_nonlinear_processor()->set_comfort_noise_mode(1);
  apm->noise_suppression()->set_level(NoiseSuppression::kHigh);
  apm->noise_suppression()->Enable(true);
  return apm;
}

double Db(double energy, int samples) {
  return 10 * std::log10(energy / samples + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--delay") == 0)) {
    std::fprintf(stderr, "usage: %s <audioproc.dat> [--delay <ms>]\n", argv[0]);
    return 2;
  }
  const int fixed_delay = argc == 4 ? std::atoi(argv[3]) : -1;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto apm = CallChain();
  webrtc::AudioFrame frame;
  frame.sample_rate_hz = kRate;
  frame.samples_per_channel = kFrame;
  double in_energy = 0, out_energy = 0;
  int frames = 0, far = 0, min_delay = 1 << 30, max_delay = -1;
  std::printf("second  mic dB  out dB  removed dB  reported delay ms  far frames\n");
  webrtc::replay::ForEachDebugEvent(bytes, [&](const webrtc::audioproc::Event& event) {
    const bool reverse = event.type() == webrtc::audioproc::Event::REVERSE_STREAM;
    const bool capture = event.type() == webrtc::audioproc::Event::STREAM && event.stream().has_input_data();
    const std::string* data = reverse ? &event.reverse_stream().data() : capture ? &event.stream().input_data() : nullptr;
    // Only 16 kHz mono frames, the call's format, are replayed.
    if (data == nullptr || data->size() != sizeof(std::int16_t) * kFrame) return;
    std::memcpy(frame.data, data->data(), data->size());
    if (reverse) {
      apm->AnalyzeReverseStream(&frame);
      ++far;
      return;
    }
    for (int i = 0; i < kFrame; ++i) in_energy += double(frame.data[i]) * frame.data[i];
    const int delay = fixed_delay >= 0 ? fixed_delay : event.stream().delay();
    min_delay = std::min(min_delay, delay);
    max_delay = std::max(max_delay, delay);
    apm->set_stream_delay_ms(delay);
    apm->echo_cancellation()->set_stream_drift_samples(0);
    apm->ProcessStream(&frame);
    for (int i = 0; i < kFrame; ++i) out_energy += double(frame.data[i]) * frame.data[i];
    if (++frames % 100 == 0) {
      const double mic = Db(in_energy, 100 * kFrame), out = Db(out_energy, 100 * kFrame);
      std::printf("%6d  %6.1f  %6.1f  %10.1f  %7d..%-7d  %10d\n", frames / 100, mic, out, mic - out, min_delay,
                  max_delay, far);
      in_energy = out_energy = 0;
      min_delay = 1 << 30;
      max_delay = -1;
      far = 0;
    }
  });
  return 0;
}
