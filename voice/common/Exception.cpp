/*
 * Builds the texts and codes that the voice helpers put into their exceptions. An errno value is
 * turned into the library's Windows numbering, looked up as a system text, bracketed and joined to
 * the caller's message. errno is read while the exception is being constructed, so a call made
 * between the failure and the throw can replace the code.
 */
#include "voice/common/Exception.h"

#include <cctype>
#include <cerrno>

#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/SystemHelpers.h"

namespace OVC {
namespace {

std::string WithErrorText(const std::string& message, uint32_t code) {
  return message + " " + GetErrorText(code) + ".";
}

}  // namespace

ExceptionWithErrorCode::ExceptionWithErrorCode(const std::string& message)
    : Exception(WithErrorText(message, LastSystemError())) {}

ExceptionWithErrorCode::ExceptionWithErrorCode(const char* message)
    : Exception(WithErrorText(message != nullptr ? message : "", LastSystemError())) {}

std::string BracketErrorText(uint32_t code, const std::string& systemText) {
  size_t end = systemText.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(systemText[end - 1]))) --end;
  // A system text of nothing but white space counts as missing. The unsigned code keeps to_string
  // from writing a sign: 0xFFFFFFFF gives 4294967295.
  if (end == 0) return "[Error code: " + std::to_string(code) + "]";
  return "[" + systemText.substr(0, end) + "]";
}

std::string GetErrorText(uint32_t code) {
  return BracketErrorText(code, Filum::Util::SystemMessageOrEmpty(static_cast<int32_t>(code)));
}

uint32_t LastSystemError() { return static_cast<uint32_t>(Filum::Util::Posix::SystemCodeFromErrno(errno)); }

uint32_t CheckedCast(int32_t value) {
  if (value < 0) throw Exception(kConversionError);
  return static_cast<uint32_t>(value);
}

}  // namespace OVC
