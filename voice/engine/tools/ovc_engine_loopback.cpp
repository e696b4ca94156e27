// ovc_engine_loopback --write-talker FILE [--rate R]: writes the test talker (16-bit mono).
// ovc_engine_loopback IN.wav OUT.wav: sends IN through two engines at IN's rate, writes what
// the far end played to OUT and prints one line per burst.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "voice/engine/codec_table.h"
#include "voice/engine/tools/engine_loopback.h"

// The exit status is 2 for a wrong command line or an unsupported --rate, 1 when reading, running
// or writing fails, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write-talker") == 0) {
    uint32_t rate = 32000;
    // The option counts only when it completes the command line, argc 5; text that is not a number
    // parses as 0 and is left to the rate check below.
    if (argc == 5 && std::strcmp(argv[3], "--rate") == 0) rate = uint32_t(std::strtoul(argv[4], nullptr, 10));
    else if (argc != 3) return std::fprintf(stderr, "usage: %s --write-talker FILE [--rate R]\n", argv[0]), 2;
    if (!cdsp_is_supported_device_rate(rate)) return std::fprintf(stderr, "unsupported rate %u\n", rate), 2;
    const int r = ovc_loopback::WriteWav(argv[2], ovc_loopback::Talker(rate), rate);
    if (r != 0) std::fprintf(stderr, "cannot write %s: %d\n", argv[2], r);
    return r == 0 ? 0 : 1;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s --write-talker FILE [--rate R] | %s IN.wav OUT.wav\n", argv[0], argv[0]);
    return 2;
  }
  std::vector<float> in;
  uint32_t rate = 0;
  // This read settles the rate before any engine starts; Run takes the path again, and the
  // measurements below use result.input.
  if (ovc_loopback::ReadWav(argv[1], &in, &rate) != 0 || !cdsp_is_supported_device_rate(rate)) {
    std::fprintf(stderr, "cannot read %s as a WAV file at a device rate\n", argv[1]);
    return 1;
  }
  // Fields left at their defaults give a network without jitter or loss.
  ovc_loopback::Row row;
  row.device_rate = rate;
  const ovc_loopback::Result result = ovc_loopback::Run(argv[1], row);
  if (result.error != 0) return std::fprintf(stderr, "loopback failed: %d\n", result.error), 1;
  if (ovc_loopback::WriteWav(argv[2], result.output, rate) != 0)
    return std::fprintf(stderr, "cannot write %s\n", argv[2]), 1;
  int n = 0;
  // Bursts are located in the input, so a file without long runs of exact zeros counts as one
  // burst.
  for (const auto& burst : ovc_loopback::FindBursts(result.input, rate)) {
    const ovc_loopback::Burst m = ovc_loopback::Measure(result.input, result.output, rate, burst);
    std::printf("burst %d delay_ms %.1f level_db %.2f snr_db %.2f\n", ++n, m.delay_ms, m.level_db, m.snr_db);
  }
  return 0;
}
