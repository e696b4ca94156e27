/*
 * Writes and parses the VP8 RTP payload descriptor and splits an encoded frame into payloads that
 * each start with one. A negative field value means absent, and that convention decides which
 * bytes exist. Vp8Packetizer asks vp8DescriptorLength for the room to reserve and then lets
 * vp8WriteDescriptor fill it, so the two must agree byte for byte.
 */
#include "video/vp8_payload_descriptor.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint8_t kX = 0x80, kN = 0x20, kS = 0x10;
constexpr uint8_t kI = 0x80, kL = 0x40, kT = 0x20, kK = 0x10;
constexpr uint8_t kM = 0x80;

bool hasExtension(const Vp8PayloadDescriptor& d) {
  return d.pictureId >= 0 || d.tl0PicIdx >= 0 || d.temporalIdx >= 0 || d.keyIdx >= 0;
}
}  // namespace

// Longest case: the fixed byte, the extension byte, two for a long picture id, one for tl0PicIdx
// and one shared by temporalIdx and keyIdx, 6 in all.
size_t vp8DescriptorLength(const Vp8PayloadDescriptor& d) {
  size_t n = 1;
  if (!hasExtension(d)) return n;
  ++n;
  if (d.pictureId >= 0) n += d.longPictureId ? 2 : 1;
  if (d.tl0PicIdx >= 0) ++n;
  if (d.temporalIdx >= 0 || d.keyIdx >= 0) ++n;
  return n;
}

int vp8WriteDescriptor(const Vp8PayloadDescriptor& d, uint8_t* out, size_t capacity) {
  const size_t len = vp8DescriptorLength(d);
  if (!out || capacity < len) return -1;
  size_t at = 0;
  out[at++] = uint8_t((hasExtension(d) ? kX : 0) | (d.nonReference ? kN : 0) | (d.startOfPartition ? kS : 0) |
                      (d.partitionId & 0x0F));
  if (!hasExtension(d)) return int(at);
  // Bound by reference because its flag bits are added while the optional fields are appended
  // behind it.
  uint8_t& ext = out[at++];
  ext = 0;
  if (d.pictureId >= 0) {
    ext |= kI;
    if (d.longPictureId) {
      // The top bit marks the two-byte form: id 300 (0x012C) goes out as 0x81 0x2C.
      out[at++] = uint8_t(kM | ((d.pictureId >> 8) & 0x7F));
      out[at++] = uint8_t(d.pictureId);
    } else {
      out[at++] = uint8_t(d.pictureId & 0x7F);
    }
  }
  if (d.tl0PicIdx >= 0) {
    ext |= kL;
    out[at++] = uint8_t(d.tl0PicIdx);
  }
  if (d.temporalIdx >= 0 || d.keyIdx >= 0) {
    uint8_t b = 0;
    if (d.temporalIdx >= 0) {
      ext |= kT;
      b |= uint8_t((d.temporalIdx & 0x03) << 6) | (d.layerSync ? 0x20 : 0);
    }
    if (d.keyIdx >= 0) {
      ext |= kK;
      b |= uint8_t(d.keyIdx & 0x1F);
    }
    out[at++] = b;
  }
  return int(at);
}

// Returns the number of descriptor bytes, so the payload starts at data + result. Each optional
// byte is bounds-checked before it is read; on -1 the output may be partly filled.
int vp8ReadDescriptor(const uint8_t* data, size_t length, Vp8PayloadDescriptor* d) {
  if (!data || !d || length < 1) return -1;
  *d = Vp8PayloadDescriptor{};
  size_t at = 0;
  const uint8_t first = data[at++];
  d->nonReference = first & kN;
  d->startOfPartition = first & kS;
  d->partitionId = first & 0x0F;
  if (!(first & kX)) return int(at);
  if (at >= length) return -1;
  const uint8_t ext = data[at++];
  if (ext & kI) {
    if (at >= length) return -1;
    if (data[at] & kM) {
      if (at + 2 > length) return -1;
      d->pictureId = ((data[at] & 0x7F) << 8) | data[at + 1];
      d->longPictureId = true;
      at += 2;
    } else {
      d->pictureId = data[at] & 0x7F;
      d->longPictureId = false;
      at += 1;
    }
  }
  if (ext & kL) {
    if (at >= length) return -1;
    d->tl0PicIdx = data[at++];
  }
  if (ext & (kT | kK)) {
    if (at >= length) return -1;
    const uint8_t b = data[at++];
    if (ext & kT) {
      d->temporalIdx = b >> 6;
      d->layerSync = b & 0x20;
    }
    if (ext & kK) d->keyIdx = b & 0x1F;
  }
  return int(at);
}

Vp8Packetizer::Vp8Packetizer(const uint8_t* frame, size_t size, const Vp8PayloadDescriptor& header,
                             size_t maxPayload)
    : frame_(frame, frame + size), header_(header), maxPayload_(maxPayload) {}

// Each call recomputes the share from what is left. For 2500 bytes, a limit of 1190 and a 4-byte
// descriptor, the first share is 2503 / 3 rounded to 834, and taking off 3 extension bytes gives
// 831; the next two payloads carry 833 and 836.
int Vp8Packetizer::nextPacket(uint8_t* out, size_t capacity, bool* last) {
  *last = true;
  Vp8PayloadDescriptor d = header_;
  d.startOfPartition = offset_ == 0;
  d.partitionId = 0;
  const size_t descriptor = vp8DescriptorLength(d);
  if (maxPayload_ <= descriptor || done()) return -1;
  // Extension and data share the room after the fixed byte; spreading what is left evenly
  // over the payloads it needs keeps them of nearly equal size.
  const size_t extension = descriptor - 1;
  const size_t room = maxPayload_ - 1;
  const size_t remaining = frame_.size() - offset_ + extension;
  const size_t share = size_t(double(remaining) / double(remaining / room + 1) + 0.5);
  // At least one byte is taken, so the offset advances even when the extension uses up the share.
  size_t data = share > extension ? share - extension : 1;
  data = std::min({data, frame_.size() - offset_, maxPayload_ - descriptor});
  if (capacity < descriptor + data) return -1;
  int written = vp8WriteDescriptor(d, out, capacity);
  if (written < 0) return -1;
  std::memcpy(out + written, frame_.data() + offset_, data);
  offset_ += data;
  *last = done();
  return int(descriptor + data);
}
