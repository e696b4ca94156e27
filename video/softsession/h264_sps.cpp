/*
 * Extracts profile, level and picture size from an H.264 sequence parameter set. findH264Sps walks
 * a stream to the first NAL unit of type 7 and hands it to readH264Sps, which strips the escape
 * bytes and reads the fields strictly in order. Unwanted fields must be read too, because their
 * lengths vary and the next field starts where they end. The caller's struct is written only after
 * the checks have passed.
 */
#include "h264_sps.h"

#include <vector>

#include "pjmedia/h264_packetizer.h"
#include "video/codec_helpers.h"

namespace {

// Codes 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2.
int32_t readSignedExpGolomb(BitReader& r) {
  const uint32_t k = r.readUnsignedExpGolomb();
  return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
}

// Only the read position matters, so the values are dropped. Once next is 0 no more deltas follow:
// a first delta of -8 gives (8 - 8 + 256) % 256 = 0 and ends the list after one code.
bool skipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    if (next != 0) {
      const int32_t delta = readSignedExpGolomb(r);
      if (delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return !r.failed();
}

}  // namespace

bool readH264Sps(const uint8_t* nal, size_t length, H264SpsInfo* info) {
  if (!nal || !info || length < 4 || (nal[0] & 0x1F) != 7) return false;
  // Emulation prevention bytes go before the bits are read.
  std::vector<uint8_t> rbsp;
  rbsp.reserve(length);
  int zeros = 0;
  for (size_t i = 1; i < length; ++i) {
    // 00 00 03 01 becomes 00 00 01, and the zero count restarts after the dropped byte.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(nal[i]);
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  BitReader r(rbsp.data(), rbsp.size());
  H264SpsInfo out;
  out.profile = r.readBits(8);
  r.readBits(8);
  out.level = r.readBits(8);
  if (r.readUnsignedExpGolomb() > 31) return false;
  unsigned chroma = 1;
  // Other profiles do not carry these fields and keep chroma at 1, which is 4:2:0.
  switch (out.profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      chroma = r.readUnsignedExpGolomb();
      if (chroma > 3) return false;
      if (chroma == 3) r.readBits(1);
      if (r.readUnsignedExpGolomb() > 6 || r.readUnsignedExpGolomb() > 6) return false;
      r.readBits(1);
      if (r.readBits(1)) {
        const int lists = chroma != 3 ? 8 : 12;
        for (int i = 0; i < lists; ++i)
          if (r.readBits(1) && !skipScalingList(r, i < 6 ? 16 : 64)) return false;
      }
      break;
    }
    default: break;
  }
  if (r.readUnsignedExpGolomb() > 12) return false;
  const uint32_t pocType = r.readUnsignedExpGolomb();
  if (pocType == 0) {
    if (r.readUnsignedExpGolomb() > 12) return false;
  } else if (pocType == 1) {
    r.readBits(1);
    readSignedExpGolomb(r);
    readSignedExpGolomb(r);
    const uint32_t cycle = r.readUnsignedExpGolomb();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !r.failed(); ++i) readSignedExpGolomb(r);
  } else if (pocType != 2) {
    return false;
  }
  if (r.readUnsignedExpGolomb() > 16) return false;
  r.readBits(1);
  const uint32_t widthMbs = r.readUnsignedExpGolomb() + 1;
  const uint32_t heightUnits = r.readUnsignedExpGolomb() + 1;
  const uint32_t frameMbsOnly = r.readBits(1);
  if (!frameMbsOnly) r.readBits(1);
  r.readBits(1);
  uint32_t crop[4] = {};
  if (r.readBits(1))
    for (auto& c : crop) c = r.readUnsignedExpGolomb();
  if (r.failed()) return false;
  // Larger than 8192 x 8192 is no picture this system can show.
  if (widthMbs > 512 || heightUnits > 512) return false;
  out.codedWidth = widthMbs * 16;
  // Without frameMbsOnly a height unit covers two macroblock rows. For 1080 lines, 68 units give
  // 1088, and a bottom crop of 4 in units of 2 removes the other 8.
  out.codedHeight = (2 - frameMbsOnly) * heightUnits * 16;
  const uint32_t unitX = chroma == 0 || chroma == 3 ? 1 : 2;
  const uint32_t unitY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
  // Summed in 64 bits so that huge crop values cannot wrap round and pass the check below.
  const uint64_t cropX = uint64_t(crop[0]) + crop[1], cropY = uint64_t(crop[2]) + crop[3];
  if (cropX * unitX >= out.codedWidth || cropY * unitY >= out.codedHeight) return false;
  out.width = out.codedWidth - unsigned(cropX * unitX);
  out.height = out.codedHeight - unsigned(cropY * unitY);
  *info = out;
  return true;
}

bool findH264Sps(const uint8_t* bits, size_t length, H264SpsInfo* info) {
  size_t pos = 0, start = 0, end = 0;
  while (pjmedia_h264_find_nal_unit(bits, length, pos, &start, &end)) {
    if ((bits[start] & 0x1F) == 7) return readH264Sps(bits + start, end - start, info);
    pos = end;
  }
  return false;
}
