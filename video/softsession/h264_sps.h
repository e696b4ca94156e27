// Reads the picture size, profile and level from an H.264 sequence parameter set.
#pragma once
#include <cstddef>
#include <cstdint>

struct H264SpsInfo {
  unsigned profile = 0;
  unsigned level = 0;
  unsigned width = 0;        // after cropping
  unsigned height = 0;
  unsigned codedWidth = 0;   // macroblocks x 16
  unsigned codedHeight = 0;
};

// `nal` is one NAL unit (header byte first, no start code). False for anything that is not
// a complete, sane sequence parameter set: no field is read past the unit's end.
bool readH264Sps(const uint8_t* nal, size_t length, H264SpsInfo* info);
// The first sequence parameter set of an Annex B stream.
bool findH264Sps(const uint8_t* bits, size_t length, H264SpsInfo* info);
