// Pointer composition with shapes of any type, size, pitch and position over a small screen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kstAppCapture/program/PointerCompose.h"
#include "fuzz/FuzzInput.h"

using kst::fuzz::take;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kst::appcapture;
  // The remainder plus one gives 1 to 64, so neither side of the screen is ever zero.
  const int screenW = 1 + take<std::uint8_t>(data, size) % 64;
  const int screenH = 1 + take<std::uint8_t>(data, size) % 64;
  PointerInfo pointer;
  // Types 0 to 5 mix known values with unknown ones such as 3.
  pointer.shapeInfo.type = take<std::uint8_t>(data, size) % 6;
  pointer.shapeInfo.width = take<std::uint32_t>(data, size);
  pointer.shapeInfo.height = take<std::uint32_t>(data, size);
  pointer.shapeInfo.pitch = take<std::uint32_t>(data, size);
  pointer.x = take<std::int32_t>(data, size);
  pointer.y = take<std::int32_t>(data, size);
  pointer.visible = true;
  // Whatever input is left becomes the shape, so its length seldom agrees with the width, height
  // and pitch read above, which stay unbounded on purpose of reaching the size checks.
  pointer.shapeBuffer.assign(data, data + size);
  pointer.bufferSize = static_cast<std::uint32_t>(size);
  std::vector<std::uint32_t> target(static_cast<std::size_t>(screenW) * screenH, 0xFF336699u);
  std::vector<std::uint32_t> background = target;
  const Surface t{target.data(), screenW, screenH, screenW};
  const Surface b{background.data(), screenW, screenH, screenW};
  CombinedPointer out;
  ProcessMonoMask(true, b, pointer, &out);
  ProcessMonoMask(false, b, pointer, &out);
  drawPointer(t, b, pointer);
  // The answers of the three calls are ignored: a run fails only by a crash or a sanitizer report.
  return 0;
}
