/*
 * Codes one frame of float time samples into an RTP payload: the samples, or silence, go to a
 * stack buffer, are resampled in place when the rates differ, rounded to 16 bits and handed to the
 * G.711, G.722 or G.729 coder. std_packer_create runs first, once with null memory to learn the
 * size and once to place the state. The first std_packer_process call makes the codec library's
 * state, which std_packer_release must free before the caller drops the block. That state carries
 * over from frame to frame, so one packer serves one stream, in order.
 */
#include "voice/engine/std_packer.h"

// The library's header declares C functions without C linkage.
extern "C" {
#include <bcg729/encoder.h>
}
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "voice/engine/codec_table.h"

namespace {

// Rounds up to a multiple of 8, so 13 gives 16; the resampler's state starts at such an offset
// behind the struct.
size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// 1440 samples; the stack buffers of std_packer_process rely on std_packer_create refusing rates
// above 48000.
constexpr uint32_t kLargestSamples = 48000 * 30 / 1000;

// Full scale is 1.0: 0.5 gives 16384, while 1.0 would give 32768 and is held at 32767.
int16_t ToPcm16(float v) {
  const float scaled = std::nearbyint(v * 32768.0f);
  if (!(scaled >= -32768.0f)) return -32768;  // NaN too
  return static_cast<int16_t>(std::min(scaled, 32767.0f));
}

bool IsG729(int codec) { return codec == CDSP_CODEC_G729A || codec == CDSP_CODEC_G729AB; }

bool HasCoder(int codec) {
  return codec == CDSP_CODEC_G711A || codec == CDSP_CODEC_G711U || codec == CDSP_CODEC_G722 || IsG729(codec);
}

// Makes the codec library's state on first use, so a layout never allocates.
bool EnsureEncoder(std_packer* p) {
  // G.711 needs no library state and passes with encoder still null. A failed creation also leaves
  // it null, so the next frame tries again.
  if (p->encoder) return true;
  if (p->config.codec == CDSP_CODEC_G722)
    p->encoder = g722_encode_init(nullptr, 64000, 0);
  else if (IsG729(p->config.codec))
    p->encoder = initBcg729EncoderChannel(p->config.codec == CDSP_CODEC_G729AB ? 1 : 0);
  else
    return true;
  return p->encoder != nullptr;
}

}  // namespace

int std_packer_create(void* memory, size_t* size, const std_packer_config* config) {
  const int codec = config->codec;
  if (!HasCoder(codec)) return -2;
  if (config->frame_ms != cdsp_codec_frame_ms(codec)) return -9;
  if (config->sample_rate == 0 || config->sample_rate > 48000) return -2;
  const uint32_t codec_rate = cdsp_codec_native_rate(codec, config->sample_rate);
  const uint32_t in_samples = config->sample_rate * config->frame_ms / 1000;
  size_t resampler_size = 0;
  const cdsp_resampler_config rc{codec_rate, config->sample_rate, in_samples, 1};
  const bool resample = codec_rate != config->sample_rate;
  // The sizing pass already asks the resampler about the rates, so an unsupported pair is refused
  // before anything is placed.
  if (resample && cdsp_resampler_init(nullptr, &resampler_size, &rc) != 0) return -2;
  const size_t resampler_at = Align8(sizeof(std_packer));
  if (size) *size = resampler_at + resampler_size;
  if (!memory) return 0;
  auto* p = new (memory) std_packer{};
  p->config = *config;
  p->codec_rate = codec_rate;
  p->in_samples = in_samples;
  p->codec_samples = codec_rate * config->frame_ms / 1000;
  if (resample) {
    p->resampler = reinterpret_cast<cdsp_resampler*>(static_cast<uint8_t*>(memory) + resampler_at);
    if (cdsp_resampler_init(p->resampler, nullptr, &rc) != 0) return -2;
  }
  return 0;
}

// Takes null and a packer that never coded a frame; clearing the pointer keeps a second call from
// freeing twice.
void std_packer_release(std_packer* p) {
  if (!p || !p->encoder) return;
  if (p->config.codec == CDSP_CODEC_G722)
    g722_encode_free(static_cast<g722_encode_state_t*>(p->encoder));
  else if (IsG729(p->config.codec))
    closeBcg729EncoderChannel(static_cast<bcg729EncoderChannelContextStruct*>(p->encoder));
  p->encoder = nullptr;
}

int std_packer_process(std_packer* p, cdsp_scratch* scratch, const pspace* frame, uint8_t* packet,
                       uint32_t capacity) {
  if (!EnsureEncoder(p)) return -1;
  // Starts as silence, which remains when the frame has no PCM plane and behind a plane shorter
  // than the frame.
  float samples[kLargestSamples] = {};
  uint32_t bytes = 0;
  const auto* plane = static_cast<const float*>(pspace_get_buffer(frame, PSPACE_MONO, &bytes));
  if (plane && frame->kind == PSPACE_KIND_PCM)
    std::memcpy(samples, plane, std::min<size_t>(bytes, p->in_samples * sizeof(float)));
  if (p->resampler) cdsp_resampler_run(p->resampler, scratch, samples, samples);
  int16_t pcm[kLargestSamples];
  for (uint32_t i = 0; i < p->codec_samples; ++i) pcm[i] = ToPcm16(samples[i]);

  const int codec = p->config.codec;
  if (codec == CDSP_CODEC_G711A || codec == CDSP_CODEC_G711U) {
    if (capacity < p->codec_samples) return -4;
    for (uint32_t i = 0; i < p->codec_samples; ++i)
      packet[i] = codec == CDSP_CODEC_G711A ? linear_to_alaw(pcm[i]) : linear_to_ulaw(pcm[i]);
    return static_cast<int>(p->codec_samples);
  }
  if (codec == CDSP_CODEC_G722) {
    // Two samples share a byte: 320 samples give 160 bytes.
    const uint32_t size = p->codec_samples / 2;
    if (capacity < size) return -4;
    return g722_encode(static_cast<g722_encode_state_t*>(p->encoder), packet, pcm,
                       static_cast<int>(p->codec_samples));
  }
  // G.729: 10 ms steps of 10 bytes; with annex B a step may give a 2-byte silence descriptor
  // (which ends the payload) or nothing; every step runs so the coder's state follows the input.
  uint8_t coded[10 * 3];
  uint32_t size = 0;
  bool descriptor = false;
  for (uint32_t at = 0; at < p->codec_samples; at += 80) {
    uint8_t step[10];
    uint8_t length = 0;
    bcg729Encoder(static_cast<bcg729EncoderChannelContextStruct*>(p->encoder), pcm + at, step, &length);
    // The coder has already run here, so only its output is dropped. A 10-byte step followed by a
    // descriptor gives a payload of 12 bytes.
    if (descriptor || length == 0) continue;
    std::memcpy(coded + size, step, length);
    size += length;
    descriptor = length == 2;
  }
  // The size is known only after all steps, so the coder's state has already moved on when -4 is
  // returned.
  if (capacity < size) return -4;
  std::memcpy(packet, coded, size);
  return static_cast<int>(size);
}
