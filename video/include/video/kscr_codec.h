// Screen codec core: one RGB frame becomes one self-contained data packet of the regions that
// changed since the previous frame (raw, zlib or baseline JPEG blocks in a per-tile quad tree),
// announced by a session header; the decoder rebuilds the frame and converts it for its caller.
// All operations answer 0 or a negative code (kscr* constants below).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct KscrEncoderState;
struct KscrDecoderState;

constexpr int kKscrErrCodec = -1;        // zlib or JPEG failure; header section length mismatch
constexpr int kKscrErrNoMemory = -2;
constexpr int kKscrErrParams = -3;
constexpr int kKscrErrNullHandle = -4;
constexpr int kKscrErrUnsupported = -5;  // version, block method or output format
constexpr int kKscrErrNoSession = -6;    // bad session header; data before a session header
constexpr int kKscrErrPacketType = -7;
constexpr int kKscrErrShortPacket = -8;
constexpr int kKscrErrRange = -9;        // session header field out of range
constexpr int kKscrErrBitmap = -10;      // bit counts that do not fit the bitmaps or the tree
constexpr int kKscrErrBlock = -11;       // a block header or block data past the packet
constexpr int kKscrErrImageSize = -12;   // a JPEG block whose size differs from its node's

constexpr int kKscrMaxWidth = 1920;
constexpr int kKscrMaxHeight = 1080;

// Filled by the caller before kscrCreateEncoder.
struct KscrEncoderParams {
  KscrEncoderState* state = nullptr;
  int32_t mFrameWidth = 0;
  int32_t mFrameHeight = 0;
  int32_t mFrameStrideBytes = 0;
  int32_t mTileWidth = 0;
  int32_t mTileHeight = 0;
  int32_t mMaxDepth = 0;
  int32_t mColorFormat = 0;       // 1 RGB, 2 RGBx, 3 BGRx
  int32_t mBitsPerColorComp = 0;  // 3..8
  int32_t mEncodingSchemes = 0;   // 1 raw, 2 zlib, 4 JPEG
  int32_t mJpegQuality = 0;
};

// The encoder's input and output; the caller owns the buffers.
struct KscrEncoderIo {
  const uint8_t* input = nullptr;
  int32_t inputSize = 0;
  uint8_t* output = nullptr;  // at least kscrMaxDataPacketBytes
  int32_t outputLength = 0;
  int64_t headerBytes = 0;
  int64_t payloadBytes = 0;
  int32_t tileCount = 0;
  std::vector<uint8_t> tileMethods;  // 0 raw, 1 zlib, 2 JPEG, 3 unchanged
  std::vector<int32_t> tileBytes;
};

struct KscrDecoderParams {
  KscrDecoderState* state = nullptr;
  int32_t mFrameStrideBytes = 0;
  int32_t mColorFormat = 0;  // output format 1..4
  int32_t mFrameWidth = 0;
  int32_t mFrameHeight = 0;
  int32_t mTileWidth = 0;
  int32_t mTileHeight = 0;
};

// Appends bits most significant first, keeping a partial byte between calls.
struct KscrBitWriter {
  uint8_t* out = nullptr;
  size_t pos = 0;
  uint8_t partial = 0;
  int partialBits = 0;
};
void kscrWriteBits(KscrBitWriter* w, uint64_t value, int count);
void kscrFlushBits(KscrBitWriter* w);

int kscrValidateEncoderConfig(const KscrEncoderParams* params);
// The largest data packet these parameters can produce; 0 for invalid parameters.
size_t kscrMaxDataPacketBytes(const KscrEncoderParams* params);
int kscrCreateEncoder(KscrEncoderParams* params, KscrEncoderIo* io);
int kscrEncodeFrame(KscrEncoderParams* params, KscrEncoderIo* io);
int kscrDestroyEncoder(KscrEncoderParams* params);

int kscrCreateDecoder(KscrDecoderParams* params);
int kscrParseSessionHeader(KscrDecoderParams* params, const uint8_t* packet, size_t length, size_t* consumed);
int kscrDecodeData(KscrDecoderParams* params, const uint8_t* packet, size_t length, uint8_t* output);
int kscrDestroyDecoder(KscrDecoderParams* params);

// Raw block size for a tile of `pixels` pixels at `bits` per component.
size_t kscrPackedSize(int pixels, int bits);
// Packs `pixels` RGB pixels into the raw format; answers the packed size.
size_t kscrPackPixels(const uint8_t* rgb, int pixels, int bits, uint8_t* out);
// Unpacks `pixels` pixels (values back at the top of their bytes); bits 1 and 2 leave `rgb` as is.
void kscrUnpackPixels(const uint8_t* packed, int pixels, int bits, uint8_t* rgb);
