// Payloads of any codec family from the network: the first byte picks the codec.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "voice/engine/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int codec = data[0] % 19;
  std::vector<uint8_t> bytes(data + 1, data + size);  // exact size, so any over-read shows
  const uint8_t* payload = bytes.empty() ? nullptr : bytes.data();
  uint32_t length = static_cast<uint32_t>(bytes.size());
  // OVC2 payloads are in-memory lists: build one whose records point into the input.
  ovc2_list list{};
  if (codec == 4) {
    if (bytes.size() < 4) return 0;
    list.count = bytes[0];
    for (uint32_t i = 0; i < kOvc2ListFrames; ++i)
      list.frames[i] = {bytes.data() + 4, static_cast<uint32_t>(bytes.size() - 4), 1.0f, float(bytes[1]), bytes[2], 1, 20,
                        bytes[3] & 1u};
    payload = reinterpret_cast<const uint8_t*>(&list);
    length = sizeof list;
  }
  payload_reader_config config{codec, 1, codec == 14 ? 30u : 20u};
  payload_reader* reader = nullptr;
  if (payload_reader_new(&config, &reader) != 0) return 0;
  pspace_config frame_config{PSPACE_KIND_CODED, 32000, 20, 3, 48000, 48000, 1};
  pspace* frame = nullptr;
  if (pspace_create(&frame, &frame_config) == 0) {
    for (int second = 0; second < 2; ++second) {
      if (second) payload_reader_load_second(reader, payload, length);
      else payload_reader_load(reader, payload, length);
      uint32_t word = 0;
      for (int i = 0; i < 8 && payload_reader_unpack(reader, frame, &word) == 0; ++i) {
      }
    }
    pspace_destroy(&frame);
  }
  payload_reader_free(&reader);
  return 0;
}
