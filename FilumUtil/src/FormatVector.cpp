/*
 * Formats printf-style text into a char vector, growing it until the whole text and its terminator
 * fit.
 */
#include "Filum/Util/FormatVector.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace Filum::Util {
namespace {

constexpr char kFormatFailure[] = "There was an error trying to log";

}  // namespace

int32_t FormatVector(std::vector<char>& buffer, const char* format, va_list args) {
  // Doubling a size of zero would stay at zero.
  if (buffer.empty()) buffer.resize(1);
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(buffer.data(), buffer.size(), format, copy);
  va_end(copy);
  if (length >= 0 && static_cast<size_t>(length) < buffer.size()) {
    buffer.resize(static_cast<size_t>(length) + 1);
    buffer[static_cast<size_t>(length)] = '\0';
    return 1;
  }
  // A negative length is a formatting failure, which more room cannot mend.
  size_t doubled = 2 * buffer.size();
  // With 16 bytes and a 20-character text the buffer becomes 32 and -1 asks for another call.
  if (length >= 0 && doubled <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    buffer.resize(doubled);
    return -1;
  }
  buffer.assign(kFormatFailure, kFormatFailure + sizeof kFormatFailure);
  return 1;
}

void FormatVectorWhole(std::vector<char>& buffer, const char* format, va_list args) {
  // Each pass formats from a copy of args, so the list can serve for several passes.
  while (FormatVector(buffer, format, args) == -1) {
  }
}

}  // namespace Filum::Util
