// Writes the speaker test sound: three rising chime notes played twice, 16 kHz mono 16-bit WAV.
// The test stops the sound after four seconds, so it lasts a little less.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr double kNotesHz[] = {523.25, 659.25, 783.99};
constexpr double kNoteSeconds = 0.45;
constexpr double kGapSeconds = 0.05;
constexpr double kRoundGapSeconds = 0.4;
constexpr double kPeak = 0.5 * 32767;

void appendNote(std::vector<std::int16_t>& out, double hz) {
  const int length = static_cast<int>(kNoteSeconds * kRate);
  const int attack = kRate / 100;  // 10 ms: no click at the start
  for (int i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) / kRate;
    double envelope = std::exp(-4.0 * t);
    if (i < attack) envelope *= 0.5 - 0.5 * std::cos(std::numbers::pi * i / attack);
    // Fades to silence over the last 20 ms so the note ends without a click.
    const int tail = length - i;
    if (tail < 2 * attack) envelope *= static_cast<double>(tail) / (2 * attack);
    const double tone = std::sin(2 * std::numbers::pi * hz * t) + 0.3 * std::sin(4 * std::numbers::pi * hz * t);
    out.push_back(static_cast<std::int16_t>(std::lround(kPeak * envelope * tone / 1.3)));
  }
  out.insert(out.end(), static_cast<std::size_t>(kGapSeconds * kRate), 0);
}

void put16(std::ofstream& out, std::uint16_t v) {
  const char bytes[] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  out.write(bytes, 2);
}
void put32(std::ofstream& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.wav>\n", argv[0]);
    return 2;
  }
  std::vector<std::int16_t> samples;
  for (int round = 0; round < 2; ++round) {
    for (double hz : kNotesHz) appendNote(samples, hz);
    samples.insert(samples.end(), static_cast<std::size_t>(kRoundGapSeconds * kRate), 0);
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put32(out, 36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, kRate);
  put32(out, kRate * 2);
  put16(out, 2);
  put16(out, 16);
  out.write("data", 4);
  put32(out, dataBytes);
  for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
