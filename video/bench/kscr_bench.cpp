// Screen codec on 1920x1080 frames with 5 % and 50 % of the tiles changed, beside zlib level 9
// and libjpeg-turbo quality 50 applied directly to the same changed tiles, both ways.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "common/BenchMain.h"
#include "common/InterleavedBench.h"
#include "video/kscr_codec.h"

namespace {

constexpr int kW = 1920, kH = 1080, kTile = 256, kTilesX = 8, kTilesY = 5;

// A desktop: flat windows with text-like strokes and a photo-like region.
std::vector<uint8_t> desktop(uint32_t seed) {
  std::vector<uint8_t> px(size_t(kW) * kH * 4);
  std::mt19937 rng(seed);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &px[(size_t(y) * kW + size_t(x)) * 4];
      const bool photo = x > 1100 && y > 500;
      if (photo) {
        const int g = int(rng() % 9);
        p[0] = uint8_t(100 + (x * 3 + y) % 90 + g), p[1] = uint8_t(60 + (y * 2) % 120 + g), p[2] = uint8_t(140 + x % 80 + g);
      } else {
        const bool stroke = ((x * 7 + y * 13 + int(seed) * 5) % 11) < 2 && (y % 16) < 11;
        p[0] = p[1] = p[2] = stroke ? 30 : 245;
      }
    }
  return px;
}

// Frame B: frame A with `count` tiles (spread over the frame) taken from another desktop.
struct Frames {
  std::vector<uint8_t> a, b;
  std::vector<int> changed;  // tile numbers
  explicit Frames(int count) : a(desktop(1)) {
    b = a;
    const auto other = desktop(2);
    for (int i = 0; i < count; ++i) changed.push_back(i * (kTilesX * kTilesY) / count);
    for (int t : changed) {
      const int x0 = (t % kTilesX) * kTile, y0 = (t / kTilesX) * kTile;
      for (int y = y0; y < std::min(y0 + kTile, kH); ++y)
        for (int x = x0; x < std::min(x0 + kTile, kW); ++x)
          for (int c = 0; c < 4; ++c) b[(size_t(y) * kW + size_t(x)) * 4 + size_t(c)] = other[(size_t(y) * kW + size_t(x)) * 4 + size_t(c)];
    }
  }
  // The changed tile's pixels as packed R, G, B.
  std::vector<uint8_t> tileRgb(const std::vector<uint8_t>& frame, int t) const {
    std::vector<uint8_t> rgb(size_t(kTile) * kTile * 3, 0);
    const int x0 = (t % kTilesX) * kTile, y0 = (t / kTilesX) * kTile;
    for (int y = y0; y < std::min(y0 + kTile, kH); ++y)
      for (int x = x0; x < std::min(x0 + kTile, kW); ++x) {
        const uint8_t* p = &frame[(size_t(y) * kW + size_t(x)) * 4];
        uint8_t* d = &rgb[(size_t(y - y0) * kTile + size_t(x - x0)) * 3];
        d[0] = p[2] & 0xFC, d[1] = p[1] & 0xFC, d[2] = p[0] & 0xFC;
      }
    return rgb;
  }
};

struct Encoder {
  KscrEncoderParams p;
  KscrEncoderIo io;
  std::vector<uint8_t> out;
  explicit Encoder(int depth = 3, int schemes = 6) {
    p.mFrameWidth = kW, p.mFrameHeight = kH, p.mFrameStrideBytes = kW * 4;
    p.mTileWidth = p.mTileHeight = kTile, p.mMaxDepth = depth, p.mColorFormat = 3;
    p.mBitsPerColorComp = 6, p.mEncodingSchemes = schemes, p.mJpegQuality = 50;
    out.resize(kscrMaxDataPacketBytes(&p));
    io.output = out.data();
    kscrCreateEncoder(&p, &io);
  }
  ~Encoder() { kscrDestroyEncoder(&p); }
  size_t encode(const std::vector<uint8_t>& frame) {
    io.input = frame.data();
    kscrEncodeFrame(&p, &io);
    return size_t(io.outputLength);
  }
};

int percentTiles(int percent) { return std::max(1, kTilesX * kTilesY * percent / 100); }

void BM_KscrEncode(benchmark::State& state) {
  Frames f(percentTiles(int(state.range(0))));
  Encoder e;
  e.encode(f.a);
  size_t bytes = 0, frames = 0;
  bool toB = true;
  for (auto _ : state) {
    bytes += e.encode(toB ? f.b : f.a);
    ++frames;
    toB = !toB;
  }
  state.counters["bytes_per_frame"] = double(bytes) / double(frames);
}

void BM_ZlibTilesDirect(benchmark::State& state) {
  Frames f(percentTiles(int(state.range(0))));
  std::vector<std::vector<uint8_t>> tiles;
  for (int t : f.changed) tiles.push_back(f.tileRgb(f.b, t));
  std::vector<uint8_t> out(compressBound(uLong(kTile * kTile * 3)));
  size_t bytes = 0, frames = 0;
  for (auto _ : state) {
    for (const auto& t : tiles) {
      uLongf n = uLongf(out.size());
      compress2(out.data(), &n, t.data(), uLong(t.size()), 9);
      bytes += n;
    }
    ++frames;
  }
  state.counters["bytes_per_frame"] = double(bytes) / double(frames);
}

// libjpeg-turbo at quality 50, baseline, on one 256x256 R, G, B tile at a time.
struct TileJpeg {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  TileJpeg() {
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.image_width = c.image_height = kTile;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 50, TRUE);
  }
  ~TileJpeg() {
    free(buf);
    jpeg_destroy_compress(&c);
  }
  size_t encode(const std::vector<uint8_t>& rgb) {
    jpeg_mem_dest(&c, &buf, &size);
    jpeg_start_compress(&c, TRUE);
    for (int r = 0; r < kTile; ++r) {
      JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + size_t(r) * kTile * 3;
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    return size;
  }
};

void BM_JpegTilesDirect(benchmark::State& state) {
  Frames f(percentTiles(int(state.range(0))));
  std::vector<std::vector<uint8_t>> tiles;
  for (int t : f.changed) tiles.push_back(f.tileRgb(f.b, t));
  TileJpeg jpeg;
  size_t bytes = 0, frames = 0;
  for (auto _ : state) {
    for (const auto& t : tiles) bytes += jpeg.encode(t);
    ++frames;
  }
  state.counters["bytes_per_frame"] = double(bytes) / double(frames);
}

void BM_ZlibTilesDirectDecode(benchmark::State& state) {
  Frames f(percentTiles(int(state.range(0))));
  std::vector<std::vector<uint8_t>> streams;
  for (int t : f.changed) {
    const auto rgb = f.tileRgb(f.b, t);
    std::vector<uint8_t> out(compressBound(uLong(rgb.size())));
    uLongf n = uLongf(out.size());
    compress2(out.data(), &n, rgb.data(), uLong(rgb.size()), 9);
    out.resize(n);
    streams.push_back(out);
  }
  std::vector<uint8_t> tile(size_t(kTile) * kTile * 3);
  for (auto _ : state)
    for (const auto& s : streams) {
      uLongf n = uLongf(tile.size());
      uncompress(tile.data(), &n, s.data(), uLong(s.size()));
    }
}

void BM_JpegTilesDirectDecode(benchmark::State& state) {
  Frames f(percentTiles(int(state.range(0))));
  std::vector<std::vector<uint8_t>> images;
  {
    TileJpeg jpeg;
    for (int t : f.changed) {
      const size_t n = jpeg.encode(f.tileRgb(f.b, t));
      images.emplace_back(jpeg.buf, jpeg.buf + n);
    }
  }
  jpeg_error_mgr err;
  jpeg_decompress_struct d;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  std::vector<uint8_t> tile(size_t(kTile) * kTile * 3);
  for (auto _ : state)
    for (const auto& img : images) {
      jpeg_mem_src(&d, img.data(), static_cast<unsigned long>(img.size()));
      jpeg_read_header(&d, TRUE);
      d.out_color_space = JCS_RGB;
      jpeg_start_decompress(&d);
      while (d.output_scanline < d.output_height) {
        JSAMPROW row = tile.data() + size_t(d.output_scanline) * kTile * 3;
        jpeg_read_scanlines(&d, &row, 1);
      }
      jpeg_finish_decompress(&d);
    }
  jpeg_destroy_decompress(&d);
}

void BM_KscrDecode(benchmark::State& state) {
  Frames f(percentTiles(int(state.range(0))));
  Encoder e;
  const std::vector<uint8_t> header(e.out.begin(), e.out.begin() + e.io.outputLength);
  auto packet = [&](const std::vector<uint8_t>& frame) {
    const size_t n = e.encode(frame);
    return std::vector<uint8_t>(e.out.begin(), e.out.begin() + long(n));
  };
  const auto first = packet(f.a), ab = packet(f.b), ba = packet(f.a);
  KscrDecoderParams d;
  d.mColorFormat = 3;
  kscrCreateDecoder(&d);
  size_t consumed = 0;
  kscrParseSessionHeader(&d, header.data(), header.size(), &consumed);
  std::vector<uint8_t> picture(size_t(d.mFrameStrideBytes) * kH);
  kscrDecodeData(&d, first.data(), first.size(), picture.data());
  bool toB = true;
  for (auto _ : state) {
    const auto& p = toB ? ab : ba;
    if (kscrDecodeData(&d, p.data(), p.size(), picture.data()) != 0) state.SkipWithError("decode failed");
    toB = !toB;
  }
  kscrDestroyDecoder(&d);
}

}  // namespace

BENCHMARK(BM_KscrEncode)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibTilesDirect)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegTilesDirect)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibTilesDirectDecode)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegTilesDirectDecode)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KscrDecode)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
// One level-9 or level-6 stream reused tile after tile (deflateReset), as the encoder keeps its
// own: a stream set up per tile would add its allocation to every tile.
struct TileDeflater {
  z_stream zs{};
  std::vector<uint8_t> out = std::vector<uint8_t>(compressBound(uLong(kTile * kTile * 3)));
  explicit TileDeflater(int level) { deflateInit(&zs, level); }
  ~TileDeflater() { deflateEnd(&zs); }
  // Deflates with room for `limit` bytes of output (deflate stops at the first block end past
  // it, as the encoder's cut does); the bytes produced.
  size_t run(const std::vector<uint8_t>& in, size_t limit = SIZE_MAX) {
    deflateReset(&zs);
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(std::min(limit, out.size()));
    deflate(&zs, Z_FINISH);
    return size_t(zs.next_out - out.data());
  }
};

// Every tile changed, interleaved: the encoder flat (depth 0; also lossless, zlib only) and as
// a quad tree (depth 3) beside zlib on the same frame. The reference is zlib level 6 on the
// whole frame's R, G, B bytes in row order; beside it level 6 on the bytes the encoder codes (the
// components masked to 6 bits), in row order and in its tile layout, and levels 1 and 9. Then
// the work the flat encoder's rules cannot skip: level 9 on the tiles it sends as zlib, and on
// the tiles it sends as JPEG level 9 up to the cut at the JPEG's weighted cost (where zlib is
// known to lose) plus the JPEG image itself. Then each one's bytes.
void InterleavedTables() {
  Frames f(kTilesX * kTilesY);
  std::vector<uint8_t> rgb, masked;
  for (size_t i = 0; i < f.b.size(); i += 4) {
    rgb.insert(rgb.end(), {f.b[i + 2], f.b[i + 1], f.b[i]});
    masked.insert(masked.end(), {uint8_t(f.b[i + 2] & 0xFC), uint8_t(f.b[i + 1] & 0xFC), uint8_t(f.b[i] & 0xFC)});
  }
  std::vector<std::vector<uint8_t>> tiles;
  for (int t : f.changed) tiles.push_back(f.tileRgb(f.b, t));
  std::vector<uint8_t> out(compressBound(uLong(rgb.size())));
  auto whole = [&](const std::vector<uint8_t>& in, int level) {
    return [&, level] {
      uLongf n = uLongf(out.size());
      compress2(out.data(), &n, in.data(), uLong(in.size()), level);
      benchmark::DoNotOptimize(n);
    };
  };
  Encoder flat(0), lossless(0, 2), tree(3);
  bool flatToB = true, losslessToB = true, treeToB = true;
  // The flat encoder's choice per tile: zlib tiles, and JPEG tiles with the cost zlib must beat.
  std::vector<std::vector<uint8_t>> zlibTiles, jpegTiles;
  std::vector<size_t> jpegCuts;
  flat.encode(f.a);
  flat.encode(f.b);
  for (size_t i = 0; i < f.changed.size(); ++i) {
    const size_t t = size_t(f.changed[i]);
    if (flat.io.tileMethods[t] == 1) zlibTiles.push_back(tiles[i]);
    if (flat.io.tileMethods[t] == 2) {
      jpegTiles.push_back(tiles[i]);
      jpegCuts.push_back(size_t(double(flat.io.tileBytes[t] - 5) * 2.6));
    }
  }
  TileDeflater level9(9), level6(6);
  TileJpeg jpeg;
  auto deflateAll = [](TileDeflater& d, const std::vector<std::vector<uint8_t>>& in) {
    size_t n = 0;
    for (const auto& t : in) n += d.run(t);
    return n;
  };
  auto floorDepth0 = [&] {
    size_t n = deflateAll(level9, zlibTiles);
    for (size_t i = 0; i < jpegTiles.size(); ++i) n += level9.run(jpegTiles[i], jpegCuts[i]) + jpeg.encode(jpegTiles[i]);
    return n;
  };
  RunInterleaved("1920x1080, every tile changed, one frame",
                 {{"zlib6_frame", whole(rgb, 6)},
                  {"zlib6_frame_masked", whole(masked, 6)},
                  {"zlib6_tiles_masked", [&] { benchmark::DoNotOptimize(deflateAll(level6, tiles)); }},
                  {"zlib1_frame", whole(rgb, 1)},
                  {"zlib9_frame", whole(rgb, 9)},
                  {"zlib9_tiles", [&] { benchmark::DoNotOptimize(deflateAll(level9, tiles)); }},
                  {"zlib9_its_zlib_tiles", [&] { benchmark::DoNotOptimize(deflateAll(level9, zlibTiles)); }},
                  {"floor_depth0", [&] { benchmark::DoNotOptimize(floorDepth0()); }},
                  {"encoder_depth0", [&] { benchmark::DoNotOptimize(flat.encode(flatToB ? f.b : f.a)); flatToB = !flatToB; }},
                  {"encoder_lossless0", [&] {
                     benchmark::DoNotOptimize(lossless.encode(losslessToB ? f.b : f.a));
                     losslessToB = !losslessToB;
                   }},
                  {"encoder_depth3", [&] { benchmark::DoNotOptimize(tree.encode(treeToB ? f.b : f.a)); treeToB = !treeToB; }},},
                 9, 2, bench_clock::thread_cpu);

  auto zlibBytes = [&](const std::vector<uint8_t>& in, int level) {
    uLongf n = uLongf(out.size());
    compress2(out.data(), &n, in.data(), uLong(in.size()), level);
    return double(n);
  };
  // An encoder's packet for frame B after frame A, as in the timed runs.
  auto packetBytes = [&](Encoder& e) {
    e.encode(f.a);
    return double(e.encode(f.b));
  };
  const double frame = double(rgb.size());
  std::printf("\nBytes of the same frame (frame bytes %.0f; size ratio frame:packet; floor_depth0: "
              "zlib tiles' streams, JPEG tiles' cut zlib and JPEG images)\n",
              frame);
  for (const auto& [name, bytes] : std::vector<std::pair<const char*, double>>{
           {"zlib6_frame", zlibBytes(rgb, 6)},
           {"zlib6_frame_masked", zlibBytes(masked, 6)},
           {"zlib6_tiles_masked", double(deflateAll(level6, tiles))},
           {"zlib1_frame", zlibBytes(rgb, 1)},
           {"zlib9_frame", zlibBytes(rgb, 9)},
           {"zlib9_tiles", double(deflateAll(level9, tiles))},
           {"zlib9_its_zlib_tiles", double(deflateAll(level9, zlibTiles))},
           {"floor_depth0", double(floorDepth0())},
           {"encoder_depth0", packetBytes(flat)},
           {"encoder_lossless0", packetBytes(lossless)},
           {"encoder_depth3", packetBytes(tree)}})
    std::printf("%-22s %10.0f %8.2f:1\n", name, bytes, frame / bytes);
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, InterleavedTables);
}
