// Small self-contained helpers: the SSE2 test, select-style time values, bounded formatting
// and copying into fixed buffers, growing printf, and the operating-system description.
#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Filum::Util {

bool CpuHasSse2();
// Null for the unlimited time-out; negative counts as 0; seconds are capped at INT32_MAX.
timeval* MsToTimeval(int64_t timeoutMs, timeval* out);
// Always terminates the buffer (size at least 1); returns the formatter's result.
int FormatMessage(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Null for size 0; otherwise the buffer, cut and terminated.
char* CopyString(char* buffer, const char* source, size_t size);
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool StringFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool StringFormatV(std::string& out, const char* format, va_list args);
bool EndsWith(const std::string& text, const std::string& suffix);

// This platform has no Windows version query: these answer as for a failed query.
std::string GetOsVersionString();
std::string GetOsVersionNumber();
bool IsVistaOrLater();

}  // namespace Filum::Util
