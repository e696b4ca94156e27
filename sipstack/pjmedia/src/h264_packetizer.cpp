/*
 * Converts between H.264 byte streams with start codes and RTP payloads. Sending walks the stream
 * from a caller-held position and yields one payload per call: a unit as it is, several small ones
 * joined, or one piece of a large one. Fragment progress lives in the object between calls, so the
 * same stream must be passed until the unit is finished. Receiving appends to an output buffer and
 * restores the start codes, with a flag remembering whether a fragmented unit is open.
 */
#include "pjmedia/h264_packetizer.h"

#include <algorithm>
#include <cstring>

#include "pj/errno.h"

namespace {
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
}

// The lower bound of 3 leaves room for the two fragment header bytes plus one byte of data; the
// upper bound keeps packets within scratch_.
pjmedia_h264_packetizer::pjmedia_h264_packetizer(unsigned mtu, pjmedia_h264_packetizer_mode mode)
    : mtu_(std::clamp(mtu, 3u, unsigned(sizeof scratch_))), mode_(mode) {}

// Finds the next non-empty unit at or after from and returns its bounds without the start code. In
// 00 00 00 01 65 88 00 00 01 41 a search from 0 gives start 4 and end 6.
bool pjmedia_h264_find_nal_unit(const uint8_t* bits, size_t length, size_t from, size_t* start, size_t* end) {
  if (!bits) return false;
  size_t i = from;
  while (i + 3 <= length && !(bits[i] == 0 && bits[i + 1] == 0 && bits[i + 2] == 1)) ++i;
  if (i + 3 > length) return false;
  const size_t s = i + 3;
  size_t e = s;
  while (e + 3 <= length && !(bits[e] == 0 && bits[e + 1] == 0 && bits[e + 2] == 1)) ++e;
  if (e + 3 > length) e = length;
  // Zero bytes before the next start code belong to it (or are trailing zeros).
  while (e > s && bits[e - 1] == 0) --e;
  // Two start codes with only zeros between them enclose no unit, so the search resumes behind the
  // first one.
  if (e == s) return pjmedia_h264_find_nal_unit(bits, length, s, start, end);
  *start = s;
  *end = e;
  return true;
}

pj_status_t pjmedia_h264_packetizer::packetize(const uint8_t* bits, size_t length, size_t* pos,
                                               const uint8_t** payload, size_t* payloadLength) {
  if (!bits || !pos || !payload || !payloadLength) return PJ_EINVAL;
  // A fragment in progress continues from the saved offsets and ignores length and *pos. The
  // position moves only with the last piece, so callers must keep calling even though it seems to
  // stand still.
  if (fragmenting_) {
    const size_t room = mtu_ - 2;
    const size_t n = std::min(room, fragmentEnd_ - fragmentOffset_);
    const bool last = fragmentOffset_ + n == fragmentEnd_;
    scratch_[0] = uint8_t((fragmentHeader_ & 0xE0) | H264_NAL_FU_A);
    scratch_[1] = uint8_t((fragmentHeader_ & 0x1F) | (last ? 0x40 : 0));
    std::memcpy(scratch_ + 2, bits + fragmentOffset_, n);
    fragmentOffset_ += n;
    if (last) {
      fragmenting_ = false;
      *pos = fragmentEnd_;
    }
    *payload = scratch_;
    *payloadLength = n + 2;
    return PJ_SUCCESS;
  }
  size_t start = 0, end = 0;
  // Running out of units is reported as PJ_EINVAL with the position at the end of the stream.
  if (!pjmedia_h264_find_nal_unit(bits, length, *pos, &start, &end)) {
    *pos = length;
    return PJ_EINVAL;
  }
  const size_t size = end - start;
  if (size > mtu_) {
    // The oversized unit is skipped as well as reported, so the next call goes on with the one
    // after it.
    if (mode_ == pjmedia_h264_packetizer_mode::single_nal) {
      *pos = end;
      return PJ_ETOOBIG;
    }
    // The unit's header byte is not sent as data; its top three bits go in the first byte and its
    // type in the second. With mtu 100, a 250-byte unit leaves 249 bytes, sent as 98, 98 and 53.
    // The first piece is never also the last, because the unit is larger than the mtu.
    scratch_[0] = uint8_t((bits[start] & 0xE0) | H264_NAL_FU_A);
    scratch_[1] = uint8_t(0x80 | (bits[start] & 0x1F));
    const size_t n = mtu_ - 2;
    std::memcpy(scratch_ + 2, bits + start + 1, n);
    fragmentHeader_ = bits[start];
    fragmentOffset_ = start + 1 + n;
    fragmentEnd_ = end;
    fragmenting_ = true;
    *payload = scratch_;
    *payloadLength = n + 2;
    return PJ_SUCCESS;
  }
  *pos = end;
  *payload = bits + start;
  *payloadLength = size;
  if (mode_ == pjmedia_h264_packetizer_mode::single_nal) return PJ_SUCCESS;

  // Small units that follow travel together in one aggregation packet.
  size_t total = 1 + 2 + size;
  size_t units = 1;
  size_t next = end, ns = 0, ne = 0;
  size_t lastEnd = end;
  // Each unit costs two length bytes on top of its data. With mtu 100 and units of 10, 20 and 80
  // bytes, total goes 13, 35, and the third would make 117, so two are joined.
  while (pjmedia_h264_find_nal_unit(bits, length, next, &ns, &ne) && total + 2 + (ne - ns) <= mtu_) {
    total += 2 + (ne - ns);
    ++units;
    lastEnd = next = ne;
  }
  // A lone unit is sent straight from the input, so that payload lives only as long as bits does.
  if (units == 1) return PJ_SUCCESS;
  uint8_t nri = 0, forbidden = 0;
  size_t w = 1;
  // Steps back over the three-byte start code so that the second pass finds the same units as the
  // counting pass.
  next = start - 3;
  for (size_t u = 0; u < units; ++u) {
    pjmedia_h264_find_nal_unit(bits, length, next, &ns, &ne);
    const size_t n = ne - ns;
    // The joined packet takes the highest importance of its units, and its forbidden bit is set if
    // it is set in one of them.
    nri = std::max<uint8_t>(nri, bits[ns] & 0x60);
    forbidden |= bits[ns] & 0x80;
    scratch_[w++] = uint8_t(n >> 8);
    scratch_[w++] = uint8_t(n);
    std::memcpy(scratch_ + w, bits + ns, n);
    w += n;
    next = ne;
  }
  scratch_[0] = uint8_t(forbidden | nri | H264_NAL_STAP_A);
  *pos = lastEnd;
  *payload = scratch_;
  *payloadLength = w;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_h264_packetizer::unpacketize(const uint8_t* payload, size_t length, uint8_t* out, size_t size,
                                                 size_t* pos) {
  // The *pos check keeps the subtraction for room from wrapping. On an error return *pos is left
  // unchanged.
  if (!payload || length == 0 || !out || !pos || *pos > size) return PJ_EINVAL;
  const uint8_t type = payload[0] & 0x1F;
  const size_t room = size - *pos;
  if (type >= 1 && type <= 23) {
    if (length + 4 > room) return PJ_ETOOSMALL;
    std::memcpy(out + *pos, kStartCode, 4);
    std::memcpy(out + *pos + 4, payload, length);
    *pos += length + 4;
    // A complete unit ends an open fragment series, so stray later pieces are not appended to it.
    inFragment_ = false;
    return PJ_SUCCESS;
  }
  if (type == H264_NAL_STAP_A) {
    // Every unit is checked against the payload before anything is written.
    size_t need = 0, off = 1;
    while (off < length) {
      if (length - off < 2) return PJ_EINVAL;
      const size_t n = size_t(payload[off]) << 8 | payload[off + 1];
      if (n == 0 || n > length - off - 2) return PJ_EINVAL;
      need += 4 + n;
      off += 2 + n;
    }
    // Reached with a payload of just the header byte, which carries no units.
    if (need == 0) return PJ_EINVAL;
    if (need > room) return PJ_ETOOSMALL;
    for (off = 1; off < length;) {
      const size_t n = size_t(payload[off]) << 8 | payload[off + 1];
      std::memcpy(out + *pos, kStartCode, 4);
      std::memcpy(out + *pos + 4, payload + off + 2, n);
      *pos += 4 + n;
      off += 2 + n;
    }
    inFragment_ = false;
    return PJ_SUCCESS;
  }
  if (type == H264_NAL_FU_A) {
    if (length < 3) return PJ_EINVAL;
    const bool first = (payload[1] & 0x80) != 0, last = (payload[1] & 0x40) != 0;
    if (first) {
      // The first piece trades its two header bytes for a four-byte start code and one rebuilt
      // unit header.
      if (length - 2 + 5 > room) return PJ_ETOOSMALL;
      std::memcpy(out + *pos, kStartCode, 4);
      // Bytes 7C 85 give 65: the top bits of the first joined with the type in the second.
      out[*pos + 4] = uint8_t((payload[0] & 0xE0) | (payload[1] & 0x1F));
      std::memcpy(out + *pos + 5, payload + 2, length - 2);
      *pos += length - 2 + 5;
      inFragment_ = !last;
      return PJ_SUCCESS;
    }
    // Without its first piece a unit has no header, so the rest is dropped quietly and reported as
    // success.
    if (!inFragment_) return PJ_SUCCESS;
    if (length - 2 > room) return PJ_ETOOSMALL;
    std::memcpy(out + *pos, payload + 2, length - 2);
    *pos += length - 2;
    if (last) inFragment_ = false;
    return PJ_SUCCESS;
  }
  return PJ_EINVAL;
}
