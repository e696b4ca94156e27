// The capture reader over arbitrary files: opening, reading to the end, and the replay.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <pj/log.h>
#include "pjmedia/pcap_capture_reader.h"
#include "pjmedia/pcap_replay.h"

// Passes each input through a file, since the reader takes a path, then steps a replay over it at
// times 0 to 300000.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (pj_log_set_level(0), true);
  (void)quiet;
  // The process id keeps parallel fuzzing processes off each other's file; later inputs truncate
  // and reuse it.
  static const std::string path = "/tmp/pcap_reader_fuzz_" + std::to_string(getpid()) + ".pcap";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  KS::PCapReader reader(path);
  reader.open();
  KS::PCapReplay replay(reader);
  std::size_t total = 0;
  for (std::int64_t now = 0; now < 4; ++now) {
    replay.onNetworkPacket(now * 100000, [&](const std::uint8_t* p, std::size_t n) {
      // Touches both ends of the packet, so a sanitizer can catch a wrong length; with n zero, n -
      // 1 would wrap.
      if (n) total += p[0] + p[n - 1];
    });
  }
  volatile std::size_t sink = total;
  (void)sink;
  return 0;
}
