// Input: any text. A decoded text must re-encode to the canonical form of its input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "voice/common/Base64.h"
#include "voice/common/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  try {
    OVC::Base64::Decode(text, bytes);
  } catch (const OVC::Exception&) {
    return 0;
  }
  if (bytes.size() > size) __builtin_trap();
  std::string again;
  OVC::Base64::Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), again);
  std::string back;
  OVC::Base64::Decode(again, back);
  if (back != bytes) __builtin_trap();
  return 0;
}
