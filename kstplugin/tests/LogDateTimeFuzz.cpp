// The page's date-time text and a log file's bytes as the upload reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "LogDecryption.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  long long seconds = 0;
  KST::readLogDateTime(std::string(reinterpret_cast<const char*>(data), size), seconds);
  std::vector<unsigned char> out(size);
  if (KST::decryptLogBuffer(out.data(), data, size) > size) __builtin_trap();
  return 0;
}
