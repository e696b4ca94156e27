// printf-style formatting into a growing buffer.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <vector>

namespace Filum::Util {

// 1 when the buffer holds the complete text and its NUL; -1 when the buffer was doubled
// and the caller must call again with the same format and arguments. When the buffer can
// grow no further or the format fails, the text becomes "There was an error trying to log".
int32_t FormatVector(std::vector<char>& buffer, const char* format, va_list args);

// Calls FormatVector until the text is complete.
void FormatVectorWhole(std::vector<char>& buffer, const char* format, va_list args);

}  // namespace Filum::Util
