// Replays a call's debug recording (audioproc.dat) through the capture chain as a call sets it
// up, far and microphone frames in the order the call gave them, each with its stream delay, and
// prints per second the microphone's level, the chain's output level and the delays reported.
// A call whose echo was left in replays the same way offline, so a change to the chain can be
// tried on it without the call. Usage: capture_chain_replay <audioproc.dat> [--delay <ms>]
// [--gain] [--frames <out.raw>] (--delay hands every frame that delay in place of the recorded
// one; --gain runs the gain control as a call sets it, fed the recorded microphone level;
// --frames writes the chain's output there and, per frame, the microphone level, the gain
// control's analog level, digital gain (10 log10 of the linear gain) and echo hold, the
// microphone loss and the talk state to <out.raw>.txt).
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

std::unique_ptr<webrtc::AudioProcessing> CallChain(bool gain) {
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
  if (gain) {
    apm->gain_control()->set_mode(GainControl::kAdaptiveAnalog);
    apm->gain_control()->set_target_level_dbfs(6);
    apm->gain_control()->set_compression_gain_db(9);
    apm->gain_control()->enable_limiter(true);
    apm->gain_control()->Enable(true);
  }
  return apm;
}

double Db(double energy, int samples) {
  return 10 * std::log10(energy / samples + 1);
}

}  // namespace

int main(int argc, char** argv) {
  int fixed_delay = -1;
  bool gain = false;
  const char* frames_file = nullptr;
  bool usage = argc < 2;
  for (int i = 2; i < argc && !usage; ++i) {
    if (std::strcmp(argv[i], "--delay") == 0 && i + 1 < argc) {
      fixed_delay = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--gain") == 0) {
      gain = true;
    } else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames_file = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: %s <audioproc.dat> [--delay <ms>] [--gain] [--frames <out.raw>]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto apm = CallChain(gain);
  std::ofstream out_pcm, out_log;
  if (frames_file != nullptr) {
    out_pcm.open(frames_file, std::ios::binary);
    out_log.open(std::string(frames_file) + ".txt");
    if (!out_pcm || !out_log) {
      std::fprintf(stderr, "cannot write %s\n", frames_file);
      return 1;
    }
  }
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
    if (gain) apm->gain_control()->set_stream_analog_level(event.stream().level());
    apm->ProcessStream(&frame);
    if (out_pcm.is_open()) {
      out_pcm.write(reinterpret_cast<const char*>(frame.data), sizeof(std::int16_t) * kFrame);
      webrtc::GainControl::Statistics stats{};
      apm->gain_control()->GetStatistics(&stats);
      float mic_loss_db = 0;
      int talk_state = 0;
      apm->kst_dsp_controller()->mic_loss(&mic_loss_db);
      apm->kst_dsp_controller()->talk_state(&talk_state);
      out_log << event.stream().level() << ' ' << apm->gain_control()->stream_analog_level() << ' '
              << stats[2] << ' ' << stats[4] << ' ' << mic_loss_db << ' ' << talk_state << '\n';
    }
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
