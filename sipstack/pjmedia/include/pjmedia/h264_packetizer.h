// H.264 RTP payload format: cuts an Annex B byte stream into payloads of at most the MTU
// (single NAL unit mode, or non-interleaved mode with STAP-A aggregation and FU-A
// fragmentation) and turns received payloads back into an Annex B byte stream.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pjmedia/types.h"

enum class pjmedia_h264_packetizer_mode { single_nal = 0, non_interleaved = 1 };

constexpr uint8_t H264_NAL_STAP_A = 24;
constexpr uint8_t H264_NAL_FU_A = 28;

class pjmedia_h264_packetizer {
 public:
  // The MTU is kept between 3 and 1500 bytes.
  pjmedia_h264_packetizer(unsigned mtu, pjmedia_h264_packetizer_mode mode);

  // Next payload of the Annex B stream `bits` from *pos: points *payload at it (into `bits`
  // for a whole unit, else into this object's scratch) and advances *pos. PJ_ETOOBIG when a
  // unit does not fit in single NAL unit mode (*pos skips it); PJ_EINVAL when *pos is at the end.
  pj_status_t packetize(const uint8_t* bits, size_t length, size_t* pos, const uint8_t** payload,
                        size_t* payloadLength);

  // Appends one payload to `out` (capacity `size`) from *pos as start code + NAL unit(s).
  // PJ_EINVAL for a payload it cannot read (nothing appended), PJ_ETOOSMALL when the output
  // is full (nothing appended). A fragment whose start was lost is skipped (PJ_SUCCESS, nothing
  // appended) until the next start fragment.
  pj_status_t unpacketize(const uint8_t* payload, size_t length, uint8_t* out, size_t size, size_t* pos);

  unsigned mtu() const { return mtu_; }
  // Forgets a fragment in progress on both sides (a new frame or stream).
  void reset() { fragmenting_ = inFragment_ = false; }

 private:
  unsigned mtu_;
  pjmedia_h264_packetizer_mode mode_;
  // Fragmenting one unit: its header and where its data continues.
  size_t fragmentOffset_ = 0;
  size_t fragmentEnd_ = 0;
  uint8_t fragmentHeader_ = 0;
  bool fragmenting_ = false;
  bool inFragment_ = false;  // receiving: a start fragment was seen
  uint8_t scratch_[1500];
};

// Finds the next NAL unit of an Annex B stream from `from`: *start and *end bound its bytes
// (start code excluded); false when there is none.
bool pjmedia_h264_find_nal_unit(const uint8_t* bits, size_t length, size_t from, size_t* start, size_t* end);
