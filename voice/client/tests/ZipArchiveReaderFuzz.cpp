// Input: arbitrary bytes taken as a zip image. Every member is read until the reader ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "voice/client/ZipArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OVCL::ZipArchiveReader reader(std::string(reinterpret_cast<const char*>(data), size));
  for (int members = 0; members < 64 && !reader.done(); ++members) reader.readNext();
  return 0;
}
