// The input of the decoder fuzz targets: frames, each a flags byte (bit 0 incomplete, bits 1-3
// packet count - 1) followed by its packets, each a big-endian 16-bit length and that many
// bytes. Each frame's packets are decoded into a buffer of the renderer's size, 3000 ticks apart.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pjmedia/vid_codec.h"

template <class Decoder, class OnPacket>
void decodePayloadFrames(Decoder& decoder, const uint8_t* data, size_t size, OnPacket onPacket) {
  // The renderer's buffer bounds what a key frame may announce.
  std::vector<uint8_t> picture(640 * 360 * 3 / 2);
  size_t at = 0;
  uint64_t timestamp = 0;
  while (at < size) {
    const uint8_t flags = data[at++];
    const size_t count = ((flags >> 1) & 7) + 1;
    std::vector<pjmedia_frame> packets;
    for (size_t i = 0; i < count && at + 2 <= size; ++i) {
      size_t len = (size_t(data[at]) << 8) | data[at + 1];
      at += 2;
      if (len > size - at) len = size - at;
      pjmedia_frame p{};
      p.buf = const_cast<uint8_t*>(data + at);
      p.size = len;
      p.timestamp = timestamp;
      p.bit_info = i == 0 && (flags & 1) ? PJMEDIA_VID_FRM_INCOMPLETE : 0;
      packets.push_back(p);
      onPacket(data + at, len);
      at += len;
    }
    if (packets.empty()) break;
    pjmedia_frame out{};
    out.buf = picture.data();
    decoder.decode(packets.size(), packets.data(), unsigned(picture.size()), &out);
    timestamp += 3000;
  }
}
