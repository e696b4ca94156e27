// Screen codec fixtures: an encoder and a decoder of the core with their buffers, and
// desktop-like pictures in the encoder's B, G, R, x order.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "video/kscr_codec.h"

namespace kscrtest {

// create() has to succeed before encode() is called. It points io.output at the storage of out,
// where later packets are written too, so out must keep its size while the encoder is in use.
struct Encoder {
  KscrEncoderParams p;
  KscrEncoderIo io;
  std::vector<uint8_t> out;
  std::vector<uint8_t> header;

  // Colour format 3 with tight rows unless changed after.
  Encoder(int w, int h, int tile, int depth, int schemes, int bits = 6, int quality = 50) {
    p.mFrameWidth = w, p.mFrameHeight = h, p.mFrameStrideBytes = 4 * w;
    p.mTileWidth = p.mTileHeight = tile;
    p.mMaxDepth = depth, p.mColorFormat = 3, p.mBitsPerColorComp = bits;
    p.mEncodingSchemes = schemes, p.mJpegQuality = quality;
  }
  ~Encoder() { kscrDestroyEncoder(&p); }
  int create() {
    // The bound is computed from p, so parameter changes belong before create(). The 64 spare
    // bytes lie past the limit encode() checks, so a slightly oversized packet still lands inside
    // the vector and shows as a failed expectation.
    out.assign(kscrMaxDataPacketBytes(&p) + 64, 0);
    io.output = out.data();
    const int rc = kscrCreateEncoder(&p, &io);
    // Copied now because the first encoded frame overwrites the same buffer from its start.
    if (rc == 0) header.assign(out.begin(), out.begin() + io.outputLength);
    return rc;
  }
  std::vector<uint8_t> encode(const std::vector<uint8_t>& frame) {
    io.input = frame.data();
    EXPECT_EQ(kscrEncodeFrame(&p, &io), 0);
    EXPECT_LE(size_t(io.outputLength), kscrMaxDataPacketBytes(&p));
    return {out.begin(), out.begin() + io.outputLength};
  }
};

struct Decoder {
  KscrDecoderParams p;
  std::vector<uint8_t> picture;
  explicit Decoder(int format = 3) {
    p.mColorFormat = format;
    EXPECT_EQ(kscrCreateDecoder(&p), 0);
  }
  ~Decoder() { kscrDestroyDecoder(&p); }
  int header(const std::vector<uint8_t>& h) {
    size_t consumed = 0;
    p.mFrameStrideBytes = 0;
    const int rc = kscrParseSessionHeader(&p, h.data(), h.size(), &consumed);
    if (rc == 0) { EXPECT_EQ(consumed, h.size()); }
    return rc;
  }
  int data(const std::vector<uint8_t>& packet) {
    // Stride and height come from p, so header() must run first. Zeroing the picture on each call
    // means that areas a packet leaves unchanged have to come from the decoder's own state, not
    // from the previous output.
    picture.assign(size_t(p.mFrameStrideBytes) * size_t(p.mFrameHeight), 0);
    return kscrDecodeData(&p, packet.data(), packet.size(), picture.data());
  }
};

// B, G, R, x pixels, 4 bytes each, rows of 4 x width bytes.
struct Picture {
  int w, h;
  std::vector<uint8_t> px;
  Picture(int width, int height) : w(width), h(height), px(size_t(width) * size_t(height) * 4, 0) {}
  uint8_t* at(int x, int y) { return px.data() + (size_t(y) * size_t(w) + size_t(x)) * 4; }
  void fill(int x0, int y0, int cw, int ch, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = y0; y < y0 + ch && y < h; ++y)
      for (int x = x0; x < x0 + cw && x < w; ++x) {
        uint8_t* p = at(x, y);
        // The fourth byte differs from the 255 that masklessMismatches() expects in the output, so
        // a decoder passing it through would be counted.
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0x5A;
      }
  }
  // A photo-like region: smooth gradients with a little grain.
  void photo(int x0, int y0, int cw, int ch, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = y0; y < y0 + ch && y < h; ++y)
      for (int x = x0; x < x0 + cw && x < w; ++x) {
        // Grain runs from -4 to 4. Numbers are drawn just for pixels inside the picture, so
        // clipping at the right edge changes the sequence.
        const int grain = int(rng() % 9) - 4;
        uint8_t* p = at(x, y);
        p[2] = uint8_t(std::clamp(90 + (x - x0) * 120 / cw + grain, 0, 255));
        p[1] = uint8_t(std::clamp(60 + (y - y0) * 150 / ch + grain, 0, 255));
        p[0] = uint8_t(std::clamp(200 - (x - x0 + y - y0) * 80 / (cw + ch) + grain, 0, 255));
      }
  }
  void noise(int x0, int y0, int cw, int ch, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = y0; y < y0 + ch && y < h; ++y)
      for (int x = x0; x < x0 + cw && x < w; ++x) {
        uint8_t* p = at(x, y);
        p[0] = uint8_t(rng()), p[1] = uint8_t(rng()), p[2] = uint8_t(rng());
      }
  }
  // Glyph-like marks: a character cell of dark strokes on a light window.
  void glyph(int x0, int y0, int c) {
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 7; ++x)
        if (((c * 31 + x * 7 + y * 13) % 5) < 2 && x0 + x < w && y0 + y < h) {
          uint8_t* p = at(x0 + x, y0 + y);
          p[0] = p[1] = p[2] = 20;
        }
  }
};

// The decoded B, G, R, 255 picture equals the input with the low bits of each component cleared.
inline int64_t masklessMismatches(const Picture& in, const std::vector<uint8_t>& out, int bits,
                                  int x0 = 0, int y0 = 0, int cw = -1, int ch = -1) {
  // For 6 bits, 0xFF << 2 is 0x3FC and the cast keeps 0xFC, so an input of 0xC7 must come back as
  // 0xC4.
  const uint8_t mask = uint8_t(0xFF << (8 - bits));
  // A negative width selects the full picture size; x0 and y0 are not reset and have to be 0 then.
  if (cw < 0) cw = in.w, ch = in.h;
  int64_t bad = 0;
  for (int y = y0; y < y0 + ch; ++y)
    for (int x = x0; x < x0 + cw; ++x) {
      const size_t i = (size_t(y) * size_t(in.w) + size_t(x)) * 4;
      for (int c = 0; c < 3; ++c) bad += (in.px[i + size_t(c)] & mask) != out[i + size_t(c)];
      bad += out[i + 3] != 255;
    }
  return bad;
}

inline double regionPsnr(const Picture& in, const std::vector<uint8_t>& out, int x0, int y0, int cw, int ch) {
  double se = 0;
  int64_t n = 0;
  for (int y = y0; y < y0 + ch; ++y)
    for (int x = x0; x < x0 + cw; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t i = (size_t(y) * size_t(in.w) + size_t(x)) * 4 + size_t(c);
        const double d = double(in.px[i]) - double(out[i]);
        se += d * d, ++n;
      }
  // Identical regions would divide by zero below, so they get a fixed high score.
  if (se == 0) return 99.0;
  // An error of 8 in each component gives a mean square of 64 and 10 * log10(65025 / 64), about
  // 30.1 dB.
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace kscrtest
