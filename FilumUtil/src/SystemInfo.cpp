/*
 * Offers a processor feature test, a timeout conversion and small string helpers, mostly for
 * formatting. StringFormat and StringPrintf wrap their arguments and leave the work to
 * StringFormatV, which grows a buffer until the text fits. The functions share no state.
 */
#include "Filum/Util/SystemInfo.h"

#include <cpuid.h>

#include <cstdio>
#include <cstring>

#include "Filum/Util/Lock.h"

namespace Filum::Util {

bool CpuHasSse2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  // Leaf 0 returns the highest supported leaf; leaf 1, read next, holds the SSE2 flag in edx bit
  // 26.
  if (eax == 0) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  return (edx >> 26) & 1;
}

// A null result stands for no time limit, as select() takes it. Other values fill out: 1500 ms
// becomes 1 s and 500000 us, and negative ones become 0.
timeval* MsToTimeval(int64_t timeoutMs, timeval* out) {
  if (timeoutMs == kTimeInfinite) return nullptr;
  if (timeoutMs < 0) timeoutMs = 0;
  int64_t seconds = timeoutMs / 1000;
  out->tv_sec = seconds > 2147483647 ? 2147483647 : seconds;
  out->tv_usec = (timeoutMs % 1000) * 1000;
  return out;
}

int FormatMessage(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vsnprintf(buffer, size, format, args);
  va_end(args);
  buffer[size - 1] = '\0';
  // The C library reports the full length of a cut text; callers expect a negative result then.
  if (result >= 0 && static_cast<size_t>(result) >= size) return -1;
  return result;
}

char* CopyString(char* buffer, const char* source, size_t size) {
  if (size == 0) return nullptr;
  // strncpy leaves no terminator when source fills the buffer, hence the write below: "abcdef"
  // with size 4 gives "abc".
  strncpy(buffer, source, size);
  buffer[size - 1] = '\0';
  return buffer;
}

bool StringFormatV(std::string& out, const char* format, va_list args) {
  size_t capacity = std::max(out.size(), 2 * strlen(format));
  if (capacity == 0) capacity = 1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string buffer(capacity, '\0');
    va_list copy;
    // vsnprintf uses up the list it is given, so each attempt needs a fresh copy.
    va_copy(copy, args);
    int n = vsnprintf(buffer.data(), capacity, format, copy);
    va_end(copy);
    if (n < 0) {
      capacity *= 2;
      continue;
    }
    if (static_cast<size_t>(n) >= capacity) {
      // n excludes the terminator: 10 characters need a capacity of 11.
      capacity = static_cast<size_t>(n) + 1;
      continue;
    }
    buffer.resize(static_cast<size_t>(n));
    out = std::move(buffer);
    return true;
  }
  return false;
}

bool StringFormat(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = StringFormatV(out, format, args);
  va_end(args);
  return ok;
}

std::string StringPrintf(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  bool ok = StringFormatV(out, format, args);
  va_end(args);
  return ok ? out : std::string();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string GetOsVersionString() { return "Unknown - system call GetVersionEx failed"; }
std::string GetOsVersionNumber() { return ""; }
bool IsVistaOrLater() { return false; }

}  // namespace Filum::Util
