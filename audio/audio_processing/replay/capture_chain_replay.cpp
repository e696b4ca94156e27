// Replays a call's debug recording (audioproc.dat) through the capture chain as a call sets it
// up, far and microphone frames in the order the call gave them, each with its stream delay, and
// prints per second the microphone's level, the chain's output level and the delays reported.
// A call whose echo was left in replays the same way offline, so a change to the chain can be
// tried on it without the call.
// Usage: capture_chain_replay <audioproc.dat> [--delay <ms>] [--off aec,dsp,agc,ns] [--near] [--recorded] [--write <raw>]
//   --delay  hands every frame that delay in place of the recorded one;
//   --off    leaves those stages out;
//   --near   for a call without an echo path: measures what the chain did to the near talker
//            against the high-pass filter alone, per 20 ms frame, with the far end silent and
//            talking apart (gain within 3 dB of the silent-far median, segmental SNR);
//   --recorded  measures the output the call recorded in place of the replayed one;
//   --write  writes the output (or the recorded one) as 16 kHz mono s16le.
#include <algorithm>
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

using Samples = std::vector<std::int16_t>;

std::unique_ptr<webrtc::AudioProcessing> CallChain(const std::string& off) {
  using namespace webrtc;
  const auto on = [&](const char* stage) { return off.find(stage) == std::string::npos; };
  auto apm = AudioProcessing::Create(0);
  apm->set_sample_rate_hz(kRate);
  apm->Initialize();
  apm->high_pass_filter()->Enable(true);
  if (on("aec")) {
    apm->echo_cancellation()->Enable(true);
    apm->echo_cancellation()->set_suppression_level(EchoCancellation::kHighSuppression);
    apm->echo_cancellation()->enable_metrics(true);
    apm->echo_cancellation()->enable_drift_compensation(true);
    apm->echo_cancellation()->set_taillength_ms(50);
  }
  if (on("dsp")) {
    apm->kst_dsp_controller()->Enable(true);
    apm->kst_nonlinear_processor()->Enable(true);
    apm->kst_dsp_controller()->set_echo_control_mode(0);
    apm->kst_dsp_controller()->set_echo_suppression_level(0);
    apm->kst_nonlinear_processor()->set_comfort_noise_mode(1);
  }
  if (on("agc")) {
    apm->gain_control()->set_mode(GainControl::kAdaptiveAnalog);
    apm->gain_control()->Enable(true);
    apm->gain_control()->set_target_level_dbfs(6);
    apm->gain_control()->set_compression_gain_db(9);
    apm->gain_control()->enable_limiter(true);
  }
  if (on("ns")) {
    apm->noise_suppression()->set_level(NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
  }
  return apm;
}

double Db(double energy, int samples) {
  return 10 * std::log10(energy / samples + 1);
}

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// What the chain did to the near talker: `out` against `reference` (the high-pass filter alone)
// per 20 ms frame, at the lag (0..20 ms) where they match best; `farActive` per 10 ms frame.
void PrintNear(const Samples& reference, const Samples& out, const std::vector<bool>& farActive) {
  int lag = 0;
  double best = -1;
  for (int l = 0; l <= 320; ++l) {
    double c = 0, e = 0;
    for (std::size_t i = 0; i + l < out.size(); ++i) c += double(reference[i]) * out[i + l], e += double(out[i + l]) * out[i + l];
    if (c / std::sqrt(std::max(e, 1.0)) > best) best = c / std::sqrt(std::max(e, 1.0)), lag = l;
  }
  const int hop = 2 * kFrame;
  double loudest = 0;
  for (std::size_t at = 0; at + hop <= reference.size(); at += hop) {
    double e = 0;
    for (int i = 0; i < hop; ++i) e += double(reference[at + i]) * reference[at + i];
    loudest = std::max(loudest, Db(e, hop));
  }
  std::vector<double> gain[2], snr[2];
  for (std::size_t at = kRate; at + hop + lag <= out.size(); at += hop) {
    double xx = 0, xy = 0, yy = 0;
    for (int i = 0; i < hop; ++i) {
      const double x = reference[at + i], y = out[at + lag + i];
      xx += x * x, xy += x * y, yy += y * y;
    }
    if (Db(xx, hop) < loudest - 30) continue;
    const double a = xy / std::max(xx, 1.0);
    double noise = 0;
    for (int i = 0; i < hop; ++i) noise += std::pow(out[at + lag + i] - a * reference[at + i], 2);
    const bool far = farActive[at / kFrame] || farActive[at / kFrame + 1];
    gain[far].push_back(Db(yy, hop) - Db(xx, hop));
    snr[far].push_back(std::clamp(10 * std::log10(a * a * xx / std::max(noise, 1e-9)), -10.0, 60.0));
  }
  const double median = Median(gain[0]);
  std::printf("near talker, lag %d samples; silent-far median gain %.1f dB\n", lag, median);
  for (int far = 0; far < 2; ++far) {
    std::size_t within = 0;
    double sum = 0;
    for (double g : gain[far]) within += std::fabs(g - median) <= 3;
    for (double s : snr[far]) sum += s;
    std::printf("  far %-8s: %4zu frames, median gain %5.1f dB, within 3 dB %3.0f %%, seg SNR %5.1f dB\n",
                far ? "talking" : "silent", gain[far].size(), Median(gain[far]),
                100.0 * within / std::max<std::size_t>(gain[far].size(), 1), sum / std::max<std::size_t>(snr[far].size(), 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int fixed_delay = -1;
  bool near = false, recorded = false, usage_error = false;
  std::string off, write;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--delay") == 0 && i + 1 < argc) fixed_delay = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--off") == 0 && i + 1 < argc) off = argv[++i];
    else if (std::strcmp(argv[i], "--near") == 0) near = true;
    else if (std::strcmp(argv[i], "--recorded") == 0) recorded = true;
    else if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) write = argv[++i];
    else usage_error = true;
  }
  if (argc < 2 || usage_error) {
    std::fprintf(stderr, "usage: %s <audioproc.dat> [--delay <ms>] [--off aec,dsp,agc,ns] [--near] [--recorded] [--write <raw>]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto apm = CallChain(off);
  auto filter = CallChain("aec,dsp,agc,ns");
  webrtc::AudioFrame frame, filtered;
  for (webrtc::AudioFrame* f : {&frame, &filtered}) {
    f->sample_rate_hz = kRate;
    f->samples_per_channel = kFrame;
  }
  Samples reference, out;
  std::vector<bool> far_active;
  bool far_now = false;
  double in_energy = 0, out_energy = 0;
  int compared = 0, same = 0;
  int frames = 0, far = 0, min_delay = 1 << 30, max_delay = -1;
  if (!near) std::printf("second  mic dB  out dB  removed dB  reported delay ms  far frames\n");
  webrtc::replay::ForEachDebugEvent(bytes, [&](const webrtc::audioproc::Event& event) {
    const bool reverse = event.type() == webrtc::audioproc::Event::REVERSE_STREAM;
    // The output record follows its input record.
    const std::string& given = event.stream().output_data();
    if (given.size() == sizeof(std::int16_t) * kFrame && out.size() >= std::size_t(kFrame)) {
      std::int16_t* last = out.data() + out.size() - kFrame;
      same += std::memcmp(last, given.data(), given.size()) == 0;
      ++compared;
      if (recorded) std::memcpy(last, given.data(), given.size());
      return;
    }
    const bool capture = event.type() == webrtc::audioproc::Event::STREAM && event.stream().has_input_data();
    const std::string* data = reverse ? &event.reverse_stream().data() : capture ? &event.stream().input_data() : nullptr;
    // Only 16 kHz mono frames, the call's format, are replayed.
    if (data == nullptr || data->size() != sizeof(std::int16_t) * kFrame) return;
    std::memcpy(frame.data, data->data(), data->size());
    if (reverse) {
      double e = 0;
      for (int i = 0; i < kFrame; ++i) e += double(frame.data[i]) * frame.data[i];
      // The far end's talker, not its line noise (about -40 dBFS and up).
      far_now = far_now || Db(e, kFrame) > 50;
      apm->AnalyzeReverseStream(&frame);
      ++far;
      return;
    }
    far_active.push_back(far_now);
    far_now = false;
    std::memcpy(filtered.data, frame.data, sizeof(frame.data[0]) * kFrame);
    filter->ProcessStream(&filtered);
    reference.insert(reference.end(), filtered.data, filtered.data + kFrame);
    for (int i = 0; i < kFrame; ++i) in_energy += double(frame.data[i]) * frame.data[i];
    const int delay = fixed_delay >= 0 ? fixed_delay : event.stream().delay();
    min_delay = std::min(min_delay, delay);
    max_delay = std::max(max_delay, delay);
    apm->set_stream_delay_ms(delay);
    if (apm->echo_cancellation()->is_enabled()) apm->echo_cancellation()->set_stream_drift_samples(0);
    // The microphone's level is the recorded one: the call's device applied it already.
    if (apm->gain_control()->is_enabled()) apm->gain_control()->set_stream_analog_level(event.stream().level());
    apm->ProcessStream(&frame);
    out.insert(out.end(), frame.data, frame.data + kFrame);
    for (int i = 0; i < kFrame; ++i) out_energy += double(frame.data[i]) * frame.data[i];
    if (++frames % 100 == 0) {
      const double mic = Db(in_energy, 100 * kFrame), level = Db(out_energy, 100 * kFrame);
      if (!near)
        std::printf("%6d  %6.1f  %6.1f  %10.1f  %7d..%-7d  %10d\n", frames / 100, mic, level, mic - level, min_delay,
                    max_delay, far);
      in_energy = out_energy = 0;
      min_delay = 1 << 30;
      max_delay = -1;
      far = 0;
    }
  });
  far_active.push_back(false);
  std::printf("replayed output equals the recorded one in %d of %d frames\n", same, compared);
  if (near) PrintNear(reference, out, far_active);
  if (!write.empty()) {
    std::ofstream file(write, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(out[0])));
  }
  return 0;
}
