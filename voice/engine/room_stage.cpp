/*
 * Turns three planar input channels into a decaying tail with a feedback delay network. A rate and
 * room key selects one of six static rows; the layout function places that row's filters and delay
 * rings behind the stage record and resets them. Each slice then filters the inputs, reads the
 * delayed line outputs, mixes both through the feedback matrix, filters the mix back into the
 * rings and sums the delayed outputs into the result. Filter states and ring positions carry over
 * between slices and blocks, so the blocks of one stream must come in order.
 */
#include "voice/engine/room_stage.h"

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "voice/engine/block_filters.h"
#include "voice/engine/result.h"
#include "voice/engine/room_stage_tables.h"
#include "voice/engine/scratch.h"
#include "voice/engine/vector_kernels.h"

namespace {

// Division rather than masking, so the alignment need not be a power of two: AlignUp(13, 8) is 20
// / 8 * 8 = 16.
constexpr size_t AlignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The input filter of each rate, the same for both rooms: cut below 200 Hz and a gentle fall
// towards the Nyquist frequency.
const biquad_section_coeffs kInput16000 = {0.350414306f, 0.119430184f, -0.130968258f, 0.170412824f,
                                           0.597206891f};
const biquad_section_coeffs kInput32000 = {0.277333498f, 0.222666502f, -0.142831936f, 0.401441753f,
                                           0.323825866f};
const biquad_section_coeffs kInput48000 = {0.24233529f, 0.252065361f, -0.125493675f, 0.520075619f,
                                           0.211669922f};

// At 16000 Hz in room 1 the lines lose the same at every frequency.
const room_line_filter kRoomLines16000Room1[5] = {
    {{1, 0, 0, -0.5f, 0.25f}, 0.80957843f, 0},   // 137
    {{1, 0, 0, -0.5f, 0.25f}, 0.784993519f, 0},  // 157
    {{1, 0, 0, -0.5f, 0.25f}, 0.761155192f, 0},  // 177
    {{1, 0, 0, -0.5f, 0.25f}, 0.728992759f, 0},  // 205
    {{1, 0, 0, -0.5f, 0.25f}, 0.699266716f, 0},  // 232
};
// Each gain is 10^(-3 * line length / row length): 267 samples in the 8960-sample row give 0.814,
// 463 samples give 0.700. Longer lines lose more per pass, so all lines decay at one rate; a
// changed line length needs a new gain.
const room_line_filter kRoomLines32000Room1[5] = {
    {{0.902196944f, 0.0927744508f, 0.00238503888f, 0.0257079285f, 0.000660897524f}, 0.813959301f, 0},
    {{0.888392568f, 0.10501124f, 0.00310317799f, 0.0295509119f, 0.000873256417f}, 0.789241314f, 0},
    {{0.873114944f, 0.118289836f, 0.00400648406f, 0.0338700637f, 0.00114718114f}, 0.762329757f, 0},
    {{0.856117725f, 0.132728845f, 0.00514442846f, 0.0387589335f, 0.00150225498f}, 0.732937515f, 0},
    {{0.836544096f, 0.148908019f, 0.00662654778f, 0.044500947f, 0.00198033429f}, 0.699806035f, 0},
};

// Row 0 of each room's circulant feedback matrix; it is orthogonal, so the network loses
// energy only through its line filters.
const float kFeedbackRoom1[5] = {-0.200000003f, 0.174159139f, -0.233070418f, 0.833070397f, 0.425840855f};
const float kFeedbackRoom2[4] = {-0.438829958f, 0.260358036f, 0.438829958f, 0.739641964f};

// The part of a row that is written by hand; BuildRow derives the line count and the matrices. A
// four-line room leaves the last line_length at 0, and lines must point to as many filters as the
// room has lines.
struct RowSource {
  uint32_t rate, room, length;
  const biquad_section_coeffs* input_section;
  float input_gain;
  int32_t input_shift;
  std::array<uint32_t, kRoomMaxLines> line_length;
  const room_line_filter* lines;
  float wet_gain;
};

// clang-format off
const RowSource kRowSources[] = {
    {16000, 1, 4480, &kInput16000, 0.559397221f, 2, {137, 157, 177, 205, 232}, kRoomLines16000Room1, 1.4029634f},
    {16000, 2, 2880, &kInput16000, 0.559397221f, 2, {109, 131, 154, 183}, kRoomLines16000Room2, 2.070539f},
    {32000, 1, 8960, &kInput32000, 0.524039805f, 2, {267, 307, 352, 403, 463}, kRoomLines32000Room1, 1.85726786f},
    {32000, 2, 5760, &kInput32000, 0.524039805f, 2, {218, 259, 309, 367}, kRoomLines32000Room2, 2.84972858f},
    {48000, 1, 13441, &kInput48000, 0.970959783f, 1, {400, 461, 529, 607, 697}, kRoomLines48000Room1, 2.14855814f},
    {48000, 2, 8640, &kInput48000, 0.970959783f, 1, {327, 389, 463, 550}, kRoomLines48000Room2, 3.55660391f},
};
// clang-format on
constexpr size_t kRows = std::size(kRowSources);

// Expands one source into a full row. The cascade configs keep pointers to the coefficient tables
// instead of copies, which works because those tables have static storage.
room_stage_row BuildRow(const RowSource& src) {
  room_stage_row row{};
  row.rate = src.rate;
  row.room = src.room;
  row.length = src.length;
  row.lines = src.room == 1 ? 5 : 4;
  row.inputs = row.outputs = kRoomInputs;
  const float* feedback = src.room == 1 ? kFeedbackRoom1 : kFeedbackRoom2;
  const uint32_t n = row.lines;
  for (uint32_t l = 0; l < n; ++l) {
    // Spreads the lines evenly around the circle, half a step off zero: four lines sit at 45, 135,
    // 225 and 315 degrees. The same weights feed a line and pick it up again, so the output matrix
    // is the transpose of the input matrix.
    const double theta = (2.0 * l + 1.0) * std::numbers::pi / n;
    const float in[3] = {0.5f, static_cast<float>(0.5 * std::cos(theta)),
                         static_cast<float>(0.5 * std::sin(theta))};
    for (uint32_t i = 0; i < kRoomInputs; ++i) {
      row.input_matrix[l][i] = in[i];
      row.output_matrix[i][l] = in[i];
    }
    // Row l is row 0 turned right by l places: in room 1, row 1 starts with 0.4258 and then -0.2.
    for (uint32_t k = 0; k < n; ++k) row.feedback[l][(k + l) % n] = feedback[k];
    row.line_filter[l] = {1, &src.lines[l].section, src.lines[l].gain, src.lines[l].shift};
    row.line_length[l] = src.line_length[l];
  }
  row.input_filter = {1, src.input_section, src.input_gain, src.input_shift};
  // With a dry gain of 0 the output is the tail alone; the caller's input does not pass through
  // while the stage is enabled.
  row.dry_gain = 0.0f;
  row.wet_gain = src.wet_gain;
  return row;
}

// Built once, on the first call, under the language's guard for local statics. The array never
// moves afterwards, so a stage can keep a pointer to its row.
const std::array<room_stage_row, kRows>& Rows() {
  static const std::array<room_stage_row, kRows> rows = [] {
    std::array<room_stage_row, kRows> built{};
    for (size_t i = 0; i < kRows; ++i) built[i] = BuildRow(kRowSources[i]);
    return built;
  }();
  return rows;
}

// Rounds the line up to whole slices and adds one more: 137 samples give (136 / 32 + 2) * 32 =
// 192. Whole slices let the write position wrap exactly to 0.
uint32_t RingSize(uint32_t length) {
  return ((length - 1) / kEngineBlock + 2) * kEngineBlock;
}

// Per-slice temporaries: the filtered inputs, the delayed line outputs and the line inputs.
struct SliceWork {
  float filtered[kRoomInputs][kEngineBlock];
  float delayed[kRoomMaxLines][kEngineBlock];
  float mixed[kRoomMaxLines][kEngineBlock];
  float fed[kRoomMaxLines][kEngineBlock];
};

}  // namespace

// The row handed out is static and must not be freed; on failure *row_out stays as it was.
int render_table_for_rate(const room_stage_key* key, const room_stage_row** row_out) {
  for (const room_stage_row& row : Rows()) {
    if (row.rate == key->rate && row.room == key->room) {
      *row_out = &row;
      return CDSP_OK;
    }
  }
  return CDSP_ERR_UNSUPPORTED;
}

// Both passes walk the same offsets: record, input cascades, line cascades, rings. Without memory
// only the offset advances, so a change to one step must hold for both passes. Offsets are rounded
// to 8 bytes relative to memory, which must itself be aligned for the record.
int room_stage_layout(void* memory, size_t* size_out, const room_stage_row* row) {
  // These checks keep the loops below inside the fixed arrays. The length check also protects the
  // unsigned line_length - kEngineBlock in processing, which would wrap for a shorter line.
  if (row->lines == 0 || row->lines > kRoomMaxLines || row->inputs != kRoomInputs ||
      row->outputs != kRoomInputs)
    return CDSP_ERR_UNSUPPORTED;
  for (uint32_t l = 0; l < row->lines; ++l)
    if (row->line_length[l] < kRoomMinLine) return CDSP_ERR_UNSUPPORTED;

  auto* base = static_cast<uint8_t*>(memory);
  auto* stage = static_cast<room_stage*>(memory);
  if (stage) {
    // Leaves the pointers of unused lines null in a four-line room.
    std::memset(stage, 0, sizeof(*stage));
    stage->row = row;
  }
  size_t at = AlignUp(sizeof(room_stage), 8);
  size_t cascade_size = 0;
  for (uint32_t i = 0; i < kRoomInputs; ++i) {
    // Called in both passes, because the size it reports moves the offset on.
    biquad_cascade_create(stage ? base + at : nullptr, &cascade_size, &row->input_filter);
    if (stage) stage->input_filter[i] = reinterpret_cast<biquad_cascade*>(base + at);
    at = AlignUp(at + cascade_size, 8);
  }
  for (uint32_t l = 0; l < row->lines; ++l) {
    biquad_cascade_create(stage ? base + at : nullptr, &cascade_size, &row->line_filter[l]);
    if (stage) stage->line_filter[l] = reinterpret_cast<biquad_cascade*>(base + at);
    at = AlignUp(at + cascade_size, 8);
  }
  for (uint32_t l = 0; l < row->lines; ++l) {
    const uint32_t size = RingSize(row->line_length[l]);
    if (stage) stage->ring[l] = {0, size, reinterpret_cast<float*>(base + at)};
    // Counts the mirrored slice behind the ring as well: a 137-sample line takes 192 + 32 = 224
    // floats, or 896 bytes.
    at = AlignUp(at + (size_t{size} + kEngineBlock) * sizeof(float), 4);
  }
  if (size_out) *size_out = at;
  // Must come last, since the reset follows the filter and ring pointers set above.
  if (stage) room_stage_reset(stage);
  return CDSP_OK;
}

int output_rev_create(void* memory, size_t* size_out, const room_stage_key* key) {
  const room_stage_row* row = nullptr;
  if (render_table_for_rate(key, &row) != CDSP_OK) return CDSP_ERR_UNSUPPORTED;
  return room_stage_layout(memory, size_out, row);
}

// Needs a stage that has been laid out, as it takes the section counts from the row. Each section
// has two floats of state. It also turns a disabled stage back on.
void room_stage_reset(room_stage* stage) {
  const room_stage_row* row = stage->row;
  for (uint32_t i = 0; i < kRoomInputs; ++i)
    std::memset(stage->input_filter[i]->state, 0, 2 * sizeof(float) * row->input_filter.sections);
  for (uint32_t l = 0; l < row->lines; ++l) {
    std::memset(stage->line_filter[l]->state, 0, 2 * sizeof(float) * row->line_filter[l].sections);
    room_ring& ring = stage->ring[l];
    ring.position = 0;
    std::memset(ring.buffer, 0, (size_t{ring.size} + kEngineBlock) * sizeof(float));
  }
  stage->enabled = 1;
}

void render_part_c_process(cdsp_scratch* scratch, room_stage* stage, const float* in, float* out,
                           uint32_t block) {
  // Filters and rings stand still while the stage is disabled, so an old tail goes on when it is
  // enabled again without a reset.
  if (!stage->enabled) {
    if (in != out) std::memmove(out, in, size_t{kRoomInputs} * block * sizeof(float));
    return;
  }
  const room_stage_row& row = *stage->row;
  const uint32_t n = row.lines;
  // Gives back the arena memory taken below when the function returns; it does nothing without an
  // arena.
  cdsp_scratch_frame mark(scratch);
  SliceWork local;
  SliceWork* work = &local;
  if (scratch) {
    // The 15 spare bytes leave room to round the address up to 16. If the arena is full, the stack
    // copy serves instead.
    void* taken = cdsp_scratch_alloc(scratch, sizeof(SliceWork) + 15);
    if (taken) work = reinterpret_cast<SliceWork*>(AlignUp(reinterpret_cast<uintptr_t>(taken), 16));
  }

  // Runs whole slices only; samples after the last full slice are neither read nor written.
  for (uint32_t t = 0; t + kEngineBlock <= block; t += kEngineBlock) {
    for (uint32_t i = 0; i < kRoomInputs; ++i)
      biquad_cascade_process(stage->input_filter[i], in + i * block + t, work->filtered[i], kEngineBlock);

    for (uint32_t l = 0; l < n; ++l) {
      const room_ring& ring = stage->ring[l];
      // position is the start of the newest slice, so the sample from line_length ago lies
      // line_length - 32 before it. For 137 samples in a ring of 192, back is 105: position 128
      // reads at 23, while position 96 reads at 96 + 192 - 105 = 183 and runs on into the mirrored
      // slice.
      const uint32_t back = row.line_length[l] - kEngineBlock;
      const uint32_t read = ring.position >= back ? ring.position - back : ring.position + ring.size - back;
      std::memcpy(work->delayed[l], ring.buffer + read, sizeof(work->delayed[l]));
      for (uint32_t s = 0; s < kEngineBlock; ++s) {
        float m = 0.0f;
        for (uint32_t i = 0; i < kRoomInputs; ++i) m += row.input_matrix[l][i] * work->filtered[i][s];
        work->mixed[l][s] = m + work->delayed[l][s];
      }
    }

    // A second loop, because every line's feedback needs the mixed slice of all lines. Writing to
    // the rings here is also late enough that each delayed slice has been read.
    for (uint32_t l = 0; l < n; ++l) {
      for (uint32_t s = 0; s < kEngineBlock; ++s) {
        float h = 0.0f;
        for (uint32_t k = 0; k < n; ++k) h += row.feedback[l][k] * work->mixed[k][s];
        work->fed[l][s] = h;
      }
      biquad_cascade_process(stage->line_filter[l], work->fed[l], work->fed[l], kEngineBlock);
      // Flushed before the ring write, so the flushed values are what circulates.
      for (float& h : work->fed[l]) h = flush_tiny(h);
      room_ring& ring = stage->ring[l];
      ring.position = ring.position + kEngineBlock >= ring.size ? 0 : ring.position + kEngineBlock;
      std::memcpy(ring.buffer + ring.position, work->fed[l], sizeof(work->fed[l]));
      // Renews the mirror whenever slice 0 is rewritten; otherwise a read across the end would
      // pick up samples from an earlier round.
      if (ring.position == 0) std::memcpy(ring.buffer + ring.size, work->fed[l], sizeof(work->fed[l]));
    }

    // Sums the delayed slices, not the new line inputs, so the shortest line sets the delay before
    // the tail. Writing in place works because this slice of all inputs was filtered above and
    // x[s] is read before y[s] is stored.
    for (uint32_t o = 0; o < kRoomInputs; ++o) {
      const float* x = in + o * block + t;
      float* y = out + o * block + t;
      for (uint32_t s = 0; s < kEngineBlock; ++s) {
        float wet = 0.0f;
        for (uint32_t l = 0; l < n; ++l) wet += row.output_matrix[o][l] * work->delayed[l][s];
        y[s] = row.wet_gain * wet + row.dry_gain * x[s];
      }
    }
  }
}
