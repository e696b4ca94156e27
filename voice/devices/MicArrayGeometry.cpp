/*
 * Decodes a microphone-array geometry record from raw bytes and works out which microphones point
 * outside a fixed angle window. The constructor does all the parsing: it reads the header, then as
 * many microphone records as the bytes hold, marks the geometry valid and logs it.
 * excludedMicrophones later applies isWithinConfiguredAngle to the stored records, the same test
 * the log lines use. Input that is too short leaves the object without geometry, and the mask is
 * then never written.
 */
#include "voice/devices/MicArrayGeometry.h"

#include <bit>
#include <cmath>

#include "Filum/Util/Log.h"

namespace OVCL {

namespace {

// Assembles the value byte by byte, so neither the alignment of the data nor the byte order of the
// machine matters.
uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Reinterprets the same 16 bits as two's complement: bytes 60 F0 make 0xF060, which is -4000.
int16_t signedWord(const uint8_t* p) { return static_cast<int16_t>(word(p)); }

const char* arrayTypeText(uint16_t type) {
  switch (type) {
    case 0: return "Microphone array type: KSMICARRAY_MICARRAYTYPE_LINEAR";
    case 1: return "Microphone array type: KSMICARRAY_MICARRAYTYPE_PLANAR";
    case 2: return "Microphone array type: KSMICARRAY_MICARRAYTYPE_3D";
    default: return "Microphone array type: UNKNOWN";
  }
}

const char* micTypeText(uint16_t type) {
  switch (type) {
    case 0: return "Microphone type: KSMICARRAY_MICTYPE_OMNIDIRECTIONAL";
    case 1: return "Microphone type: KSMICARRAY_MICTYPE_SUBCARDIOID";
    case 2: return "Microphone type: KSMICARRAY_MICTYPE_CARDIOID";
    case 3: return "Microphone type: KSMICARRAY_MICTYPE_SUPERCARDIOID";
    case 4: return "Microphone type: KSMICARRAY_MICTYPE_HYPERCARDIOID";
    case 5: return "Microphone type: KSMICARRAY_MICTYPE_8SHAPED";
    case 15: return "Microphone type: KSMICARRAY_MICTYPE_VENDORDEFINED";
    default: return "Microphone type: UNKNOWN";
  }
}

}  // namespace

bool isMicrophoneArray(const void*) { return false; }

bool isWithinConfiguredAngle(int16_t horizontal, int16_t vertical) {
  // acos(-1) is pi, so the limit is about 0.261799 radian, computed once. An angle of 2617
  // (0.2617) is inside and 2618 (0.2618) is outside.
  static const double kHalfWidth = std::acos(-1.0) * 15.0 / 180.0;
  const double h = horizontal / 10000.0, v = vertical / 10000.0;
  return h > -kHalfWidth && h < kHalfWidth && v > -kHalfWidth && v < kHalfWidth;
}

MicArrayGeometry::MicArrayGeometry(Filum::Util::LogFrontend* log, const uint8_t* data, size_t size)
    : log_(log) {
  if (data == nullptr || size < kMicArrayHeaderBytes) return;
  // The initialisers follow the field order of MicArrayHeader, so reordering its members would put
  // values in the wrong fields without any error where the types agree.
  header_ = {word(data),           word(data + 2),       signedWord(data + 4),
             signedWord(data + 6), signedWord(data + 8), signedWord(data + 10),
             word(data + 12),      word(data + 14),      word(data + 16)};
  // Only records inside the returned bytes are read, whatever the count claims.
  const size_t available = (size - kMicArrayHeaderBytes) / kMicCoordinateBytes;
  // With 42 bytes, 42 - 18 leaves room for two 12-byte records, so a count of 4 yields two
  // microphones. header_ keeps the claimed 4, and that is the number logged.
  const size_t count = header_.microphone_count < available ? header_.microphone_count : available;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = data + kMicArrayHeaderBytes + i * kMicCoordinateBytes;
    // The vertical angle comes before the horizontal one in the record, whereas
    // isWithinConfiguredAngle takes the horizontal first.
    microphones_.push_back({word(p), signedWord(p + 2), signedWord(p + 4), signedWord(p + 6), signedWord(p + 8),
                            signedWord(p + 10)});
  }
  valid_ = true;
  LogGeometry();
}

void MicArrayGeometry::LogGeometry() const {
  if (log_ == nullptr) return;
  log_->LogDebug("Microphone array version: %d", header_.version);
  log_->LogDebug("%s", arrayTypeText(header_.array_type));
  log_->LogDebug("Microphone array vertical angle begin: %d", header_.vertical_angle_begin);
  log_->LogDebug("Microphone array vertical angle end: %d", header_.vertical_angle_end);
  log_->LogDebug("Microphone array horizontal angle begin: %d", header_.horizontal_angle_begin);
  log_->LogDebug("Microphone array horizontal angle end: %d", header_.horizontal_angle_end);
  log_->LogDebug("Microphone array frequency band low: %d", header_.frequency_band_low);
  log_->LogDebug("Microphone array frequency band high: %d", header_.frequency_band_high);
  log_->LogDebug("Microphone array number of microphones: %d", header_.microphone_count);
  for (size_t i = 0; i < microphones_.size(); ++i) {
    const MicCoordinates& m = microphones_[i];
    const int n = static_cast<int>(i);
    log_->LogDebug("%s", micTypeText(m.type));
    log_->LogDebug("Microphone number: %d, X coordinate: %d", n, m.x);
    log_->LogDebug("Microphone number: %d, Y coordinate: %d", n, m.y);
    log_->LogDebug("Microphone number: %d, Z coordinate: %d", n, m.z);
    log_->LogDebug("Microphone number: %d, Vertical angle: %d", n, m.vertical_angle);
    log_->LogDebug("Microphone number: %d, Horizontal angle: %d", n, m.horizontal_angle);
    if (isWithinConfiguredAngle(m.horizontal_angle, m.vertical_angle))
      log_->LogDebug("Microphone number %d is within configured angle", n);
    else
      log_->LogDebug("Microphone number %d is not within configured angle", n);
  }
}

void MicArrayGeometry::excludedMicrophones(uint32_t* mask) const {
  if (!valid_ || mask == nullptr) return;
  // The mask has 32 bits: microphones beyond it are neither counted nor excluded.
  const size_t considered = microphones_.size() < 32 ? microphones_.size() : 32;
  uint32_t excluded = 0;
  for (size_t i = 0; i < considered; ++i) {
    if (!isWithinConfiguredAngle(microphones_[i].horizontal_angle, microphones_[i].vertical_angle))
      excluded |= 1u << i;
  }
  // Equal counts mean that no microphone is inside, or that there are none at all, and the
  // caller's mask stays as it was. Three microphones with only number 1 outside give popcount 1 <
  // 3 and a mask of 2; with all inside, 0 is written.
  if (static_cast<size_t>(std::popcount(excluded)) < considered) *mask = excluded;
}

}  // namespace OVCL
