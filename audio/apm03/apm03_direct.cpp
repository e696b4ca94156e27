// 0.3 alone: runs the facade's code linked straight against Debian's shared library, so its
// output can be compared with the sealed facade loaded beside our own audio code.
// Usage: apm03_direct far.pcm near.pcm out.pcm delay_ms extended (16 kHz, 16-bit mono).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/apm03/apm03.h"

namespace {

std::vector<int16_t> ReadAll(const char* path) {
  std::vector<int16_t> v;
  if (std::FILE* f = std::fopen(path, "rb")) {
    int16_t buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, sizeof(int16_t), 4096, f)) > 0) v.insert(v.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: apm03_direct far.pcm near.pcm out.pcm delay_ms extended\n");
    return 2;
  }
  const std::vector<int16_t> far = ReadAll(argv[1]), near = ReadAll(argv[2]);
  Apm03Aec* aec = apm03_aec_create(16000, std::atoi(argv[5]));
  if (aec == nullptr || far.size() != near.size()) return 1;
  std::vector<int16_t> out(near.size());
  for (std::size_t at = 0; at + 160 <= near.size(); at += 160) {
    apm03_aec_process(aec, far.data() + at, near.data() + at, out.data() + at, std::atoi(argv[4]));
  }
  apm03_aec_free(aec);
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr) return 1;
  std::fwrite(out.data(), sizeof(int16_t), out.size(), f);
  std::fclose(f);
  return 0;
}
