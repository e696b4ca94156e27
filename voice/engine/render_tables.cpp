/*
 * Keeps the fixed tables of the binaural renderer and the panner, and finds a row by rate and
 * variant with a linear search. The row builders join filter data defined elsewhere with the
 * routing and matrices written here. Rows hold pointers to static arrays, and lookups return
 * pointers into the tables, so callers borrow them and free nothing. The mixing matrices at the
 * end are read directly, output row by output row.
 */
#include "voice/engine/render_tables.h"

#include <iterator>

namespace {

// Input k goes through filter k to both ears; components 2, 5 and 7 (odd about the median
// plane) reach the right ear inverted.
const uint8_t kRouteInputV0[18] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8};
// Both variants share this list: routes 2k and 2k + 1 send input k left and right, and variant 1
// uses just the first ten entries.
const uint8_t kRouteOutput[18] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
const float kRouteGainV0[18] = {1, 1, 1, 1, 1, -1, 1, 1, 1, 1, 1, -1, 1, 1, 1, -1, 1, 1};
const uint8_t kRouteInputV1[10] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
// Inputs here are plane numbers, not component numbers: plane 4 carries component 5, so the -1 at
// index 9 inverts the same component as index 11 does in variant 0.
const float kRouteGainV1[10] = {1, 1, 1, 1, 1, -1, 1, 1, 1, -1};

// The input list also serves as the filter list, which ties filter k to input k. A filter of 17
// taps needs 16 past samples, hence 64 history bytes.
constexpr binaural_row Row(uint32_t rate, uint32_t variant, uint32_t length, const float* coefficients) {
  const bool v0 = variant == 0;
  return {rate,
          length,
          v0 ? 9u : 5u,
          (length - 1) * 4,
          coefficients,
          v0 ? 18u : 10u,
          v0 ? 9u : 5u,
          v0 ? kRouteInputV0 : kRouteInputV1,
          v0 ? kRouteInputV0 : kRouteInputV1,
          kRouteOutput,
          v0 ? kRouteGainV0 : kRouteGainV1};
}

// Each length must match its array, which holds 9 x length values for variant 0 and 5 x length for
// variant 1; a wrong length would shift every filter after the first.
const binaural_row kBinauralRows[] = {
    Row(16000, 0, 17, kBinaural16000V0), Row(16000, 1, 27, kBinaural16000V1),
    Row(32000, 0, 34, kBinaural32000V0), Row(32000, 1, 54, kBinaural32000V1),
    Row(48000, 0, 50, kBinaural48000V0), Row(48000, 1, 80, kBinaural48000V1),
};

panner_row PannerRow(const panner_sections& s, uint32_t variant) {
  panner_row r{};
  r.rate = s.rate;
  r.variant = variant;
  const biquad_section_coeffs* records[kPannerCascades] = {s.d0, s.d1, s.d2, s.d3, s.d4};
  // These counts must equal the sizes of d0 to d4 in panner_sections.
  const int32_t counts[kPannerCascades] = {2, 2, 2, 1, 1};
  for (uint32_t i = 0; i < kPannerCascades; ++i) r.d[i] = {counts[i], records[i], s.gain[i], s.shift[i]};
  r.objects = 3;
  const float a[3][4] = {{1.0607f, 0.6124f, 0, 0}, {0, 0, 0.6124f, -1.0607f}, {0, 0, -1.0607f, -0.6124f}};
  // The rows of b are orthonormal to rounding (1/3 + 1/6 + 1/2 = 1), so this matrix preserves
  // energy.
  const float b[3][3] = {{0.5774f, 0.8165f, 0}, {0.5774f, -0.4082f, 0.7071f}, {0.5774f, -0.4082f, -0.7071f}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) r.a[i][j] = a[i][j];
    for (int j = 0; j < 3; ++j) r.b[i][j] = b[i][j];
    r.object_input[i] = uint32_t(i);
    r.object_output[i] = uint32_t(i);
  }
  r.object_cascade[0] = 0;
  r.object_cascade[1] = 1;
  r.object_cascade[2] = 1;
  return r;
}

// The rows of variants 0 and 2 share their data: only the render chain's variant 2 is in use.
const panner_row kPannerRows[] = {
    PannerRow(kPannerSections[0], 0), PannerRow(kPannerSections[0], 2), PannerRow(kPannerSections[1], 0),
    PannerRow(kPannerSections[1], 2), PannerRow(kPannerSections[2], 0), PannerRow(kPannerSections[2], 2),
};

}  // namespace

// Rows store no variant, so the input count stands in for it. Variant 2 would also map to 5
// inputs, which is why the variant <= 1 test is needed.
const binaural_row* binaural_row_for(uint32_t rate, uint32_t variant) {
  for (const binaural_row& r : kBinauralRows)
    if (r.rate == rate && r.max_inputs == (variant == 0 ? 9u : 5u) && variant <= 1) return &r;
  return nullptr;
}

const panner_row* panner_row_for(uint32_t rate, uint32_t variant) {
  for (const panner_row& r : kPannerRows)
    if (r.rate == rate && r.variant == variant) return &r;
  return nullptr;
}

// cos and sin of 120 and 240 degrees.
constexpr float kC1 = -0.5f, kS1 = 0.866025404f, kC2 = -0.5f, kS2 = -0.866025404f;

// Rows: the nine bus components; columns: the group's components 0, 1, 2, 4, 5.
const float kKey1Group0[9 * 5] = {
    1, 0, 0, 0, 0,  //
    0, 1, 0, 0, 0,  //
    0, 0, 1, 0, 0,  //
    0, 0, 0, 0, 0,  //
    0, 0, 0, 1, 0,  //
    0, 0, 0, 0, 1,  //
    0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0,  //
};
// A field turned by 120 degrees: first-order pair by 120, second-order pair by 240.
const float kKey1Group1[9 * 5] = {
    1, 0,   0,    0,   0,    //
    0, kC1, -kS1, 0,   0,    //
    0, kS1, kC1,  0,   0,    //
    0, 0,   0,    0,   0,    //
    0, 0,   0,    kC2, -kS2, //
    0, 0,   0,    kS2, kC2,  //
    0, 0,   0,    0,   0,    //
    0, 0,   0,    0,   0,    //
    0, 0,   0,    0,   0,    //
};
// The last line's 18 zeros are six rows of three: components 3 to 8 get nothing from the room.
const float kKey1Room[9 * 3] = {
    1, 0, 0,  //
    0, 1, 0,  //
    0, 0, 1,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
