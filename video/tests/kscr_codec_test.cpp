// The screen codec core: packet layout, change detection, the quad tree, the raw format,
// session headers and the decoder's refusals of malformed packets.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <zlib.h>

#include <cstring>

#include "kscr_test_support.h"

using namespace kscrtest;

namespace {

uint32_t be16(const std::vector<uint8_t>& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// Counts and bitmaps of a data packet.
struct Sections {
  uint32_t splitCount = 0, changedCount = 0, headerSection = 0;
  std::vector<int> split, changed;
};
Sections sections(const std::vector<uint8_t>& pkt, int version, int tiles) {
  Sections s;
  s.headerSection = be16(pkt, 5);
  size_t at = 7;
  auto bits = [&](uint32_t n, std::vector<int>* out) {
    for (uint32_t i = 0; i < n; ++i) out->push_back((pkt[at + i / 8] >> (7 - i % 8)) & 1);
    at += (n + 7) / 8;
  };
  if (version == 2) {
    s.splitCount = be16(pkt, at);
    at += 2;
    bits(s.splitCount, &s.split);
    s.changedCount = be16(pkt, at);
    at += 2;
  } else {
    s.changedCount = uint32_t(tiles);
  }
  bits(s.changedCount, &s.changed);
  EXPECT_EQ(at, s.headerSection);
  return s;
}

int ones(const std::vector<int>& v) {
  int n = 0;
  for (int b : v) n += b;
  return n;
}

}  // namespace

TEST(ScreenCodecCore, SessionHeaderCarriesTheGeometryInBothVersions) {
  Encoder v1(300, 200, 128, 0, 6);
  ASSERT_EQ(v1.create(), 0);
  const std::vector<uint8_t> h1 = {1, 0, 1, 0, 19, 1, 44, 0, 200, 0, 128, 0, 128, 6, 6, 0, 0, 0, 0};
  EXPECT_EQ(v1.header, h1);
  EXPECT_EQ(v1.io.tileCount, 6);
  EXPECT_EQ(v1.io.headerBytes, 19);
  Encoder v2(1920, 1080, 256, 3, 7, 5, 80);
  ASSERT_EQ(v2.create(), 0);
  const std::vector<uint8_t> h2 = {1, 0, 2, 0, 24, 7, 128, 4, 56, 1, 0, 1, 0, 3, 4, 4, 4, 4, 5, 7, 0, 0, 0, 0};
  EXPECT_EQ(v2.header, h2);
  EXPECT_EQ(v2.io.tileCount, 40);
}

TEST(ScreenCodecCore, EncoderParametersAreValidated) {
  struct Case {
    int w, h, tile, depth, format, stride, bits, schemes, quality, rc;
  } cases[] = {
      {640, 480, 128, 0, 3, 2560, 6, 6, 50, 0},     {640, 480, 256, 3, 1, 1920, 8, 1, 1, 0},
      {0, 480, 128, 0, 3, 0, 6, 6, 50, -3},         {640, 480, 120, 0, 3, 2560, 6, 6, 50, -3},
      {100, 480, 128, 0, 3, 400, 6, 6, 50, -3},     {640, 480, 128, 4, 3, 2560, 6, 6, 50, -3},
      {640, 480, 64, 3, 3, 2560, 6, 6, 50, -3},    {640, 480, 128, 0, 4, 2560, 6, 6, 50, -3},
      {640, 480, 128, 0, 3, 2559, 6, 6, 50, -3},    {640, 480, 128, 0, 3, 2560, 2, 6, 50, -3},
      {640, 480, 128, 0, 3, 2560, 6, 8, 50, -3},    {640, 480, 128, 0, 3, 2560, 6, 6, 101, -3},
      {1936, 480, 128, 0, 3, 7744, 6, 6, 50, -3},
  };
  for (const auto& c : cases) {
    Encoder e(c.w, c.h, c.tile, c.depth, c.schemes, c.bits, c.quality);
    e.p.mColorFormat = c.format;
    e.p.mFrameStrideBytes = c.stride;
    EXPECT_EQ(kscrValidateEncoderConfig(&e.p), c.rc) << c.w << " tile " << c.tile << " depth " << c.depth;
  }
  EXPECT_EQ(kscrCreateEncoder(nullptr, nullptr), -4);
  KscrEncoderParams none;
  KscrEncoderIo io;
  EXPECT_EQ(kscrEncodeFrame(&none, &io), -4);
}

// Version 1 and 2 layouts: an identical frame has no changed bit and no payload, black tiles
// of the first frame are not sent, and tiles that overhang the frame never change by padding.
TEST(ScreenCodecCore, ChangedRegionsOnlyTravel) {
  struct Case {
    int w, h, tile, depth;
  } cases[] = {{300, 200, 128, 0}, {520, 300, 256, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const int version = c.depth ? 2 : 1;
    Encoder e(c.w, c.h, c.tile, c.depth, 6);
    ASSERT_EQ(e.create(), 0);
    const int tiles = e.io.tileCount;
    Picture pic(c.w, c.h);
    pic.fill(c.w - 8, c.h - 10, 8, 10, 200, 100, 50);  // only the last tile is not black
    auto first = e.encode(pic.px);
    EXPECT_EQ(first[0], 2);
    EXPECT_EQ(be32(first, 1), first.size());
    Sections s = sections(first, version, tiles);
    if (version == 1) { EXPECT_EQ(s.headerSection, 7u + (unsigned(tiles) + 7) / 8); }
    EXPECT_EQ(e.io.tileMethods[0], 3);
    EXPECT_NE(e.io.tileMethods[size_t(tiles - 1)], 3);
    EXPECT_EQ(std::count(e.io.tileMethods.begin(), e.io.tileMethods.end(), 3), tiles - 1);
    Decoder d;
    ASSERT_EQ(d.header(e.header), 0);
    ASSERT_EQ(d.data(first), 0);
    EXPECT_EQ(masklessMismatches(pic, d.picture, 6), 0);

    auto same = e.encode(pic.px);
    s = sections(same, version, tiles);
    EXPECT_EQ(same.size(), s.headerSection);
    EXPECT_EQ(ones(s.changed), 0);
    EXPECT_EQ(ones(s.split), 0);
    if (version == 2) { EXPECT_EQ(s.changedCount, unsigned(tiles)); }  // one whole unchanged node per tile
    ASSERT_EQ(d.data(same), 0);
    EXPECT_EQ(masklessMismatches(pic, d.picture, 6), 0);
  }
}

TEST(ScreenCodecCore, TileOf64ChangedSquaresHas21SplitBitsAnd64ChangedBits) {
  Encoder e(256, 256, 256, 3, 6);
  ASSERT_EQ(e.create(), 0);
  Picture pic(256, 256);
  pic.noise(0, 0, 256, 256, 1);
  e.encode(pic.px);
  // One changed 32x32 square in each 64x64 node: splitting to the bottom wins everywhere.
  for (int n = 0; n < 16; ++n) pic.noise((n % 4) * 64 + 32 * (n & 1), (n / 4) * 64 + 32 * ((n >> 1) & 1), 32, 32, 7 + n);
  auto pkt = e.encode(pic.px);
  Sections s = sections(pkt, 2, 1);
  EXPECT_EQ(s.splitCount, 21u);
  EXPECT_EQ(ones(s.split), 21);
  EXPECT_EQ(s.changedCount, 64u);
  EXPECT_EQ(ones(s.changed), 16);
  // The same packets decode: the first frame through a fresh encoder, then the split one.
  Decoder d;
  ASSERT_EQ(d.header(e.header), 0);
  Encoder fresh(256, 256, 256, 3, 6);
  ASSERT_EQ(fresh.create(), 0);
  Picture first(256, 256);
  first.noise(0, 0, 256, 256, 1);
  ASSERT_EQ(d.data(fresh.encode(first.px)), 0);
  EXPECT_EQ(d.data(pkt), 0);
}

TEST(ScreenCodecCore, RawFormatPacksTopBitsInLittleEndianWords) {
  // 4 bits: one 32-bit word of 8 components, the first in the top nibble.
  const uint8_t rgb[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  uint8_t out[24] = {};
  std::vector<uint8_t> pixels(48, 0);
  std::memcpy(pixels.data(), rgb, 6);
  ASSERT_EQ(kscrPackPixels(pixels.data(), 16, 4, out), 24u);
  const uint8_t word0[4] = {0x00, 0x56, 0x34, 0x12};  // 0x12345600
  EXPECT_EQ(std::memcmp(out, word0, 4), 0);
  for (int bits = 3; bits <= 8; ++bits) {
    std::vector<uint8_t> in(256 * 3), packed(256 * 3), back(256 * 3, 0xEE);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + 11);
    const size_t n = kscrPackPixels(in.data(), 256, bits, packed.data());
    EXPECT_EQ(n, kscrPackedSize(256, bits));
    EXPECT_EQ(n, size_t(256 * 3 * bits / 8));
    kscrUnpackPixels(packed.data(), 256, bits, back.data());
    const uint8_t mask = uint8_t(0xFF << (8 - bits));
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(back[i], in[i] & mask) << bits << " at " << i;
  }
}

// Every scheme alone and together, at several depths and bit counts; lossless schemes give
// the masked input back exactly.
TEST(ScreenCodecCore, RoundTripsThroughEverySchemeAndDepth) {
  struct Case {
    int tile, depth, schemes, bits;
  } cases[] = {{128, 0, 1, 6}, {128, 0, 2, 8}, {128, 0, 3, 3}, {256, 3, 1, 5}, {256, 3, 2, 7},
               {256, 3, 3, 4}, {64, 2, 4, 6},  {128, 0, 6, 6}, {256, 3, 7, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tile " << c.tile << " depth " << c.depth << " schemes " << c.schemes);
    Encoder e(400, 300, c.tile, c.depth, c.schemes, c.bits);
    ASSERT_EQ(e.create(), 0);
    Decoder d;
    ASSERT_EQ(d.header(e.header), 0);
    Picture pic(400, 300);
    pic.fill(0, 0, 400, 300, 230, 230, 235);
    for (int f = 0; f < 3; ++f) {
      pic.photo(40 + 30 * f, 30, 120, 90, uint32_t(f));
      for (int i = 0; i < 20; ++i) pic.glyph(200 + 8 * i, 200 + f * 14, i + f);
      ASSERT_EQ(d.data(e.encode(pic.px)), 0);
      if (c.schemes & 4)
        EXPECT_GT(regionPsnr(pic, d.picture, 0, 0, 400, 300), 30.0);
      else
        ASSERT_EQ(masklessMismatches(pic, d.picture, c.bits), 0) << "frame " << f;
    }
  }
}

TEST(ScreenCodecCore, NoiseWithZlibOnlyIsSentRawAndJpegNeverOverflowsTheBound) {
  Picture pic(256, 256);
  pic.noise(0, 0, 256, 256, 3);
  Encoder z(256, 256, 128, 0, 2, 8);
  ASSERT_EQ(z.create(), 0);
  auto pkt = z.encode(pic.px);
  for (uint8_t m : z.io.tileMethods) EXPECT_EQ(m, 0);
  Decoder d;
  ASSERT_EQ(d.header(z.header), 0);
  ASSERT_EQ(d.data(pkt), 0);
  EXPECT_EQ(masklessMismatches(pic, d.picture, 8), 0);
  // JPEG alone at the top quality on noise: larger than raw, still inside the packet bound.
  Encoder j(256, 256, 64, 2, 4, 8, 100);
  ASSERT_EQ(j.create(), 0);
  j.encode(pic.px);
}

namespace {

// A tile's R, G, B bytes with the encoder's mask, as the candidates see them.
std::vector<uint8_t> maskedTile(const Picture& pic, int x0, int tile, int bits) {
  const uint8_t mask = uint8_t(0xFF << (8 - bits));
  std::vector<uint8_t> rgb;
  for (int y = 0; y < tile; ++y)
    for (int x = x0; x < x0 + tile; ++x) {
      const uint8_t* p = pic.px.data() + (size_t(y) * size_t(pic.w) + size_t(x)) * 4;
      rgb.insert(rgb.end(), {uint8_t(p[2] & mask), uint8_t(p[1] & mask), uint8_t(p[0] & mask)});
    }
  return rgb;
}

size_t jpegBytes(std::vector<uint8_t> rgb, int tile, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  c.image_width = c.image_height = JDIMENSION(tile);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  jpeg_start_compress(&c, TRUE);
  for (int r = 0; r < tile; ++r) {
    JSAMPROW row = rgb.data() + size_t(r) * size_t(tile) * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  free(buf);
  return size;
}

}  // namespace

// Each tile's block is the one that trying raw, then JPEG (its bytes against the best cost, its
// cost bytes x 2.6), then level-9 zlib cut at the best cost so far picks, whatever order the encoder works in: tiles that deflate below
// and above the least a JPEG image costs, a smooth wave that deflates small yet JPEG wins, and
// noise.
TEST(ScreenCodecCore, EachTileTakesTheCheapestCandidateInTheFixedOrder) {
  constexpr int kTile = 128, kQuality = 50, kBits = 6;
  Picture pic(4 * kTile, kTile);
  pic.fill(0, 0, 2 * kTile, kTile, 235, 235, 240);
  for (int i = 0; i < 10; ++i) pic.glyph(8 + 8 * i, 40, i);  // a few words
  std::mt19937 rng(3);
  for (int y = 0; y < kTile; ++y)
    for (int x = 0; x < kTile; ++x) {
      if (rng() % 2) pic.fill(kTile + x, y, 1, 1, 20, 20, 20);  // two colours at random
      const double v = 128 + 100 * std::sin(x / 31.0) * std::sin(y / 29.0);
      pic.fill(2 * kTile + x, y, 1, 1, uint8_t(v), uint8_t(255 - 0.8 * v), uint8_t(v / 2 + 60));
    }
  pic.noise(3 * kTile, 0, kTile, kTile, 9);
  for (int schemes : {6, 7}) {
    SCOPED_TRACE(testing::Message() << "schemes " << schemes);
    Encoder e(pic.w, pic.h, kTile, 0, schemes, kBits, kQuality);
    ASSERT_EQ(e.create(), 0);
    e.encode(pic.px);
    std::vector<int> methods;
    for (int t = 0; t < 4; ++t) {
      const auto rgb = maskedTile(pic, t * kTile, kTile, kBits);
      const int64_t raw = int64_t(kscrPackedSize(kTile * kTile, kBits));
      int method = -1;
      int64_t bestCost = INT64_MAX, bestBytes = 0;
      if (schemes & 1) method = 0, bestBytes = raw, bestCost = raw;
      const int64_t jpeg = int64_t(jpegBytes(rgb, kTile, kQuality));
      if (jpeg < bestCost) method = 2, bestBytes = jpeg, bestCost = int64_t(double(jpeg) * 2.6);
      std::vector<uint8_t> z(compressBound(uLong(rgb.size())));
      uLongf zn = uLongf(z.size());
      ASSERT_EQ(compress2(z.data(), &zn, rgb.data(), uLong(rgb.size()), 9), Z_OK);
      if (int64_t(zn) <= int64_t(rgb.size()) && int64_t(zn) < bestCost) method = 1, bestBytes = int64_t(zn);
      if (bestBytes > raw) method = 0, bestBytes = raw;  // a tile never takes more than raw
      EXPECT_EQ(e.io.tileMethods[size_t(t)], method) << "tile " << t << " jpeg " << jpeg << " zlib " << zn;
      EXPECT_EQ(e.io.tileBytes[size_t(t)], 5 + bestBytes) << "tile " << t;
      methods.push_back(method);
    }
    EXPECT_EQ(methods, (std::vector<int>{1, 1, 2, 2}));
  }
}

// A candidate replaces the best when its size is below the best's cost; the JPEG weighting
// counts only from then on. So a JPEG between 1/2.6 of raw and raw takes the place of raw.
TEST(ScreenCodecCore, AJpegSmallerThanRawReplacesItThoughItsWeightedCostIsNot) {
  Picture pic(128, 128);
  pic.noise(0, 0, 128, 128, 5);
  const int raw = 128 * 128 * 3;
  int quality = 0;
  for (int q = 100; q >= 1 && !quality; --q) {
    Encoder j(128, 128, 128, 0, 4, 8, q);
    ASSERT_EQ(j.create(), 0);
    j.encode(pic.px);
    const int size = j.io.tileBytes[0] - 5;
    if (size < raw && size * 2.6 > raw) quality = q;
  }
  ASSERT_NE(quality, 0) << "no quality puts the JPEG between 1/2.6 of raw and raw";
  Encoder e(128, 128, 128, 0, 1 | 4, 8, quality);
  ASSERT_EQ(e.create(), 0);
  auto pkt = e.encode(pic.px);
  EXPECT_EQ(e.io.tileMethods[0], 2) << "quality " << quality;
  Decoder d;
  ASSERT_EQ(d.header(e.header), 0);
  EXPECT_EQ(d.data(pkt), 0);
}

TEST(ScreenCodecCore, OutputFormatsOrderTheComponents) {
  Encoder e(32, 16, 16, 0, 1, 8);
  ASSERT_EQ(e.create(), 0);
  Picture pic(32, 16);
  pic.fill(0, 0, 32, 16, 0x11, 0x22, 0x33);  // stored B, G, R
  auto pkt = e.encode(pic.px);
  struct Case {
    int format;
    std::vector<uint8_t> pixel;
    int rc;
  } cases[] = {{1, {0x11, 0x22, 0x33}, 0}, {2, {0x11, 0x22, 0x33, 255}, 0}, {3, {0x33, 0x22, 0x11, 255}, 0},
               {4, {}, -5}};
  for (const auto& c : cases) {
    Decoder d(c.format);
    ASSERT_EQ(d.header(e.header), 0);
    EXPECT_EQ(d.p.mFrameStrideBytes, 32 * (c.format == 1 ? 3 : c.format == 4 ? 1 : 4));
    ASSERT_EQ(d.data(pkt), c.rc);
    if (c.rc == 0) { EXPECT_EQ(std::vector<uint8_t>(d.picture.end() - long(c.pixel.size()), d.picture.end()), c.pixel); }
  }
  KscrDecoderParams bad;
  bad.mColorFormat = 5;
  EXPECT_EQ(kscrCreateDecoder(&bad), -3);
}

// Input rows are converted up to the real width and no further: with tight rows the bytes after
// a row are the next row's first pixel, which changes here while every other tile stays the same.
TEST(ScreenCodecCore, InputRowsAreConvertedUpToTheirRealWidthOnly) {
  for (int format : {2, 3})
    for (int w = 17; w <= 28; ++w) {
      SCOPED_TRACE(testing::Message() << "format " << format << " width " << w);
      Encoder e(w, 16, 16, 0, 1, 6);
      e.p.mColorFormat = format;
      ASSERT_EQ(e.create(), 0);
      Decoder d(format);
      ASSERT_EQ(d.header(e.header), 0);
      Picture pic(w, 16);
      pic.noise(0, 0, w, 16, uint32_t(w));
      ASSERT_EQ(d.data(e.encode(pic.px)), 0);
      EXPECT_EQ(masklessMismatches(pic, d.picture, 6), 0);
      for (int y = 0; y < 16; ++y) pic.at(0, y)[0] ^= 0x80, pic.at(0, y)[2] ^= 0x40;
      ASSERT_EQ(d.data(e.encode(pic.px)), 0);
      EXPECT_EQ(masklessMismatches(pic, d.picture, 6), 0);
      EXPECT_NE(e.io.tileMethods[0], 3);
      EXPECT_EQ(e.io.tileMethods[1], 3);
    }
}

TEST(ScreenCodecCore, SessionHeadersAreCheckedAndTheSameGeometryKeepsThePicture) {
  Encoder e(320, 256, 256, 3, 6);
  ASSERT_EQ(e.create(), 0);
  struct Case {
    size_t at;
    uint8_t value;
    size_t length;
    int rc;
  } cases[] = {{13, 4, 24, -9},  {5, 0x07, 24, -9}, {0, 2, 24, -6},   {2, 3, 24, -5}, {0, 1, 23, -6},
               {18, 0, 24, -9},  {19, 8, 24, -9},   {9, 0x02, 24, -9}, {14, 0, 24, -9}, {0, 1, 4, -6}};
  for (const auto& c : cases) {
    std::vector<uint8_t> h = e.header;
    h[c.at] = c.value;
    if (c.at == 5) h[6] = 0x81;  // 1921 wide
    h.resize(c.length);
    Decoder d;
    EXPECT_EQ(d.header(h), c.rc) << "byte " << c.at;
    EXPECT_EQ(d.data(std::vector<uint8_t>{2, 0, 0, 0, 11, 0, 11, 0, 0, 0, 0}), -6);
  }
  Decoder d;
  ASSERT_EQ(d.header(e.header), 0);
  Picture pic(320, 256);
  pic.photo(0, 0, 320, 256, 9);
  ASSERT_EQ(d.data(e.encode(pic.px)), 0);
  const auto before = d.picture;
  ASSERT_EQ(d.header(e.header), 0);
  ASSERT_EQ(d.data(e.encode(pic.px)), 0);  // nothing changed: only the kept picture shows
  EXPECT_EQ(d.picture, before);
  // A failed header leaves the decoder waiting for a good one.
  std::vector<uint8_t> broken = e.header;
  broken[13] = 9;
  EXPECT_EQ(d.header(broken), -9);
  EXPECT_EQ(d.data(e.encode(pic.px)), -6);
}

// Malformed data packets are refused with their own codes and never read past the packet.
TEST(ScreenCodecCore, MalformedDataPacketsAreRefused) {
  Encoder e(128, 128, 128, 0, 7, 6);
  e.p.mEncodingSchemes = 4;  // the block is a JPEG; the header still allows every scheme
  ASSERT_EQ(e.create(), 0);
  e.header[14] = 7;
  Picture pic(128, 128);
  pic.photo(0, 0, 128, 128, 4);
  auto good = e.encode(pic.px);
  ASSERT_EQ(good[8], 2);
  ASSERT_EQ(good[7] & 0x80, 0x80);
  const size_t block = 8;  // one tile: a 1-byte bitmap, then the block
  auto with = [&](size_t at, uint8_t v) {
    auto p = good;
    p[at] = v;
    return p;
  };
  auto truncated = [&](size_t n) {
    auto p = good;
    p.resize(n);
    return p;
  };
  auto declared = [&](std::vector<uint8_t> p, size_t n) {
    p[1] = uint8_t(n >> 24), p[2] = uint8_t(n >> 16), p[3] = uint8_t(n >> 8), p[4] = uint8_t(n);
    p.resize(std::max(p.size(), n));
    return p;
  };
  std::vector<uint8_t> jpegOther = good;  // a JPEG of another size in place of the block
  {
    Encoder small(64, 64, 64, 0, 4, 6);
    ASSERT_EQ(small.create(), 0);
    Picture sp(64, 64);
    sp.photo(0, 0, 64, 64, 5);
    jpegOther = small.encode(sp.px);
    jpegOther = declared(jpegOther, jpegOther.size());
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    int rc;
  } cases[] = {
      {"type", with(0, 3), -7},
      {"shorter than declared", truncated(good.size() - 1), -8},
      {"too short to hold a header", truncated(4), -8},
      {"header section length", with(6, 9), -1},
      {"block method", with(block, 3), -5},
      {"block length past the packet", with(block + 1, 0x7F), -11},
      {"block header past the packet", declared(truncated(block + 3), block + 3), -11},
      {"no block for a changed bit", declared(truncated(block), block), -11},
      {"not a JPEG", with(block + 5, 0), -1},
      {"JPEG cut short", declared(truncated(block + 5 + 200), block + 5 + 200), -11},
  };
  for (const auto& c : cases) {
    Decoder d;
    ASSERT_EQ(d.header(e.header), 0);
    EXPECT_EQ(d.data(c.packet), c.rc) << c.what;
  }
  // A 64x64 JPEG block where the tree expects 128x128.
  Decoder d;
  ASSERT_EQ(d.header(e.header), 0);
  auto other = good;
  other.resize(block);
  other.insert(other.end(), jpegOther.begin() + long(block), jpegOther.end());
  EXPECT_EQ(d.data(declared(other, other.size())), -12);
  // A zlib block under a header that does not allow zlib.
  std::vector<uint8_t> noZlib = e.header;
  noZlib[14] = 5;
  Decoder z;
  ASSERT_EQ(z.header(noZlib), 0);
  Encoder ze(128, 128, 128, 0, 2, 6);
  ASSERT_EQ(ze.create(), 0);
  Picture flat(128, 128);
  flat.fill(0, 0, 128, 128, 1, 200, 3);
  EXPECT_EQ(z.data(ze.encode(flat.px)), -5);
  // Version 2: changed-bit counts that do not fit the tree.
  Encoder q(256, 256, 256, 3, 6);
  ASSERT_EQ(q.create(), 0);
  Picture qp(256, 256);
  qp.photo(0, 0, 256, 256, 8);
  auto v2 = q.encode(qp.px);
  Decoder dq;
  ASSERT_EQ(dq.header(q.header), 0);
  auto fewer = v2;
  fewer[7] = 0, fewer[8] = 0;  // no split bits though the tree asks for one
  EXPECT_NE(dq.data(fewer), 0);
  auto more = v2;
  const size_t splitBytes = (be16(v2, 7) + 7) / 8;
  more[9 + splitBytes + 1] = uint8_t(more[9 + splitBytes + 1] + 1);
  EXPECT_NE(dq.data(more), 0);
}
