/*
 * Turns a series of RGB frames into a session header and data packets that carry only the changed
 * parts of the picture, and turns such packets back into pixels. The encoder masks a frame to the
 * configured bit depth, walks the tiles as quad trees, compares the leaves with the previous frame
 * and codes a changed node raw, with zlib or as JPEG. Bitmaps ahead of the blocks tell which nodes
 * are split and which changed, and the decoder walks the same trees in the same order to use them
 * up. Both sides start from a zeroed picture and carry it from packet to packet, so a header must
 * be parsed before any data and packets must be decoded in the order they were made.
 */
#include "video/kscr_codec.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <immintrin.h>
#include <jpeglib.h>
#include <zlib.h>

namespace {

constexpr int kBlockHeaderBytes = 5;  // method byte and a 4-byte length
// Method numbers go into the block header. kTileUnchanged is never sent as a block: it is only
// reported in tileMethods, and decodeBlock rejects it like an unknown method.
constexpr uint8_t kMethodRaw = 0, kMethodZlib = 1, kMethodJpeg = 2, kTileUnchanged = 3;
// Schemes are flags that combine, so 7 allows all three; they are a separate numbering from the
// methods above.
constexpr int kSchemeRaw = 1, kSchemeZlib = 2, kSchemeJpeg = 4;

int bytesPerPixel(int format) { return format == 1 ? 3 : format == 4 ? 1 : format >= 2 && format <= 3 ? 4 : 0; }

void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v); }
uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
// Reads n big-endian bytes; n may be at most 4, or the first bytes are shifted out of the 32-bit
// result.
uint32_t getBe(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// The column (even bits) or row (odd bits) of square `i` in Z order.
int squareColumn(int i) { return (i & 1) | ((i >> 1) & 2) | ((i >> 2) & 4); }
// Square 6 is binary 110: bit 2 gives column 2 and bit 1 gives row 1. The encoder and the decoder
// both place nodes through these two functions, so a change here alters where blocks land on both
// sides.
int squareRow(int i) { return ((i >> 1) & 1) | ((i >> 2) & 2) | ((i >> 3) & 4); }

// Raw group layouts: components per group and its words (bytes each) in order.
struct RawLayout {
  // Components times bits is a whole number of bytes in these layouts, and the word sizes add up
  // to it: 48 components of 5 bits are 30 bytes, stored as seven words of 4 and one of 2.
  int groupComps;
  int words;
  uint8_t wordBytes[11];
};
const RawLayout* rawLayout(int bits) {
  static const RawLayout k3{48, 9, {2, 2, 2, 2, 2, 2, 2, 2, 2}};
  static const RawLayout k4{8, 1, {4}};
  static const RawLayout k5{48, 8, {4, 4, 4, 4, 4, 4, 4, 2}};
  static const RawLayout k6{48, 9, {4, 4, 4, 4, 4, 4, 4, 4, 4}};
  static const RawLayout k7{48, 11, {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2}};
  switch (bits) {
    case 3: return &k3;
    case 4: return &k4;
    case 5: return &k5;
    case 6: return &k6;
    case 7: return &k7;
    default: return nullptr;
  }
}
// Valid for 3 to 7 bits only, because rawLayout returns null for other depths and the result is
// dereferenced here.
int groupBytes(int bits) { return rawLayout(bits)->groupComps * bits / 8; }

// Errors inside libjpeg return here instead of ending the process.
struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to this manager, and jpegErrorExit
  // casts it to the enclosing struct to find the jump buffer.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
// The jump lands in whichever function last called setjmp on this buffer, and that function must
// still be running. That is why each function that drives libjpeg sets its own jump before its
// first call that can fail.
void jpegErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void jpegSilent(j_common_ptr) {}
void initJpegError(JpegError* e) {
  jpeg_std_error(&e->mgr);
  e->mgr.error_exit = jpegErrorExit;
  e->mgr.output_message = jpegSilent;
}

// Factor by which a JPEG's size is multiplied when it is weighed against lossless blocks. At a
// node width of 128, a 6000-byte JPEG counts as 15600, so a 12000-byte zlib block is preferred to
// it.
double jpegWeight(int nodeWidth) {
  if (nodeWidth >= 128) return 2.6;
  if (nodeWidth >= 64) return 2.4;
  return 1.7;
}

}  // namespace

// Appends the low `count` bits of `value`, highest first, so 5 with a count of 3 adds 1, 0, 1. A
// byte reaches the output only when it is full; the rest waits in `partial` until kscrFlushBits.
void kscrWriteBits(KscrBitWriter* w, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    w->partial = uint8_t(w->partial << 1 | ((value >> i) & 1));
    if (++w->partialBits == 8) {
      w->out[w->pos++] = w->partial;
      w->partial = 0;
      w->partialBits = 0;
    }
  }
}

// Pads the last byte with zero bits on the right. The padding is not counted anywhere, so a caller
// that needs the true number of bits must take it before flushing.
void kscrFlushBits(KscrBitWriter* w) {
  if (w->partialBits == 0) return;
  w->out[w->pos++] = uint8_t(w->partial << (8 - w->partialBits));
  w->partial = 0;
  w->partialBits = 0;
}

// Rounds up to whole groups: 256 pixels at 5 bits are 768 components, which make 16 groups of 30
// bytes, 480 in all. Depths below 3 have no layout and give 0.
size_t kscrPackedSize(int pixels, int bits) {
  const size_t comps = size_t(pixels) * 3;
  if (bits >= 8) return comps;
  if (bits < 3) return 0;
  const RawLayout* l = rawLayout(bits);
  return (comps + size_t(l->groupComps) - 1) / size_t(l->groupComps) * size_t(groupBytes(bits));
}

// Keeps the top `bits` bits of a component. At 5 bits 203 is stored as 25 and comes back as 200.
// Below 8 bits the depth must be at least 3, since the layout is used without a null check.
size_t kscrPackPixels(const uint8_t* rgb, int pixels, int bits, uint8_t* out) {
  const size_t comps = size_t(pixels) * 3;
  if (bits >= 8) {
    std::memcpy(out, rgb, comps);
    return comps;
  }
  const RawLayout* l = rawLayout(bits);
  const int gBytes = groupBytes(bits);
  size_t pos = 0;
  for (size_t c = 0; c < comps; c += size_t(l->groupComps)) {
    KscrBitWriter w{out + pos};
    for (int k = 0; k < l->groupComps; ++k) {
      // Components past the end of the image are written as zero, so the last group is as long as
      // the others.
      const uint8_t v = c + size_t(k) < comps ? rgb[c + size_t(k)] : 0;
      kscrWriteBits(&w, v >> (8 - bits), bits);
    }
    // The bit string is big-endian; each word of it is stored little-endian.
    uint8_t* word = out + pos;
    // With 4-bit components the nibbles 1 to 8 form the bytes 12 34 56 78 (hex), and reversing the
    // 4-byte word stores them as 78 56 34 12. No flush is needed first, because a group ends on a
    // byte boundary.
    for (int i = 0; i < l->words; ++i) {
      std::reverse(word, word + l->wordBytes[i]);
      word += l->wordBytes[i];
    }
    pos += size_t(gBytes);
  }
  return pos;
}

// Inverse of kscrPackPixels. `packed` must hold kscrPackedSize bytes, since whole groups are read
// even when the last one is partly filler.
void kscrUnpackPixels(const uint8_t* packed, int pixels, int bits, uint8_t* rgb) {
  const size_t comps = size_t(pixels) * 3;
  if (bits >= 8) {
    std::memcpy(rgb, packed, comps);
    return;
  }
  if (bits < 3) return;
  const RawLayout* l = rawLayout(bits);
  const int gBytes = groupBytes(bits);
  uint8_t group[48];
  for (size_t c = 0; c < comps; c += size_t(l->groupComps), packed += gBytes) {
    // The word reversal works in place, so it is done on a copy and the caller's packet stays
    // untouched. The largest group, at 7 bits, is 42 bytes.
    std::memcpy(group, packed, size_t(gBytes));
    uint8_t* word = group;
    for (int i = 0; i < l->words; ++i) {
      std::reverse(word, word + l->wordBytes[i]);
      word += l->wordBytes[i];
    }
    size_t bit = 0;
    // Stops at the last real component, so the filler of the final group is not written past the
    // end of `rgb`.
    for (int k = 0; k < l->groupComps && c + size_t(k) < comps; ++k) {
      unsigned v = 0;
      for (int b = 0; b < bits; ++b, ++bit) v = v << 1 | ((group[bit >> 3] >> (7 - (bit & 7))) & 1u);
      rgb[c + size_t(k)] = uint8_t(v << (8 - bits));
    }
  }
}

// ---------------------------------------------------------------- encoder

struct KscrEncoderState {
  // Copy of the configuration taken at creation; the tree walk reads this one and not the caller's
  // struct.
  KscrEncoderParams p;
  int tilesX = 0, tilesY = 0, paddedWidth = 0, paddedHeight = 0;
  int version = 1;
  size_t tileRaw = 0;    // tile width x tile height x 3
  size_t packedTile = 0; // a raw block's data
  // `current` and `reference` are whole padded frames. `node` holds the tightly packed pixels of
  // the node being coded and is shared by all tree levels, so a child overwrites what its parent
  // loaded. `staging` collects the blocks of one tile, and `payload` those of the finished tiles.
  std::vector<uint8_t> current, reference, payload, node, staging, rawPack, zlibBuf;
  std::vector<uint8_t> changedBits, splitBits;
  z_stream zs{};
  bool zlibReady = false;
  jpeg_compress_struct jpeg{};
  JpegError jpegErr{};
  bool jpegReady = false;
  unsigned char* jpegBuf = nullptr;  // malloc'd: the JPEG destination may replace it
  unsigned long jpegBufSize = 0;
  std::vector<JSAMPROW> rows;
  // Per quad-tree level: the least JPEG cost a node of that level can have (its headers and
  // tables, which do not depend on the pixels, weighted).
  int64_t jpegFloorCost[4] = {};
  // End of the valid bytes in `staging`. Moving it back is how the blocks of rejected children are
  // dropped.
  size_t stagingPos = 0;

  // The ready flags are set only after the library's init call succeeded, so a half-built state
  // can be deleted at any step of creation.
  ~KscrEncoderState() {
    if (zlibReady) deflateEnd(&zs);
    if (jpegReady) jpeg_destroy_compress(&jpeg);
    std::free(jpegBuf);
  }
};

namespace {

// One node's outcome: its bit strings, sizes, and whether it changed.
struct NodeResult {
  bool changed = false;
  // Right-aligned, with the first node in tree order in the highest bit. A tile of depth 3 has at
  // most 64 leaves, which just fills this field.
  uint64_t changedBits = 0;
  int changedCount = 0;
  // One bit for a node above the leaf level, parent before children. Depth 3 gives at most 1 + 4 +
  // 16 = 21 bits.
  uint32_t splitBits = 0;
  int splitCount = 0;
  int64_t headerBytes = 0;
  // The weighted size used for decisions; for a JPEG it is larger than `dataBytes`, which holds
  // the bytes really sent.
  int64_t cost = 0;
  int64_t dataBytes = 0;
  uint8_t method = kTileUnchanged;  // of the node's own best candidate
};

// The data pointer refers to one of the state's work buffers, not to a copy, so the block must be
// appended to staging before another node is coded.
struct Candidate {
  uint8_t method = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
  // The highest value, so the first candidate with a size wins whatever it costs.
  int64_t cost = INT64_MAX;
};

// Adds a block at stagingPos. Blocks already there survive a resize, but `data` must not point
// into staging itself, because growing may move the storage.
void appendStaging(KscrEncoderState* s, uint8_t method, const uint8_t* data, size_t size) {
  const size_t need = s->stagingPos + kBlockHeaderBytes + size;
  if (need > s->staging.size()) s->staging.resize(std::max(need, s->staging.size() * 2));
  uint8_t* p = s->staging.data() + s->stagingPos;
  p[0] = method;
  put32(p + 1, uint32_t(size));
  std::memcpy(p + kBlockHeaderBytes, data, size);
  s->stagingPos = need;
}

// Copies the node's rows into the node buffer; true when they differ from the reference.
bool loadNode(KscrEncoderState* s, int x, int y, int cols, int rows, bool compare) {
  const size_t stride = size_t(s->paddedWidth) * 3, rowBytes = size_t(cols) * 3;
  bool changed = false;
  for (int r = 0; r < rows; ++r) {
    const size_t at = (size_t(y) + size_t(r)) * stride + size_t(x) * 3;
    // One differing row settles the answer, so later rows are copied without being compared.
    if (compare && !changed) changed = std::memcmp(s->current.data() + at, s->reference.data() + at, rowBytes) != 0;
    std::memcpy(s->node.data() + size_t(r) * rowBytes, s->current.data() + at, rowBytes);
  }
  return changed;
}

// Codes the node buffer as a complete JPEG image into jpegBuf. The result stays there until the
// next call, and an error leaves the compressor reusable and jpegBuf as it was.
int jpegCandidate(KscrEncoderState* s, int cols, int rows, size_t* size) {
  unsigned char* buf = s->jpegBuf;
  unsigned long bufSize = s->jpegBufSize;
  jpeg_compress_struct* c = &s->jpeg;
  if (setjmp(s->jpegErr.jump)) {
    jpeg_abort_compress(c);
    if (buf != s->jpegBuf) std::free(buf);
    return kKscrErrCodec;
  }
  jpeg_mem_dest(c, &buf, &bufSize);
  c->image_width = JDIMENSION(cols);
  c->image_height = JDIMENSION(rows);
  // TRUE makes libjpeg write all its tables again, so a block is an image that the decoder can
  // read without any earlier block.
  jpeg_start_compress(c, TRUE);
  for (int r = 0; r < rows; ++r) s->rows[size_t(r)] = s->node.data() + size_t(r) * size_t(cols) * 3;
  while (c->next_scanline < c->image_height)
    jpeg_write_scanlines(c, s->rows.data() + c->next_scanline, c->image_height - c->next_scanline);
  jpeg_finish_compress(c);
  // When the buffer is too small, libjpeg goes on in a new one that it allocates and leaves the
  // caller's alone. The old one is then freed here and the new one kept for later nodes.
  if (buf != s->jpegBuf) {
    std::free(s->jpegBuf);
    s->jpegBuf = buf;
  }
  // The destination reports the bytes written in the size, not the buffer's capacity.
  *size = bufSize;
  // The bytes written never exceed the buffer's real capacity, so the larger of the two values is
  // a size the buffer is known to have.
  s->jpegBufSize = std::max<unsigned long>(s->jpegBufSize, bufSize);
  return 0;
}

// Lets the node's deflate stream grow to `limit` bytes in all; true once it has ended.
int deflateUpTo(KscrEncoderState* s, size_t limit, bool* ended) {
  // The output pointer carries the progress from one call to the next, so a second call with a
  // higher limit resumes the stream. The node buffer must not change in between, as zlib may not
  // have read all of it.
  const size_t produced = size_t(s->zs.next_out - s->zlibBuf.data());
  *ended = false;
  if (limit <= produced) return 0;
  s->zs.avail_out = uInt(limit - produced);
  const int rc = deflate(&s->zs, Z_FINISH);
  // Z_OK and Z_BUF_ERROR only mean that the output space ran out before the end, which is an
  // ordinary result here: the node did not fit the limit.
  if (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) return kKscrErrCodec;
  *ended = rc == Z_STREAM_END;
  return 0;
}

// Bytes of a JPEG image before its entropy-coded data: the marker segments up to and with the
// start of scan. 0 when the image does not read as one.
size_t jpegHeaderBytes(const uint8_t* image, size_t size) {
  size_t pos = 2;  // start of image
  while (pos + 4 <= size && image[pos] == 0xFF) {
    const uint8_t marker = image[pos + 1];
    // A segment's length counts its own two bytes but not the marker, hence the extra 2. A first
    // segment of length 16 moves the position from 2 to 20.
    pos += 2 + get16(image + pos + 2);
    if (marker == 0xDA) return pos <= size ? pos : 0;
  }
  return 0;
}

// Each level's least JPEG cost: the headers and tables of an image of the node's size (the same
// for any pixels at a given size and quality) and the end-of-image marker, weighted.
int measureJpegFloors(KscrEncoderState* s) {
  for (int level = 0; level <= s->p.mMaxDepth; ++level) {
    const int cols = s->p.mTileWidth >> level, rows = s->p.mTileHeight >> level;
    std::memset(s->node.data(), 128, size_t(cols) * size_t(rows) * 3);
    size_t n = 0;
    if (int rc = jpegCandidate(s, cols, rows, &n)) return rc;
    const size_t header = jpegHeaderBytes(s->jpegBuf, n);
    // A header that could not be read gives a floor of 0, which makes bestCandidate skip the early
    // zlib attempt and still reach the same choice.
    s->jpegFloorCost[level] = int64_t(double(header ? header + 2 : 0) * jpegWeight(cols));
  }
  return 0;
}

// Picks the node's cheapest block; `best` stays empty only when nothing beat the limits.
// The choice is that of trying raw, then JPEG, then zlib cut at the best cost so far. Where both
// JPEG and zlib may run, zlib goes first up to the size that JPEG can never undercut: a node
// that deflates within it is zlib's without coding the JPEG image, and any other goes on to the
// JPEG image and then the rest of the same deflate stream.
int bestCandidate(KscrEncoderState* s, int level, int cols, int rows, Candidate* best) {
  const int schemes = s->p.mEncodingSchemes;
  const int pixels = s->p.mTileWidth * s->p.mTileHeight;
  const size_t nodeRaw = size_t(cols) * size_t(rows) * 3;
  // As a raw block is a whole tile at any level, a small node coded raw costs as much as the full
  // tile, which makes splitting into raw children expensive.
  if (schemes & kSchemeRaw) {
    // A raw block carries a whole tile; past the node's pixels is filler.
    std::memset(s->node.data() + nodeRaw, 0, s->tileRaw - nodeRaw);
    const size_t n = kscrPackPixels(s->node.data(), pixels, s->p.mBitsPerColorComp, s->rawPack.data());
    *best = {kMethodRaw, s->rawPack.data(), n, int64_t(n)};
  }
  bool zlibEnded = false;
  if (schemes & kSchemeZlib) {
    if (deflateReset(&s->zs) != Z_OK) return kKscrErrCodec;
    s->zs.next_in = s->node.data();
    s->zs.avail_in = uInt(nodeRaw);
    s->zs.next_out = s->zlibBuf.data();
    if (schemes & kSchemeJpeg) {
      // Strictly below raw's cost and JPEG's least cost, so zlib wins whatever JPEG gives.
      const int64_t sure = std::min(best->cost, s->jpegFloorCost[level]) - 1;
      if (sure > 0) {
        if (int rc = deflateUpTo(s, std::min(nodeRaw, size_t(sure)), &zlibEnded)) return rc;
      }
    }
  }
  if ((schemes & kSchemeJpeg) && !zlibEnded) {
    size_t n = 0;
    if (int rc = jpegCandidate(s, cols, rows, &n)) return rc;
    // Its size competes with the best so far; its weighted cost is what later candidates and
    // the split decision must beat.
    const int64_t cost = int64_t(double(n) * jpegWeight(cols));
    // A JPEG of 6000 bytes beats a raw block of 49152 by its plain size, but then stands at its
    // weighted cost of 15600 (at width 128), which is the limit zlib gets below.
    if (int64_t(n) < best->cost) *best = {kMethodJpeg, s->jpegBuf, n, cost};
  }
  if (schemes & kSchemeZlib) {
    size_t limit = nodeRaw;
    // Output beyond the best cost could not win, so deflate is stopped there. The limit also never
    // exceeds nodeRaw, which keeps the stream inside zlibBuf.
    if (best->data && best->cost < int64_t(limit)) limit = size_t(best->cost);
    if (!zlibEnded) {
      if (int rc = deflateUpTo(s, limit, &zlibEnded)) return rc;
    }
    const size_t n = size_t(s->zs.next_out - s->zlibBuf.data());
    // A tie keeps the earlier candidate. An unfinished stream is never used, however short,
    // because the decoder needs its end.
    if (zlibEnded && int64_t(n) < best->cost) *best = {kMethodZlib, s->zlibBuf.data(), n, int64_t(n)};
  }
  if (!best->data) {
    // zlib alone could not shrink the node: send it raw, which every decoder reads.
    std::memset(s->node.data() + nodeRaw, 0, s->tileRaw - nodeRaw);
    const size_t n = kscrPackPixels(s->node.data(), pixels, s->p.mBitsPerColorComp, s->rawPack.data());
    *best = {kMethodRaw, s->rawPack.data(), n, int64_t(n)};
  }
  return 0;
}

// Evaluates the node at `level` whose first square is `square`, children first.
int encodeNode(KscrEncoderState* s, int tileX, int tileY, int level, int square, NodeResult* out) {
  const int depth = s->p.mMaxDepth;
  const int cols = s->p.mTileWidth >> level, rows = s->p.mTileHeight >> level;
  const int x = tileX + squareColumn(square) * (s->p.mTileWidth >> depth);
  const int y = tileY + squareRow(square) * (s->p.mTileHeight >> depth);
  // Where this node's blocks begin, kept so that the children's blocks can be thrown away if the
  // whole node wins.
  const size_t start = s->stagingPos;
  NodeResult kids;
  bool changed;
  if (level < depth) {
    // Number of leaf squares in one child. At depth 3 the root's children start at squares 0, 16,
    // 32 and 48, which are top left, top right, bottom left and bottom right.
    const int span = 1 << (2 * (depth - level - 1));
    for (int k = 0; k < 4; ++k) {
      NodeResult child;
      if (int rc = encodeNode(s, tileX, tileY, level + 1, square + k * span, &child)) return rc;
      kids.changed |= child.changed;
      // The earlier children move up to make room, which leaves the first child in the highest
      // bits, where the decoder reads first.
      kids.changedBits = kids.changedBits << child.changedCount | child.changedBits;
      kids.changedCount += child.changedCount;
      kids.splitBits = kids.splitBits << child.splitCount | child.splitBits;
      kids.splitCount += child.splitCount;
      kids.headerBytes += child.headerBytes;
      kids.cost += child.cost;
      kids.dataBytes += child.dataBytes;
    }
    changed = kids.changed;
    // The children have overwritten the node buffer, so this node's own pixels must be loaded
    // again. Whether they changed is already known from the children, so nothing is compared.
    loadNode(s, x, y, cols, rows, false);
  } else {
    changed = loadNode(s, x, y, cols, rows, true);
  }
  NodeResult own;
  own.changed = changed;
  own.changedCount = 1;
  own.changedBits = changed;
  Candidate best;
  if (changed) {
    if (int rc = bestCandidate(s, level, cols, rows, &best)) return rc;
    own.headerBytes = kBlockHeaderBytes;
    own.cost = best.cost;
    own.dataBytes = int64_t(best.size);
    own.method = best.method;
  }
  if (level < depth) {
    // Block headers count too: four changed children of 5 + 700 bytes cost 2820 and beat a whole
    // node of 5 + 3000. A tie goes to the whole node, so an unchanged node with no cost on either
    // side shrinks to a single changed bit of 0.
    if (kids.headerBytes + kids.cost < own.headerBytes + own.cost) {
      *out = kids;
      // Puts the node's own 1 bit above those of its children. Four children that each stand whole
      // with a 0 bit give 10000, five bits.
      out->splitBits = uint32_t(1) << kids.splitCount | kids.splitBits;
      out->splitCount = kids.splitCount + 1;
      // Only used for the per-tile report: a split tile is listed with the method its whole-tile
      // candidate would have had.
      out->method = own.method;
      return 0;
    }
    own.splitCount = 1;  // a 0 bit: the node stands whole
  }
  // Discards the children's blocks before the whole node takes their place; an unchanged node adds
  // nothing.
  s->stagingPos = start;
  if (changed) appendStaging(s, best.method, best.data, best.size);
  *out = own;
  return 0;
}

// One row of 4-byte pixels to masked R, G, B; `red` is the byte that holds red (0 or 2).
void convertRow4(const uint8_t* src, uint8_t* dst, int pixels, int red, uint8_t mask) {
  for (int x = 0; x < pixels; ++x, src += 4, dst += 3) {
    dst[0] = src[red] & mask;
    dst[1] = src[1] & mask;
    dst[2] = src[2 - red] & mask;
  }
}

// The same, four pixels a step with a byte shuffle. Each step stores 16 bytes for 12 (the spare
// 4 zero), so the loop stops while they still fall inside the row: the frame's last row may end
// the buffer, and nothing past a row's real width is written.
__attribute__((target("ssse3"))) void convertRow4Ssse3(const uint8_t* src, uint8_t* dst, int pixels, int red,
                                                         uint8_t mask) {
  const __m128i order = red == 2 ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                                 : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i m = _mm_set1_epi8(char(mask));
  int x = 0;
  for (; x + 8 <= pixels; x += 4, src += 16, dst += 12) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_and_si128(_mm_shuffle_epi8(in, order), m));
  }
  // Finishes the row one pixel at a time. A row of 10 pixels takes one step of four above and
  // leaves six for here.
  convertRow4(src, dst, pixels - x, red, mask);
}

void convertFrame(KscrEncoderState* s, const uint8_t* input) {
  // Checked at run time because the shuffle version is built with instructions the rest of the
  // program does not assume; the answer is kept for later frames.
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  const KscrEncoderParams& p = s->p;
  // Five bits give the mask F8 (hex). Masking before the comparison means that a change in the
  // dropped bits alone does not mark a node as changed.
  const uint8_t mask = uint8_t((0xFF << (8 - p.mBitsPerColorComp)) & 0xFF);
  const size_t dstStride = size_t(s->paddedWidth) * 3;
  const int red = p.mColorFormat == 3 ? 2 : 0;
  // Only the real width and height are written. The padding stays zero in both frame buffers, so
  // it never makes a node differ.
  for (int y = 0; y < p.mFrameHeight; ++y) {
    const uint8_t* src = input + size_t(y) * size_t(p.mFrameStrideBytes);
    uint8_t* dst = s->current.data() + size_t(y) * dstStride;
    if (p.mColorFormat == 1) {
      const size_t n = size_t(p.mFrameWidth) * 3;
      if (mask == 0xFF) {
        std::memcpy(dst, src, n);
      } else {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i] & mask;
      }
    } else if (ssse3) {
      convertRow4Ssse3(src, dst, p.mFrameWidth, red, mask);
    } else {
      convertRow4(src, dst, p.mFrameWidth, red, mask);
    }
  }
}

// Requires leaves that are at least 16 pixels and a multiple of 16, so the halving at each level
// is exact. A tile of 64 allows depth 2, with leaves of 16, but not depth 3, with leaves of 8.
bool axisValid(int size, int tile, int depth, int maxSize) {
  return size > 0 && size <= maxSize && tile > 0 && tile % 16 == 0 && tile <= size && (tile >> depth) % 16 == 0 &&
         (tile >> depth) >= 16;
}

}  // namespace

// The encoder functions rely on these ranges without testing again, such as 3 bits or more for the
// raw layouts and a depth of at most 3 for the width of the bit strings.
int kscrValidateEncoderConfig(const KscrEncoderParams* p) {
  if (!p) return kKscrErrNullHandle;
  const bool ok = p->mMaxDepth >= 0 && p->mMaxDepth <= 3 &&
                  axisValid(p->mFrameWidth, p->mTileWidth, p->mMaxDepth, kKscrMaxWidth) &&
                  axisValid(p->mFrameHeight, p->mTileHeight, p->mMaxDepth, kKscrMaxHeight) &&
                  p->mColorFormat >= 1 && p->mColorFormat <= 3 &&
                  int64_t(p->mFrameStrideBytes) >= int64_t(p->mFrameWidth) * bytesPerPixel(p->mColorFormat) &&
                  p->mBitsPerColorComp >= 3 && p->mBitsPerColorComp <= 8 && p->mJpegQuality >= 1 &&
                  p->mJpegQuality <= 100 && p->mEncodingSchemes >= 1 && p->mEncodingSchemes <= 7;
  return ok ? 0 : kKscrErrParams;
}

// Upper bound for one data packet, for sizing the output buffer; 0 for a configuration that does
// not validate. It allows 21 split bits a tile and a changed bit for each leaf, plus 11 bytes for
// the fixed fields.
size_t kscrMaxDataPacketBytes(const KscrEncoderParams* p) {
  if (kscrValidateEncoderConfig(p) != 0) return 0;
  const size_t tiles = size_t((p->mFrameWidth + p->mTileWidth - 1) / p->mTileWidth) *
                       size_t((p->mFrameHeight + p->mTileHeight - 1) / p->mTileHeight);
  const size_t leaves = size_t(1) << (2 * p->mMaxDepth);
  const size_t tileRaw = size_t(p->mTileWidth) * size_t(p->mTileHeight) * 3;
  // A tile never takes more than one whole-tile block (see the clamp in kscrEncodeFrame).
  return 11 + (tiles * 21 + 7) / 8 + (tiles * leaves + 7) / 8 + tiles * (kBlockHeaderBytes + tileRaw);
}

int kscrCreateEncoder(KscrEncoderParams* p, KscrEncoderIo* io) {
  if (!p || !io) return kKscrErrNullHandle;
  if (int rc = kscrValidateEncoderConfig(p)) return rc;
  if (!io->output) return kKscrErrParams;
  // Replaces an encoder that is still attached, so `state` must be null or a live encoder on
  // entry. The checks above come first, so a rejected call leaves the old one working.
  kscrDestroyEncoder(p);
  auto* s = new (std::nothrow) KscrEncoderState;
  if (!s) return kKscrErrNoMemory;
  s->p = *p;
  s->p.state = nullptr;
  // Rounds up, so a partial tile at the edge counts: a height of 1080 with tiles of 64 gives 17
  // rows and a padded height of 1088.
  s->tilesX = (p->mFrameWidth + p->mTileWidth - 1) / p->mTileWidth;
  s->tilesY = (p->mFrameHeight + p->mTileHeight - 1) / p->mTileHeight;
  s->paddedWidth = s->tilesX * p->mTileWidth;
  s->paddedHeight = s->tilesY * p->mTileHeight;
  s->version = p->mMaxDepth > 0 ? 2 : 1;
  s->tileRaw = size_t(p->mTileWidth) * size_t(p->mTileHeight) * 3;
  s->packedTile = kscrPackedSize(p->mTileWidth * p->mTileHeight, p->mBitsPerColorComp);
  const size_t tiles = size_t(s->tilesX) * size_t(s->tilesY);
  const size_t padded = size_t(s->paddedWidth) * size_t(s->paddedHeight) * 3;
  try {
    s->current.assign(padded, 0);
    s->reference.assign(padded, 0);
    s->payload.resize(tiles * (kBlockHeaderBytes + s->tileRaw));
    s->node.resize(s->tileRaw);
    s->staging.resize(2 * (kBlockHeaderBytes + s->tileRaw));
    s->rawPack.resize(s->tileRaw);
    s->zlibBuf.resize(s->tileRaw);
    // Room for the most bits a tile can give: 64 changed bits in 8 bytes and 21 split bits in 4.
    s->changedBits.resize(tiles * 8);
    s->splitBits.resize(tiles * 4);
    s->rows.resize(size_t(p->mTileHeight));
    io->tileMethods.assign(tiles, kTileUnchanged);
    io->tileBytes.assign(tiles, 0);
  } catch (const std::bad_alloc&) {
    delete s;
    return kKscrErrNoMemory;
  }
  if (p->mEncodingSchemes & kSchemeZlib) {
    if (deflateInit(&s->zs, 9) != Z_OK) {
      delete s;
      return kKscrErrCodec;
    }
    s->zlibReady = true;
  }
  if (p->mEncodingSchemes & kSchemeJpeg) {
    initJpegError(&s->jpegErr);
    // The error manager has to be attached before the compressor is created, because creation
    // itself can already fail.
    s->jpeg.err = &s->jpegErr.mgr;
    if (setjmp(s->jpegErr.jump)) {
      delete s;
      return kKscrErrCodec;
    }
    jpeg_create_compress(&s->jpeg);
    s->jpegReady = true;
    s->jpeg.image_width = JDIMENSION(p->mTileWidth);
    s->jpeg.image_height = JDIMENSION(p->mTileHeight);
    s->jpeg.input_components = 3;
    s->jpeg.in_color_space = JCS_RGB;
    jpeg_set_defaults(&s->jpeg);
    jpeg_set_quality(&s->jpeg, p->mJpegQuality, TRUE);
    s->jpegBufSize = 4096;
    s->jpegBuf = static_cast<unsigned char*>(std::malloc(s->jpegBufSize));
    if (!s->jpegBuf) {
      delete s;
      return kKscrErrNoMemory;
    }
    if (int rc = measureJpegFloors(s)) {
      delete s;
      return rc;
    }
  }
  // Attached only after the last step that can fail, so the caller's struct holds null after any
  // error past the destroy above.
  p->state = s;

  uint8_t* h = io->output;
  // Version 2 adds 5 bytes to the 19 of version 1: the depth and a length size for each of four
  // levels.
  const int length = s->version == 2 ? 24 : 19;
  h[0] = 1;
  put16(h + 1, uint32_t(s->version));
  put16(h + 3, uint32_t(length));
  put16(h + 5, uint32_t(p->mFrameWidth));
  put16(h + 7, uint32_t(p->mFrameHeight));
  put16(h + 9, uint32_t(p->mTileWidth));
  put16(h + 11, uint32_t(p->mTileHeight));
  uint8_t* rest = h + 13;
  if (s->version == 2) {
    *rest++ = uint8_t(p->mMaxDepth);
    // The size of a block's length field at each level. It must stay 4, because appendStaging
    // writes a 4-byte length whatever the level.
    for (int i = 0; i < 4; ++i) *rest++ = 4;
  }
  *rest++ = uint8_t(p->mBitsPerColorComp);
  *rest++ = uint8_t(p->mEncodingSchemes);
  put32(rest, 0);
  io->outputLength = length;
  io->headerBytes = length;
  io->payloadBytes = 0;
  io->tileCount = int32_t(tiles);
  return 0;
}

// Writes one data packet to io->output, which must have room for kscrMaxDataPacketBytes. Tile
// size, depth and bit depth are read from `p` here and from the state's copy in the tree walk, so
// they must still be as they were at creation.
int kscrEncodeFrame(KscrEncoderParams* p, KscrEncoderIo* io) {
  if (!p || !p->state || !io) return kKscrErrNullHandle;
  if (!io->input || !io->output) return kKscrErrParams;
  KscrEncoderState* s = p->state;
  convertFrame(s, io->input);
  KscrBitWriter changed{s->changedBits.data()}, split{s->splitBits.data()};
  size_t payload = 0;
  int64_t headerBytes = 0;
  int tile = 0;
  for (int ty = 0; ty < s->tilesY; ++ty) {
    for (int tx = 0; tx < s->tilesX; ++tx, ++tile) {
      s->stagingPos = 0;
      NodeResult r;
      if (int rc = encodeNode(s, tx * p->mTileWidth, ty * p->mTileHeight, 0, 0, &r)) return rc;
      // Blocks are chosen by weighted cost and a raw node carries a whole tile, so the bytes kept
      // for one tile can exceed a single raw tile.
      if (int64_t(s->stagingPos) > int64_t(kBlockHeaderBytes + s->packedTile)) {
        // Never more than the whole tile raw: this bounds the packet for the caller's buffer.
        loadNode(s, tx * p->mTileWidth, ty * p->mTileHeight, p->mTileWidth, p->mTileHeight, false);
        const size_t n = kscrPackPixels(s->node.data(), p->mTileWidth * p->mTileHeight, p->mBitsPerColorComp,
                                        s->rawPack.data());
        s->stagingPos = 0;
        appendStaging(s, kMethodRaw, s->rawPack.data(), n);
        r.changedBits = 1, r.changedCount = 1;
        r.splitBits = 0, r.splitCount = p->mMaxDepth > 0 ? 1 : 0;
        r.headerBytes = kBlockHeaderBytes, r.dataBytes = int64_t(n), r.method = kMethodRaw;
      }
      kscrWriteBits(&changed, r.changedBits, r.changedCount);
      // The decoder expects no split bitmap in version 1, where tiles are never divided.
      if (s->version == 2) kscrWriteBits(&split, r.splitBits, r.splitCount);
      std::memcpy(s->payload.data() + payload, s->staging.data(), s->stagingPos);
      payload += s->stagingPos;
      headerBytes += r.headerBytes;
      io->payloadBytes += r.dataBytes;
      io->tileMethods[size_t(tile)] = r.changed ? r.method : kTileUnchanged;
      io->tileBytes[size_t(tile)] = int32_t(s->stagingPos);
    }
  }
  // The bit counts must be taken before the flush: 2 full bytes and 3 waiting bits are 19 bits,
  // but 3 bytes afterwards.
  const size_t changedCount = changed.pos * 8 + size_t(changed.partialBits);
  const size_t splitCount = split.pos * 8 + size_t(split.partialBits);
  kscrFlushBits(&changed);
  kscrFlushBits(&split);
  uint8_t* out = io->output;
  // The first 7 bytes are the packet type, the total length and the length of the header section;
  // they are filled in below, once the sizes are known.
  size_t pos = 7;
  if (s->version == 2) {
    put16(out + pos, uint32_t(splitCount));
    std::memcpy(out + pos + 2, s->splitBits.data(), split.pos);
    pos += 2 + split.pos;
    put16(out + pos, uint32_t(changedCount));
    pos += 2;
  }
  std::memcpy(out + pos, s->changedBits.data(), changed.pos);
  pos += changed.pos;
  const size_t headerSection = pos;
  std::memcpy(out + pos, s->payload.data(), payload);
  pos += payload;
  out[0] = 2;
  put32(out + 1, uint32_t(pos));
  put16(out + 5, uint32_t(headerSection));
  io->outputLength = int32_t(pos);
  // This total and payloadBytes run on from frame to frame and start again only when an encoder is
  // created.
  io->headerBytes += int64_t(headerSection) + headerBytes;
  // This frame becomes the reference for the next one. An error return above skips the swap, so
  // the reference remains the last frame that was fully encoded.
  std::swap(s->current, s->reference);
  return 0;
}

int kscrDestroyEncoder(KscrEncoderParams* p) {
  if (!p) return kKscrErrNullHandle;
  delete p->state;
  p->state = nullptr;
  return 0;
}

// ---------------------------------------------------------------- decoder

struct KscrDecoderState {
  bool initialised = false;
  int version = 0, width = 0, height = 0, tileWidth = 0, tileHeight = 0, depth = 0;
  uint8_t lengthBytes[4] = {4, 4, 4, 4};
  int bits = 0, schemes = 0;
  int tilesX = 0, tilesY = 0, paddedWidth = 0;
  // `frame` is the picture built up over all packets so far, in padded size; `tile` receives the
  // pixels of one block before they are copied into it.
  std::vector<uint8_t> frame, tile;
  z_stream zs{};
  bool zlibReady = false;
  jpeg_decompress_struct jpeg{};
  JpegError jpegErr{};
  bool jpegReady = false;
  std::vector<JSAMPROW> rows;

  // Frees the libraries' data and the buffers and can be called repeatedly, since the flags are
  // cleared. Clearing `initialised` makes kscrDecodeData refuse data until another header has been
  // parsed.
  void release() {
    if (zlibReady) inflateEnd(&zs);
    zlibReady = false;
    if (jpegReady) jpeg_destroy_decompress(&jpeg);
    jpegReady = false;
    frame = {};
    tile = {};
    rows = {};
    initialised = false;
  }
  ~KscrDecoderState() { release(); }
};

int kscrCreateDecoder(KscrDecoderParams* p) {
  if (!p) return kKscrErrNullHandle;
  if (p->mColorFormat < 1 || p->mColorFormat > 4) return kKscrErrParams;
  kscrDestroyDecoder(p);
  p->state = new (std::nothrow) KscrDecoderState;
  return p->state ? 0 : kKscrErrNoMemory;
}

int kscrDestroyDecoder(KscrDecoderParams* p) {
  if (!p) return kKscrErrNullHandle;
  delete p->state;
  p->state = nullptr;
  return 0;
}

namespace {

bool createJpegDecoder(KscrDecoderState* s) {
  initJpegError(&s->jpegErr);
  s->jpeg.err = &s->jpegErr.mgr;
  if (setjmp(s->jpegErr.jump)) return false;
  jpeg_create_decompress(&s->jpeg);
  s->jpegReady = true;
  return true;
}

// Checks the header completely before it touches the state, then rebuilds only what the new values
// require.
int parseHeader(KscrDecoderState* s, KscrDecoderParams* p, const uint8_t* h, size_t length, size_t* consumed) {
  if (length < 5 || h[0] != 1) return kKscrErrNoSession;
  const uint32_t version = get16(h + 1);
  if (version != 1 && version != 2) return kKscrErrUnsupported;
  const uint32_t headerLength = get16(h + 3);
  const uint32_t needed = version == 2 ? 24 : 19;
  // A header may be longer than the fields known here; the surplus is skipped because headerLength
  // is what gets reported as consumed.
  if (headerLength < needed || length < headerLength) return kKscrErrNoSession;
  const int width = int(get16(h + 5)), height = int(get16(h + 7));
  const int tileWidth = int(get16(h + 9)), tileHeight = int(get16(h + 11));
  int depth = 0;
  uint8_t lengthBytes[4] = {4, 4, 4, 4};
  const uint8_t* rest = h + 13;
  if (version == 2) {
    depth = *rest++;
    for (int i = 0; i < 4; ++i) lengthBytes[i] = *rest++;
  }
  const int bits = rest[0], schemes = rest[1];
  bool ok = width >= 1 && width <= kKscrMaxWidth && height >= 1 && height <= kKscrMaxHeight && tileWidth >= 1 &&
            tileWidth <= width && tileHeight >= 1 && tileHeight <= height && depth <= 3 && bits >= 1 &&
            bits <= 8 && schemes >= 1 && schemes <= 7 && (tileWidth >> depth) >= 1 && (tileHeight >> depth) >= 1;
  for (int i = 0; i < 4; ++i) ok = ok && lengthBytes[i] >= 1 && lengthBytes[i] <= 4;
  if (!ok) return kKscrErrRange;

  // With the same geometry the picture is kept, so a repeated header does not blank it. Depth and
  // bit depth are not compared, as no buffer size depends on them.
  const bool sameGeometry = s->initialised && width == s->width && height == s->height &&
                            tileWidth == s->tileWidth && tileHeight == s->tileHeight;
  const bool sameCoders = sameGeometry && schemes == s->schemes;
  if (!sameCoders) {
    std::vector<uint8_t> keep;
    // release() empties the frame, so a picture worth keeping is moved out first and put back
    // afterwards.
    if (sameGeometry) keep.swap(s->frame);
    s->release();
    s->tilesX = (width + tileWidth - 1) / tileWidth;
    s->tilesY = (height + tileHeight - 1) / tileHeight;
    s->paddedWidth = s->tilesX * tileWidth;
    try {
      if (sameGeometry)
        s->frame.swap(keep);
      else
        s->frame.assign(size_t(s->paddedWidth) * size_t(s->tilesY) * size_t(tileHeight) * 3, 0);
      s->tile.assign(size_t(tileWidth) * size_t(tileHeight) * 3, 0);
      s->rows.resize(size_t(tileHeight));
    } catch (const std::bad_alloc&) {
      s->release();
      return kKscrErrNoMemory;
    }
    if (schemes & kSchemeZlib) {
      if (inflateInit(&s->zs) != Z_OK) return kKscrErrCodec;
      s->zlibReady = true;
    }
    if ((schemes & kSchemeJpeg) && !createJpegDecoder(s)) return kKscrErrCodec;
  }
  s->version = int(version);
  s->width = width, s->height = height, s->tileWidth = tileWidth, s->tileHeight = tileHeight;
  s->depth = depth;
  std::memcpy(s->lengthBytes, lengthBytes, 4);
  s->bits = bits, s->schemes = schemes;
  s->initialised = true;
  p->mFrameWidth = width, p->mFrameHeight = height, p->mTileWidth = tileWidth, p->mTileHeight = tileHeight;
  // The stride is only ever raised: a width of 100 at 4 bytes a pixel needs at least 400, and a
  // larger value set by the caller stays.
  p->mFrameStrideBytes = std::max(p->mFrameStrideBytes, bytesPerPixel(p->mColorFormat) * width);
  *consumed = headerLength;
  return 0;
}

}  // namespace

int kscrParseSessionHeader(KscrDecoderParams* p, const uint8_t* packet, size_t length, size_t* consumed) {
  if (!p || !p->state || !consumed) return kKscrErrNullHandle;
  *consumed = 0;
  // A null packet is treated as empty, so parseHeader returns on the length check without reading
  // it.
  if (!packet) length = 0;
  const int rc = parseHeader(p->state, p, packet, length, consumed);
  // Any failed header ends the running session, including one that was valid before.
  if (rc != 0) p->state->release();
  return rc;
}

namespace {

struct BitCursor {
  const uint8_t* data;
  size_t count;
  size_t next = 0;
  // -1 when the bitmap is used up.
  int read() {
    if (next >= count) return -1;
    const int bit = (data[next >> 3] >> (7 - (next & 7))) & 1;
    ++next;
    return bit;
  }
};

struct DataCursor {
  const uint8_t* data;
  // The length the packet declares, not the size of the buffer it came in; `pos` never passes it.
  size_t end;
  size_t pos;
};

// Decodes one image into the tile buffer, with its rows packed to the node's width.
int jpegBlock(KscrDecoderState* s, const uint8_t* data, size_t size, int cols, int rows) {
  jpeg_decompress_struct* d = &s->jpeg;
  if (setjmp(s->jpegErr.jump)) {
    jpeg_abort_decompress(d);
    return kKscrErrCodec;
  }
  jpeg_mem_src(d, data, static_cast<unsigned long>(size));
  jpeg_read_header(d, TRUE);
  d->out_color_space = JCS_RGB;
  // Must be checked before any row is read: the image states its own size, while the tile buffer
  // and row pointers are made for the tile.
  if (int(d->image_width) != cols || int(d->image_height) != rows) {
    jpeg_abort_decompress(d);
    return kKscrErrImageSize;
  }
  jpeg_start_decompress(d);
  if (d->output_components != 3 || int(d->output_width) != cols || int(d->output_height) != rows) {
    jpeg_abort_decompress(d);
    return kKscrErrImageSize;
  }
  for (int r = 0; r < rows; ++r) s->rows[size_t(r)] = s->tile.data() + size_t(r) * size_t(cols) * 3;
  while (d->output_scanline < d->output_height)
    jpeg_read_scanlines(d, s->rows.data() + d->output_scanline, d->output_height - d->output_scanline);
  jpeg_finish_decompress(d);
  return 0;
}

int decodeBlock(KscrDecoderState* s, DataCursor* c, int level, int x, int y) {
  const int cols = s->tileWidth >> level, rows = s->tileHeight >> level;
  const int lengthBytes = s->lengthBytes[level];
  // Subtracting the position from the end cannot wrap, because the position is advanced only after
  // such a check; adding a length read from the packet to the position could.
  if (c->end - c->pos < size_t(1 + lengthBytes)) return kKscrErrBlock;
  const uint8_t method = c->data[c->pos];
  const size_t size = getBe(c->data + c->pos + 1, lengthBytes);
  c->pos += size_t(1 + lengthBytes);
  if (size > c->end - c->pos) return kKscrErrBlock;
  const uint8_t* data = c->data + c->pos;
  c->pos += size;
  const size_t nodeBytes = size_t(cols) * size_t(rows) * 3;
  if (method == kMethodRaw) {
    const int pixels = s->tileWidth * s->tileHeight;
    // A raw block holds the whole tile at any level. The copy below then takes just the node's
    // pixels from its start.
    if (size < kscrPackedSize(pixels, s->bits)) return kKscrErrBlock;
    kscrUnpackPixels(data, pixels, s->bits, s->tile.data());
  } else if (method == kMethodZlib) {
    if (!(s->schemes & kSchemeZlib)) return kKscrErrUnsupported;
    if (inflateReset(&s->zs) != Z_OK) return kKscrErrCodec;
    s->zs.next_in = const_cast<uint8_t*>(data);
    s->zs.avail_in = uInt(size);
    s->zs.next_out = s->tile.data();
    s->zs.avail_out = uInt(nodeBytes);
    // Z_FINISH with the space limited to the node's size makes a stream that holds more pixels
    // fail and not overrun the buffer.
    if (inflate(&s->zs, Z_FINISH) != Z_STREAM_END) return kKscrErrCodec;
  } else if (method == kMethodJpeg) {
    if (!(s->schemes & kSchemeJpeg)) return kKscrErrUnsupported;
    if (int rc = jpegBlock(s, data, size, cols, rows)) return rc;
  } else {
    return kKscrErrUnsupported;
  }
  const size_t stride = size_t(s->paddedWidth) * 3, rowBytes = size_t(cols) * 3;
  for (int r = 0; r < rows; ++r)
    std::memcpy(s->frame.data() + (size_t(y) + size_t(r)) * stride + size_t(x) * 3,
                s->tile.data() + size_t(r) * rowBytes, rowBytes);
  return 0;
}

// Mirror of encodeNode: the split bit comes first, then either the four children or one changed
// bit and its block. Both must visit nodes in the same order, as nothing in a block says where it
// belongs.
int decodeNode(KscrDecoderState* s, BitCursor* split, BitCursor* changed, DataCursor* c, int tileX, int tileY,
               int level, int square) {
  if (s->version == 2 && level < s->depth) {
    const int bit = split->read();
    if (bit < 0) return kKscrErrBitmap;
    if (bit == 1) {
      const int span = 1 << (2 * (s->depth - level - 1));
      for (int k = 0; k < 4; ++k)
        if (int rc = decodeNode(s, split, changed, c, tileX, tileY, level + 1, square + k * span)) return rc;
      return 0;
    }
  }
  const int bit = changed->read();
  if (bit < 0) return kKscrErrBitmap;
  // An unchanged node has no block, and the frame keeps the pixels it had from earlier packets.
  if (bit == 0) return 0;
  const int x = tileX + squareColumn(square) * (s->tileWidth >> s->depth);
  const int y = tileY + squareRow(square) * (s->tileHeight >> s->depth);
  return decodeBlock(s, c, level, x, y);
}

int convertOutput(const KscrDecoderState* s, const KscrDecoderParams* p, uint8_t* output) {
  const int format = p->mColorFormat;
  if (format < 1 || format > 3) return kKscrErrUnsupported;
  const size_t srcStride = size_t(s->paddedWidth) * 3;
  // Only the real frame is copied out; the padding of the edge tiles stays inside the decoder.
  for (int y = 0; y < s->height; ++y) {
    const uint8_t* src = s->frame.data() + size_t(y) * srcStride;
    uint8_t* dst = output + size_t(y) * size_t(p->mFrameStrideBytes);
    if (format == 1) {
      std::memcpy(dst, src, size_t(s->width) * 3);
      continue;
    }
    const bool bgr = format == 3;
    for (int x = 0; x < s->width; ++x, src += 3, dst += 4) {
      dst[0] = src[bgr ? 2 : 0];
      dst[1] = src[1];
      dst[2] = src[bgr ? 0 : 2];
      dst[3] = 255;
    }
  }
  return 0;
}

}  // namespace

// Applies one data packet to the picture and writes the whole picture to `output`. If a block
// fails, those before it are already in the frame, since nothing is rolled back.
int kscrDecodeData(KscrDecoderParams* p, const uint8_t* packet, size_t length, uint8_t* output) {
  if (!p || !p->state) return kKscrErrNullHandle;
  KscrDecoderState* s = p->state;
  if (!s->initialised) return kKscrErrNoSession;
  if (!packet || length < 1 || packet[0] != 2) return kKscrErrPacketType;
  if (length < 7) return kKscrErrShortPacket;
  const size_t declared = getBe(packet + 1, 4);
  // Bytes after the declared length are ignored, but a packet cut short is refused before any
  // block is applied.
  if (declared > length || declared < 7) return kKscrErrShortPacket;
  const size_t headerSection = get16(packet + 5);
  const size_t tiles = size_t(s->tilesX) * size_t(s->tilesY);
  BitCursor split{packet, 0}, changed{packet, 0};
  size_t expected;
  if (s->version == 2) {
    if (declared < 9) return kKscrErrShortPacket;
    const size_t splitCount = get16(packet + 7), splitBytes = (splitCount + 7) / 8;
    // Covers the two count bytes that follow the split bitmap, which are read next.
    if (declared < 11 + splitBytes) return kKscrErrShortPacket;
    const size_t changedCount = get16(packet + 9 + splitBytes), changedBytes = (changedCount + 7) / 8;
    split = {packet + 9, splitCount};
    changed = {packet + 11 + splitBytes, changedCount};
    expected = 11 + splitBytes + changedBytes;
  } else {
    // Version 1 sends no counts: there is one bit per tile, so 20 tiles take 3 bytes and the
    // blocks start at offset 10.
    changed = {packet + 7, tiles};
    expected = 7 + (tiles + 7) / 8;
  }
  // This check and the next together prove that both bitmaps lie inside the packet, which
  // BitCursor does not test for itself.
  if (headerSection != expected) return kKscrErrCodec;
  if (headerSection > declared) return kKscrErrShortPacket;
  DataCursor c{packet, declared, headerSection};
  for (int ty = 0; ty < s->tilesY; ++ty)
    for (int tx = 0; tx < s->tilesX; ++tx)
      if (int rc = decodeNode(s, &split, &changed, &c, tx * s->tileWidth, ty * s->tileHeight, 0, 0)) return rc;
  // Every bit the counts announce belongs to a node of the tree.
  if (split.next != split.count || changed.next != changed.count) return kKscrErrBitmap;
  // Tested only after decoding, so a call without an output buffer still brings the picture up to
  // date for the packets that follow.
  if (!output) return kKscrErrNullHandle;
  return convertOutput(s, p, output);
}
