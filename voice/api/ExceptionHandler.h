// The crash hand-off: a handler that passes a crash of the host process to an out-of-process
// crash-generation server, with the dump folder as a custom client-information entry. No such
// server exists on this platform, so registration fails and the library runs without one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Filum::Util {
class LogFrontend;
}

namespace OVConferenceClient {

class ExceptionHandler {
 public:
  virtual ~ExceptionHandler() = default;
};

// One custom client-information entry handed to the server: 256 bytes.
struct CustomInfoEntry {
  static constexpr size_t kFieldLength = 64;
  char16_t name[kFieldLength] = {};
  char16_t value[kFieldLength] = {};
};
static_assert(sizeof(CustomInfoEntry) == 256);

// Each value in pieces of at most 63 characters, one entry per piece under the same name.
// Throws std::invalid_argument for a name over 63 characters and std::length_error past 4096
// entries.
std::vector<CustomInfoEntry> EncodeCustomClientInfo(const std::vector<std::pair<std::u16string, std::u16string>>& pairs);

// The pipe the server listens on.
const std::u16string& CrashServerPipeName();

// Throws std::range_error for invalid UTF-8, std::length_error for an over-long path and
// std::runtime_error when the server cannot be reached.
std::unique_ptr<ExceptionHandler> CreateExceptionHandler(const std::string& folder, int32_t dumpType);

// CreateExceptionHandler with its failures logged ("EXC_HAN0001", "EXC_HAN0002"); none on failure.
std::unique_ptr<ExceptionHandler> InstallExceptionHandler(Filum::Util::LogFrontend& logger, const char* folder,
                                                          int32_t dumpType);

// Has a dump of this process written into the folder now; false when none was written.
bool WriteProcessDump(const char* folder);

}  // namespace OVConferenceClient
