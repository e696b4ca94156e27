/*
 * Turns voice frame records into packed output in two ways. Each create function serves two
 * passes: with null memory it measures, and with memory it builds the packer and its codec in one
 * block, so a single free releases them. In the first way a frame goes through the converter, if
 * there is one, and is appended to a payload writer. In the second, level, rate and direction go
 * into a list record, while the mono plane is copied or encoded into the caller's buffer. The
 * reset functions do nothing.
 */
#include "voice/engine/packers.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Rounds up to a multiple of 32: 33 gives 64, and 64 stays 64. aligned_alloc wants a size that is
// a multiple of its alignment, and the same rounding sets the offsets inside the blocks.
size_t Align32(size_t n) { return (n + 31) & ~size_t{31}; }

bool NeedsConverter(uint32_t kind) { return kind != PSPACE_KIND_EMPTY && kind != PSPACE_KIND_CODED; }

// Calls Create with the same config for both passes, so the measured size fits what is built. On
// failure *out stays null and the result is Create's own code, or -1 when the allocation fails.
template <class T, class C, int (*Create)(void*, size_t*, const C*)>
int NewBlock(T** out, const C* config) {
  *out = nullptr;
  size_t size = 0;
  int result = Create(nullptr, &size, config);
  if (result != 0) return result;
  void* memory = std::aligned_alloc(32, Align32(size));
  if (!memory) return -1;
  result = Create(memory, nullptr, config);
  // Create does not release the block when its second pass fails, so it is given back here.
  if (result != 0) {
    std::free(memory);
    return result;
  }
  *out = static_cast<T*>(memory);
  return 0;
}

// No destructor runs, so a packer must not gain members that need one. Clearing the caller's
// pointer makes a second free do nothing.
template <class T>
void FreeBlock(T** block) {
  if (!block || !*block) return;
  std::free(*block);
  *block = nullptr;
}

int32_t LevelWord(const pspace* f) { return f->level_q15; }

}  // namespace

int ovc3_packer_create(void* memory, size_t* size, const ovc3_packer_config* config) {
  const bool convert = NeedsConverter(config->kind);
  // Rate and frame length are the same on both sides, so the conversion is one of kind alone.
  const ovc3_codec_config cc{config->kind, PSPACE_KIND_CODED, config->sample_rate, config->frame_ms,
                             config->sample_rate, config->frame_ms, config->transform_elements ? 5u : 3u,
                             config->bitrate_a, config->bitrate_b};
  size_t codec_size = 0, record_size = 0;
  if (convert) {
    const int result = ovc3_codec_setup(nullptr, &codec_size, &cc);
    if (result != 0) return result;
  }
  const pspace_config rc{PSPACE_KIND_CODED, config->sample_rate, config->frame_ms, 5, 48000, 48000, 1};
  if (convert && pspace_layout(nullptr, &record_size, &rc) != 0) return -2;
  // Offsets count from the start of the block. If the packer takes 48 bytes, the codec starts at
  // 64, and a codec of 100 bytes puts the record at 192.
  const size_t codec_at = Align32(sizeof(ovc3_packer));
  const size_t record_at = Align32(codec_at + codec_size);
  if (size) *size = record_at + record_size;
  if (!memory) return 0;
  auto* base = static_cast<uint8_t*>(memory);
  auto* p = new (memory) ovc3_packer{};
  p->config = *config;
  p->random = config->seed ? config->seed : 1;
  // Without conversion both pointers stay null from the initialisation above, and process then
  // packs the frame as it came.
  if (convert) {
    const int result = ovc3_codec_setup(base + codec_at, nullptr, &cc);
    if (result != 0) return result;
    p->converter = reinterpret_cast<ovc3_codec*>(base + codec_at);
    p->coded = reinterpret_cast<pspace*>(base + record_at);
    pspace_layout(p->coded, nullptr, &rc);
  }
  return 0;
}

int ovc3_packer_new(ovc3_packer** out, const ovc3_packer_config* config) {
  return NewBlock<ovc3_packer, ovc3_packer_config, ovc3_packer_create>(out, config);
}
void ovc3_packer_free(ovc3_packer** packer) { FreeBlock(packer); }
int ovc3_packer_reset(ovc3_packer*) { return 0; }

// Apart from mono, the formats must match one of the known sets exactly. Mono with the three field
// planes gives 3; a partial or mixed set gives 8 alone, which drops the mono bit as well.
uint32_t ovc3_packer_group_flags(const pspace* frame, uint32_t transform_elements) {
  uint32_t flags = (frame->formats & PSPACE_MONO) ? 1 : 0;
  const uint32_t rest = frame->formats & ~uint32_t{PSPACE_MONO};
  if (rest == (PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3)) flags |= 2;
  else if (rest == (PSPACE_GROUP_1 | PSPACE_GROUP_2 | PSPACE_GROUP_3 | PSPACE_GROUP_PARAMS) ||
           rest == (PSPACE_GROUP_1 | PSPACE_CODED_FRAME))
    flags |= 4;
  else if (rest != 0) flags = 8;
  // With transform elements the field planes travel as the transform group, so 3 becomes 5.
  if (transform_elements && (flags & 2)) flags = (flags & ~2u) | 4;
  return flags;
}

int ovc3_packer_process(ovc3_packer* p, cdsp_scratch* scratch, ovc_payload_writer* writer, const pspace* frame,
                        uint32_t bitrate_a, uint32_t bitrate_b, uint32_t chooser_flag, uint32_t transform_elements) {
  const pspace* packed = frame;
  if (frame->kind != PSPACE_KIND_EMPTY && p->converter) {
    const uint32_t flags = ovc3_packer_group_flags(frame, transform_elements);
    ovc3_codec_process(scratch, p->converter, frame, p->coded, flags, bitrate_a, bitrate_b);
    packed = p->coded;
  }
  ovc_payload_add_frame(writer, packed, chooser_flag, &p->random);
  return 0;
}

int ovc2_packer_create(void* memory, size_t* size, const ovc2_packer_config* config) {
  // Only these two kinds need an encoder. Empty and coded frames get a packer without one, and
  // other kinds are turned down before a size is reported.
  const bool encode = config->kind == PSPACE_KIND_TRANSFORM || config->kind == PSPACE_KIND_PCM;
  if (!encode && config->kind != PSPACE_KIND_EMPTY && config->kind != PSPACE_KIND_CODED) return -2;
  const tcse_config ec{config->sample_rate, config->kind == PSPACE_KIND_TRANSFORM ? 1u : 0u, 0, 1};
  size_t encoder_size = 0;
  if (encode) {
    const int result = tcse_create(nullptr, &encoder_size, &ec);
    if (result != 0) return result;
  }
  const size_t encoder_at = Align32(sizeof(ovc2_packer));
  if (size) *size = encoder_at + encoder_size;
  if (!memory) return 0;
  auto* p = new (memory) ovc2_packer{};
  p->config = *config;
  if (encode) {
    const int result = tcse_create(static_cast<uint8_t*>(memory) + encoder_at, nullptr, &ec);
    if (result != 0) return result;
    p->encoder = reinterpret_cast<tcse*>(static_cast<uint8_t*>(memory) + encoder_at);
  }
  return 0;
}

int ovc2_packer_new(ovc2_packer** out, const ovc2_packer_config* config) {
  return NewBlock<ovc2_packer, ovc2_packer_config, ovc2_packer_create>(out, config);
}
void ovc2_packer_free(ovc2_packer** packer) { FreeBlock(packer); }
int ovc2_packer_reset(ovc2_packer*) { return 0; }

// Fills `single` when given and `record` otherwise. The data pointer is set to null when nothing
// was coded, so the caller must set it again before each frame.
int ovc2_packer_process(ovc2_packer* p, cdsp_scratch* scratch, const pspace* frame, uint32_t bitrate,
                        ovc2_frame* record, ovc2_single* single) {
  uint8_t* data = const_cast<uint8_t*>(single ? single->data : record->data);
  uint32_t bytes = 0;
  if (single) {
    single->level = LevelWord(frame);
    single->rate_code = ovc2_rate_code(bitrate);
  } else {
    record->level = LevelWord(frame);
    record->rate_code = ovc2_rate_code(bitrate);
    record->gain = pspace_port_gain(frame);
    double degrees = angle_q15_to_deg(frame->tag_g);
    // The record holds angles from 0 up, so -90 degrees is stored as 270.
    if (degrees < 0) degrees += 360.0;
    record->angle_deg = static_cast<float>(degrees);
    record->no_voice = frame->activity == 0 ? 1 : 0;
    record->valid = 1;
  }
  uint32_t n = 0;
  const void* plane = (frame->formats & PSPACE_MONO) ? pspace_get_buffer(frame, PSPACE_MONO, &n) : nullptr;
  bool coded = false;
  if (plane && data) {
    if (frame->kind == PSPACE_KIND_CODED) {
      // A coded plane is copied whole or left out, since a shortened one would not be a complete
      // frame.
      if (n <= tcse_max_bytes(48000)) {
        std::memcpy(data, plane, n);
        bytes = n;
        coded = n > 0;
      }
    } else if (p->encoder) {
      const float* inputs[1] = {static_cast<const float*>(plane)};
      const uint32_t bitrates[2] = {bitrate, bitrate};
      uint32_t sizes[2] = {0, 0};
      if (tcs_encode(p->encoder, scratch, inputs, bitrates, sizes, data) == 0) {
        // The encoder reports its output in two parts, and the record carries their sum: 60 and 20
        // give 80.
        bytes = sizes[0] + sizes[1];
        coded = bytes > 0;
      }
    }
  }
  if (single) {
    single->bytes = coded ? bytes : 0;
    if (!coded) single->data = nullptr;
  } else {
    record->bytes = coded ? bytes : 0;
    if (!coded) record->data = nullptr;
  }
  return 0;
}
