// The embedded PNG bytes, generated at build time from res/<id>.png.
#pragma once

#include <cstdint>
#include <span>

struct PngResourceEntry {
  int id;
  std::span<const std::uint8_t> bytes;
};

std::span<const PngResourceEntry> kstPngResources();
