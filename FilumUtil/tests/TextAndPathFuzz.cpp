// Hexadecimal texts and dumps are read back from files, and path texts come from
// configuration: the readers must fail cleanly and the text operations keep their laws.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Filum/Util/Path.h"
#include "Filum/Util/TextHelpers.h"

using namespace Filum::Util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string bytes = HexDecode(input);
  if (!bytes.empty() && HexEncode(bytes, false) != ToLower(input)) __builtin_trap();
  HexDumpDecode(input);
  if (HexDumpDecode(HexDump(input, size % 2 == 0)) != input) __builtin_trap();

  if (Path::Concatenate(Path::SplitPath(input)) != input) __builtin_trap();
  if (!input.empty() && Path::Concatenate(Path::SplitExtensions(input)) != input) __builtin_trap();
  const std::string normal = Path::Normalize(input);
  if (Path::Normalize(normal) != normal) __builtin_trap();
  if (Path::IsAbsolute(input) != Path::IsAbsolute(normal)) __builtin_trap();
  if (normal.find("/./") != std::string::npos || normal.find("//") != std::string::npos) __builtin_trap();
  BaseName(input.c_str());
  return 0;
}
