// Input: a wave image from anywhere (a page's buffer, a file on disk). The reader must open it
// or refuse it, and read every frame into each sample format without leaving the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "voice/engine/wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  auto bytes = std::make_unique<uint8_t[]>(size + 1);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  cdsp_stream s;
  if (cdsp_stream_open_buffer(&s, uint32_t(size), bytes.get(), "rb") == nullptr) return 0;
  wav_file f;
  if (wav_open_read_stream(&f, &s, nullptr) < 0) return 0;
  const uint32_t channels = f.format.channels;
  std::vector<double> samples(size_t{channels} * 64);
  std::vector<void*> ptrs(channels);
  for (uint32_t c = 0; c < channels; ++c) ptrs[c] = samples.data() + c;
  for (const cdsp_sample_format format : {CDSP_SAMPLE_INT16, CDSP_SAMPLE_INT32, CDSP_SAMPLE_FLOAT64}) {
    const cdsp_channel_buffers d{channels, channels, format, ptrs.data()};
    uint32_t got = 0;
    for (int i = 0; i < 8 && wav_read_frames(&f, &d, 64, &got) == 0; ++i) {
    }
    const uint64_t frames = wav_frame_count(&f);
    if (frames > 0) wav_seek_frame(&f, frames - 1);
  }
  wav_close(&f);
  return 0;
}
