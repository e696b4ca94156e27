// How argument and result values of the library's public methods become text in their API
// call lines, and the helpers that write the result lines.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "Filum/Util/ApiCallLog.h"
#include "voice/client/OVCL_Types.h"

namespace OVCL {

inline constexpr char kLibraryApiLogName[] = "OVCL_Library_API";
inline constexpr char kClientApiLogName[] = "OVCL_Client_API";

// Enumeration arguments print as numbers; signed as signed, unsigned as unsigned decimal.
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
std::string FormatLogValue(T value) {
  if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<int64_t>(value));
  } else {
    return std::to_string(static_cast<uint64_t>(value));
  }
}
std::string FormatLogValue(bool value);
std::string FormatLogValue(float value);
// As printf's "%p" writes it.
std::string FormatLogValue(const void* pointer);
template <typename R, typename... A>
std::string FormatLogValue(R (*function)(A...)) {
  return FormatLogValue(reinterpret_cast<const void*>(function));
}
// The text; null gives "(NULL)".
std::string FormatLogValue(const char* text);
// One character (the device database's first byte); null gives "(NULL)".
std::string FormatLogValue(const unsigned char* character);
std::string FormatLogValue(const OVCL_LibraryConfig* config);
std::string FormatLogValue(const OVCL_ProcessingSwitches* switches);
// 48 hexadecimal digits.
std::string FormatLogValue(const OVCL_DeviceId* id);
std::string FormatLogValue(const OVCL_WaveFormat& format);

int32_t LogApiResult(Filum::Util::ApiCallLog& record, int32_t result, int32_t level = -1);
int32_t LogApiResultWithDetail(Filum::Util::ApiCallLog& record, int32_t result, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogApiVoid(Filum::Util::ApiCallLog& record, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The result line of a method that returns a handle.
void* LogApiPointerResult(Filum::Util::ApiCallLog& record, void* result);

}  // namespace OVCL
