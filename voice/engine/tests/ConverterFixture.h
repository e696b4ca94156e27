// Codec converters at the engine's rate and block, and one coded frame through a payload of
// a codec and back, for the tests of the converter and of the decoders behind it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "voice/engine/ovc3_codec.h"
#include "voice/engine/payload.h"

struct Converter {
  Converter(uint32_t from, uint32_t to, uint32_t layout_flags = 3, uint32_t bitrate_a = 24000, uint32_t bitrate_b = 0) {
    const ovc3_codec_config config{from, to, 32000, 20, 32000, 20, layout_flags, bitrate_a, bitrate_b};
    EXPECT_EQ(ovc3_codec_new(&c, &config), 0);
  }
  ~Converter() { ovc3_codec_free(&c); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ovc3_codec* c = nullptr;
};

// Packs `coded` as the one frame of a payload of `codec_id` and unpacks it into `back`.
inline void PackAndRead(int codec_id, const pspace* coded, uint32_t capacity, uint32_t sequence, pspace* back) {
  std::vector<uint8_t> payload(capacity);
  ovc_payload_writer w;
  ovc_payload_begin(&w, codec_id, payload.data(), capacity, sequence);
  uint32_t random = 1;
  ASSERT_GT(ovc_payload_add_frame(&w, coded, 0, &random), 0u);
  ovc_payload_finish(&w, 1, 0, 0);
  payload_reader* reader = nullptr;
  const payload_reader_config rc{codec_id, 1, 20};
  ASSERT_EQ(payload_reader_new(&rc, &reader), 0);
  payload_reader_load(reader, payload.data(), w.length);
  uint32_t word = 0;
  EXPECT_EQ(payload_reader_unpack(reader, back, &word), 0);
  payload_reader_free(&reader);
}
