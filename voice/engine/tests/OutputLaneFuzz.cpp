// Input: two selector bytes, then a device database payload from outside. The output-device
// record read out of it (channels, switches, equaliser sections, gains, limiter threshold)
// builds an output lane, which then plays a few blocks of a decoded stream and a local stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "voice/engine/conference.h"
#include "voice/engine/device_db.h"
#include "voice/engine/output_lane.h"
#include "voice/engine/pspace.h"

namespace {

// Writes a ramp from -0.5 to 0.495 to all seven planes and reports a channel count anywhere from 0
// to 8, so the lane also meets a count beyond seven. The sample counter doubles as the source of
// angle, gain and count: started at 1, it stands at 1 + 7 * 640 = 4481 after the first call, and
// 4481 % 9 is 8.
int Tone(int32_t, uint32_t* count, float* const* channels, int32_t* angles, int32_t*, int32_t*,
         int32_t* gains, int32_t*, void* context) {
  auto* t = static_cast<uint32_t*>(context);
  for (uint32_t u = 0; u < 7; ++u)
    for (uint32_t n = 0; n < 640; ++n) channels[u][n] = float(int32_t((*t)++ % 200) - 100) * 0.005f;
  angles[0] = int32_t(*t * 2654435761u);  // any angle, also extreme ones
  gains[0] = int32_t(*t);
  *count = *t % 9;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kTypes[] = {0, 3, 4, 5, 6, 7, 8};
  const uint32_t type = kTypes[data[0] % 7];
  const uint32_t rates[] = {32000, 16000, 8000};
  const uint32_t rate = rates[data[1] % 3];
  const uint32_t block = rate / 50;
  // The fuzzer's input must not be written to, so the payload is copied into a buffer with room
  // for a zero byte right behind it.
  auto payload = std::make_unique<uint8_t[]>(size);
  std::memcpy(payload.get(), data + 2, size - 2);
  payload[size - 2] = 0;
  if (cdsp_verify_database(payload.get(), size - 2) != 0) return 0;
  const cdsp_device_key key{"d", "h", 1, 1151, 292, 0, "Linux", "6", 0, 0, type, 0};
  cdsp_output_device_info* info = nullptr;
  cdsp_get_output_device_info(&key, &info, payload.get());
  cdsp_output_lane* lane = nullptr;
  if (info && cdsp_output_lane_create(&lane, rate, block, 2, &Tone, info, rate, type) == 0) {
    // Must outlive the lane: destroying a lane calls its open local streams once more, and Tone
    // writes through this pointer.
    uint32_t phase = 1;
    int32_t id = -1;
    cdsp_output_lane_insert_local_stream(lane, &phase, &id);
    pspace* frame = nullptr;
    const pspace_config pc{PSPACE_KIND_TRANSFORM, rate, 20, 5, 48000, 48000, 1};
    std::vector<float> values(block, 0.01f), mix(block), out(size_t{lane->channels} * block);
    if (pspace_create(&frame, &pc) == 0) {
      const cdsp_conf_renderer renderer = cdsp_output_lane_renderer(lane);
      const int32_t irs = 1, mute = 1;
      for (int b = 0; b < 4; ++b) {
        pspace_remove_all(frame);
        pspace_attach_buffer(frame, values.data(), block * sizeof(float), PSPACE_MONO, PSPACE_KIND_TRANSFORM);
        frame->sample_rate = rate;
        frame->frame_ms = 20;
        frame->activity = 2;
        // Blocks 0 and 1 carry a frame, 2 and 3 do not. IRS goes on in block 1 and mute in block
        // 2, so the later blocks run with both set while the stream has stopped.
        if (b < 2) renderer.render_frame(renderer.lane, 0, frame, 1.0f, mix.data());
        renderer.add_block(renderer.lane, 0, mix.data(), 1.0f);
        if (b == 1) cdsp_param_write(lane->params, OUT_ENABLE_IRS, 0, 1, &irs);
        if (b == 2) cdsp_param_write(lane->params, OUT_MUTE, 0, 1, &mute);
        cdsp_output_lane_step_fade(lane);
        cdsp_output_lane_run(lane, out.data(), 1, 1);
      }
      pspace_destroy(&frame);
    }
    cdsp_output_lane_destroy(&lane);
  }
  // Reached on both outcomes of the lane's creation, and also with info still null when no record
  // was found.
  cdsp_free_output_device_info(&info);
  return 0;
}
