/*
 * Turns argument and result values of API calls into text and passes finished result lines to an
 * ApiCallLog record. The FormatLogValue overloads either convert simple values themselves or hand
 * structured ones to the printers of OVCL_Text, collecting their output in a string stream. The
 * result helpers return the value they log, except for the void one, so a caller can log and
 * return in one statement.
 */
#include "voice/client/OVCL_ApiLog.h"

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <vector>

#include "Filum/Util/FormatVector.h"
#include "voice/client/OVCL_Text.h"

namespace OVCL {

std::string FormatLogValue(bool value) { return value ? "1" : "0"; }

std::string FormatLogValue(float value) {
  // Default stream precision applies, six significant digits: 0.5 gives "0.5" and 1234567 gives
  // "1.23457e+06".
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string FormatLogValue(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

std::string FormatLogValue(const char* text) { return cStringToString(text); }

std::string FormatLogValue(const unsigned char* character) {
  if (character == nullptr) return "(NULL)";
  return std::string(1, static_cast<char>(*character));
}

std::string FormatLogValue(const OVCL_LibraryConfig* config) {
  if (config == nullptr) return "(NULL)";
  std::ostringstream out;
  printLibraryConfig(out, *config);
  return out.str();
}

std::string FormatLogValue(const OVCL_ProcessingSwitches* switches) {
  if (switches == nullptr) return "(NULL)";
  std::ostringstream out;
  printProcessingSwitches(out, *switches);
  return out.str();
}

std::string FormatLogValue(const OVCL_DeviceId* id) {
  return id != nullptr ? deviceIdToString(*id) : "(NULL)";
}

std::string FormatLogValue(const OVCL_WaveFormat& format) {
  std::ostringstream out;
  printWaveFormat(out, format);
  return out.str();
}

int32_t LogApiResult(Filum::Util::ApiCallLog& record, int32_t result, int32_t level) {
  return record.LogResult(result, level);
}

int32_t LogApiResultWithDetail(Filum::Util::ApiCallLog& record, int32_t result, const char* format, ...) {
  std::vector<char> detail;
  va_list args;
  va_start(args, format);
  // The caller's arguments are expanded here, once, and the finished text then travels as the
  // argument of "%s". Passing it as the format itself would make a percent sign inside a logged
  // value act as a conversion.
  Filum::Util::FormatVectorWhole(detail, format, args);
  va_end(args);
  return record.LogResultWithDetail(result, "%s", detail.data());
}

void LogApiVoid(Filum::Util::ApiCallLog& record, const char* format, ...) {
  std::vector<char> detail;
  va_list args;
  va_start(args, format);
  Filum::Util::FormatVectorWhole(detail, format, args);
  va_end(args);
  record.LogVoidWithDetail("%s", detail.data());
}

void* LogApiPointerResult(Filum::Util::ApiCallLog& record, void* result) {
  record.LogResult(FormatLogValue(static_cast<const void*>(result)));
  return result;
}

}  // namespace OVCL
