// The microphone-array reader of a capture endpoint. The sound server exposes no array
// geometry, so isMicrophoneArray answers false for every endpoint; the geometry record, its log
// and the excluded-microphone window work on geometry bytes handed in (recorded ones in tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Filum::Util {
class LogFrontend;
}

namespace OVCL {

// Little-endian layout: nine 16-bit header words, then six 16-bit words per microphone.
struct MicArrayHeader {
  uint16_t version;
  uint16_t array_type;
  int16_t vertical_angle_begin;
  int16_t vertical_angle_end;
  int16_t horizontal_angle_begin;
  int16_t horizontal_angle_end;
  uint16_t frequency_band_low;
  uint16_t frequency_band_high;
  uint16_t microphone_count;
};
struct MicCoordinates {
  uint16_t type;
  int16_t x;
  int16_t y;
  int16_t z;
  int16_t vertical_angle;    // 1/10000 radian
  int16_t horizontal_angle;  // 1/10000 radian
};
inline constexpr size_t kMicArrayHeaderBytes = 18;
inline constexpr size_t kMicCoordinateBytes = 12;

// No array geometry can be read from the sound server.
bool isMicrophoneArray(const void* endpoint);

// Both angles strictly inside +-15 degrees.
bool isWithinConfiguredAngle(int16_t horizontal, int16_t vertical);

class MicArrayGeometry {
 public:
  // Reads the geometry from the bytes given (null or too short: none) and logs it.
  MicArrayGeometry(Filum::Util::LogFrontend* log, const uint8_t* data, size_t size);

  bool HasGeometry() const { return valid_; }
  // Microphones whose records lie wholly inside the data (the count may claim more).
  const std::vector<MicCoordinates>& Microphones() const { return microphones_; }
  // Bit i for each microphone i (below 32) outside the window; written only when at least one
  // microphone is inside it.
  void excludedMicrophones(uint32_t* mask) const;

 private:
  void LogGeometry() const;

  Filum::Util::LogFrontend* log_;
  bool valid_ = false;
  MicArrayHeader header_ = {};
  std::vector<MicCoordinates> microphones_;
};

}  // namespace OVCL
