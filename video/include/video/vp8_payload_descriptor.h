// The VP8 RTP payload descriptor (RFC 7741), its one writer and one reader, and the
// packetizer that splits a frame into payloads of nearly equal size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

//      0 1 2 3 4 5 6 7
//     +-+-+-+-+-+-+-+-+
//     |X|R|N|S|R| PID | (required)
//     +-+-+-+-+-+-+-+-+
// X:  |I|L|T|K| RSV   | (optional)
//     +-+-+-+-+-+-+-+-+
// I:  |M| PictureID   | (optional; M set: 15-bit id in two bytes)
//     +-+-+-+-+-+-+-+-+
//     |   PictureID   |
//     +-+-+-+-+-+-+-+-+
// L:  |   TL0PICIDX   | (optional)
//     +-+-+-+-+-+-+-+-+
// T/K:|TID|Y| KEYIDX  | (optional)
//     +-+-+-+-+-+-+-+-+
struct Vp8PayloadDescriptor {
  bool nonReference = false;     // N
  bool startOfPartition = false; // S
  uint8_t partitionId = 0;       // PID, 0..15
  int pictureId = -1;            // 7 or 15 bits; -1 absent
  bool longPictureId = true;     // write a present id in the two-byte form
  int tl0PicIdx = -1;            // -1 absent
  int temporalIdx = -1;          // TID 0..3; -1 absent
  bool layerSync = false;        // Y
  int keyIdx = -1;               // 0..31; -1 absent
};

constexpr size_t kVp8DescriptorMaxBytes = 6;

// Bytes the descriptor takes on the wire.
size_t vp8DescriptorLength(const Vp8PayloadDescriptor& d);
// Writes the descriptor; its length, or -1 when it does not fit `capacity`.
int vp8WriteDescriptor(const Vp8PayloadDescriptor& d, uint8_t* out, size_t capacity);
// Reads a descriptor; its length, or -1 when the bytes end inside it.
int vp8ReadDescriptor(const uint8_t* data, size_t length, Vp8PayloadDescriptor* d);

// Splits one frame (a single partition) into payloads of at most maxPayload bytes, each
// with the descriptor; S is set on the first.
class Vp8Packetizer {
 public:
  Vp8Packetizer(const uint8_t* frame, size_t size, const Vp8PayloadDescriptor& header, size_t maxPayload);
  // Writes the next payload; its size, or -1 when the payload size cannot hold the
  // descriptor and a byte or `capacity` is too small. *last tells the frame's end.
  int nextPacket(uint8_t* out, size_t capacity, bool* last);
  bool done() const { return offset_ >= frame_.size(); }

 private:
  std::vector<uint8_t> frame_;
  size_t offset_ = 0;
  Vp8PayloadDescriptor header_;
  size_t maxPayload_;
};
