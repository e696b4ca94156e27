/*
 * Answers questions about codec ids from two constant tables and a few id tests, does the wrapping
 * arithmetic of the packet counters, and checks sample rates and device types. The name table
 * covers every valid id; the second table holds only the codecs with a fixed rate, frame length
 * and payload. Those three properties are looked up there first, and ids not found fall back to
 * rules for the own codecs. The long-sequence test decides the width of both packet counters.
 */
#include "voice/engine/codec_table.h"

#include <cstring>

#include "voice/engine/result.h"

namespace {

constexpr cdsp_codec_row kCodecTable[] = {
    {"OVC2", 4},        {"OVC3_ALPHA1", 2}, {"OVC3_ALPHA2", 8}, {"OVC3_ALPHA3", 9},
    {"OVC3_ALPHA4", 10}, {"OVC3_ALPHA5", 11}, {"OVC3_OV2_0", 13}, {"OVC3_OV2_1", 15},
    {"OVC3_P5", 16},    {"G711A", 5},       {"G711U", 6},       {"G722", 7},
    {"ILBC20", 12},     {"ILBC30", 14},     {"G729A", 17},      {"G729AB", 18},
};
constexpr int kCodecRows = sizeof(kCodecTable) / sizeof(kCodecTable[0]);
// A new row has to change this count and also cdsp_codec_is_valid, which tests the id range
// without looking at the table.
static_assert(kCodecRows == 16);

struct StandardCodec {
  int id;
  uint32_t native_rate;
  uint32_t frame_ms;
  int payload_bytes;
  uint32_t block_kind;
};

// The payload is that of one frame: G.711 carries 8000 samples a second for 20 ms at one byte
// each, hence 160, and G.729 at 8 kbit/s fills 20 bytes in 20 ms. The last column gives each row a
// bit of its own.
constexpr StandardCodec kStandardCodecs[] = {
    {5, 8000, 20, 160, 16},   {6, 8000, 20, 160, 32},  {7, 16000, 20, 160, 64},
    {12, 8000, 20, 38, 128},  {14, 8000, 30, 50, 256}, {17, 8000, 20, 20, 512},
    {18, 8000, 20, 20, 1024},
};

const StandardCodec* FindStandard(int codec) {
  for (const auto& row : kStandardCodecs)
    if (row.id == codec) return &row;
  return nullptr;
}

constexpr uint32_t kDeviceRates[] = {192000, 96000, 88200, 48000, 44100, 32000, 16000, 8000};
constexpr uint32_t kEngineRates[] = {32000, 16000, 8000};

}  // namespace

int cdsp_codec_name(int codec, const char** name) {
  for (const auto& row : kCodecTable) {
    if (row.id == codec) {
      // The output may be null, which turns the call into a plain test of whether the id has a
      // row.
      if (name) *name = row.name;
      return 0;
    }
  }
  return 1;
}

int cdsp_codec_from_name(const char* name, int* codec) {
  if (!name) return 1;
  for (const auto& row : kCodecTable) {
    if (std::strcmp(row.name, name) == 0) {
      if (codec) *codec = row.id;
      return 0;
    }
  }
  return 1;
}

int cdsp_codec_table(const cdsp_codec_row** rows) {
  if (rows) *rows = kCodecTable;
  return kCodecRows;
}

bool cdsp_codec_is_valid(int codec) { return codec >= 2 && codec <= 18 && codec != 3; }

bool cdsp_codec_is_ovc3(int codec) {
  switch (codec) {
    case 2: case 8: case 9: case 10: case 11: case 13: case 15: case 16:
      return true;
    default:
      return false;
  }
}

bool cdsp_codec_is_standard(int codec) { return FindStandard(codec) != nullptr; }

bool cdsp_codec_has_long_sequence(int codec) { return codec == 15 || codec == 16; }

bool cdsp_codec_needs_full_band(int codec) {
  return codec == 11 || codec == 13 || codec == 15 || codec == 16;
}

uint32_t cdsp_codec_frame_ms(int codec) {
  if (const auto* standard = FindStandard(codec)) return standard->frame_ms;
  return cdsp_codec_is_ovc3(codec) ? 20 : 0;
}

uint32_t cdsp_codec_native_rate(int codec, uint32_t engine_rate) {
  if (const auto* standard = FindStandard(codec)) return standard->native_rate;
  return engine_rate;
}

uint32_t cdsp_codec_max_fec_delay(int codec) { return cdsp_codec_has_long_sequence(codec) ? 7 : 0; }

int cdsp_codec_payload_size(int codec, uint32_t frames, uint32_t frame_bytes) {
  // This test has to come first: a non-codec is missing from the standard table too and would
  // otherwise be sized like an OVC3 packet.
  if (!cdsp_codec_is_valid(codec)) return CDSP_ERR_UNSUPPORTED;
  if (const auto* standard = FindStandard(codec)) return standard->payload_bytes;
  const uint64_t head = codec == CDSP_CODEC_OVC2 ? 28 : 2;
  if (codec == CDSP_CODEC_OVC2 && frames > 1) return CDSP_ERR_POOL_FULL;
  // Three OVC3 frames of 100 bytes need 2 + 300 = 302 bytes. The 64-bit product cannot wrap,
  // whatever the two 32-bit factors are.
  const uint64_t size = head + uint64_t{frames} * frame_bytes;
  // The size shares its int with the negative error codes, so one above the largest int is
  // refused, not turned negative.
  return size > 0x7FFFFFFF ? CDSP_ERR_UNSUPPORTED : static_cast<int>(size);
}

uint32_t cdsp_codec_block_kind(int codec) {
  const auto* standard = FindStandard(codec);
  return standard ? standard->block_kind : 0;
}

uint32_t ovc_sequence_mask(int codec) {
  if (!cdsp_codec_is_valid(codec)) return 0;
  return cdsp_codec_has_long_sequence(codec) ? 1023 : 255;
}

uint32_t ovc_toggle_mask(int codec) { return cdsp_codec_has_long_sequence(codec) ? 3 : 1; }

// The masks are one less than a power of two, so the AND wraps the counter: 255 is followed by 0,
// or by 256 for ids 15 and 16. A non-codec has mask 0 and stays at 0.
uint32_t ovc_next_sequence(int codec, uint32_t sequence) { return (sequence + 1) & ovc_sequence_mask(codec); }

uint32_t ovc_sequence_add(int codec, uint32_t sequence, uint32_t n) {
  return (sequence + n) & ovc_sequence_mask(codec);
}

int32_t ovc_sequence_diff(int codec, uint32_t a, uint32_t b) {
  const uint32_t bits = cdsp_codec_has_long_sequence(codec) ? 10 : 8;
  const uint32_t modulus = 1u << bits;
  // The unsigned difference may wrap, which does no harm because the modulus divides 2^32. With 8
  // bits, a = 250 and b = 4 give 10; swapped they give 246, which the next step turns into -10. A
  // distance of exactly half the range, 128, comes out as -128.
  const uint32_t d = (b - a) & (modulus - 1);
  return d >= modulus / 2 ? static_cast<int32_t>(d) - static_cast<int32_t>(modulus) : static_cast<int32_t>(d);
}

uint32_t ovc_next_toggle(int codec, uint32_t toggle) {
  // The 2-bit counter runs 0, 1, 2, 3 and back to 0; the toggle flips bit 0 and ignores the other
  // bits of its input.
  return cdsp_codec_has_long_sequence(codec) ? (toggle + 1) & 3 : ~toggle & 1;
}

uint32_t cdsp_engine_rate(uint32_t index) { return index < 3 ? kEngineRates[index] : 0; }

bool cdsp_is_engine_rate(uint32_t rate) {
  for (uint32_t r : kEngineRates)
    if (r == rate) return true;
  return false;
}

// The device list contains all three engine rates, so a rate accepted by cdsp_is_engine_rate
// passes here too.
bool cdsp_is_supported_device_rate(uint32_t rate) {
  for (uint32_t r : kDeviceRates)
    if (r == rate) return true;
  return false;
}

// Types 0 to 9 have a count; a caller has to handle the 0 of other types before it uses the result
// as a divisor or a size.
uint32_t cdsp_device_type_channels(uint32_t device_type) {
  switch (device_type) {
    case 0: return 1;
    case 1: case 2: case 8: return 3;
    case 3: case 4: case 5: return 2;
    case 6: case 9: return 5;
    case 7: return 7;
    default: return 0;
  }
}
