// The capture program's switches: "/<letter>:<value>" words; anything else is ignored and a
// repeated switch keeps its last value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst::appcapture {

struct AppCaptureArgs {
  std::uint32_t targetPid = 0;             // /a: 0 captures the monitor
  int feature = 1;                         // /c: requested AppCaptureFeature
  int dpiAware = 0;                        // /d
  std::optional<std::string> eventName;    // /e: first-write event
  int fps = 0;                             // /f
  bool globalHookMode = false;             // /g:1
  bool hookOnly = false;                   // /h:1
  int monitorIndex = 0;                    // /i
  std::optional<std::string> logFolder;    // /l
  std::optional<std::string> mutexName;    // /m: frame mutex
  std::optional<std::string> mappingName;  // /n: frame mapping
  std::uint32_t parentPid = 0;             // /p
  bool useDuplication = false;             // /s: any non-zero value
  std::optional<std::string> paramsName;   // /v: AppCaptureProcessParams
  int dpiX = 96;                           // /x
  int dpiY = 96;                           // /y
};

// Decimal as the C library's text-to-int reads it: leading blanks, a sign, digits; no digits
// gives 0, and a value beyond int's range is clamped.
int readDecimal(std::string_view text);

AppCaptureArgs parseAppCaptureArgs(const std::vector<std::string>& words);

// What the program needs before it may run: the three object names, the parent and the rate,
// and duplication for a monitor capture. Hook-only copies need none of them.
bool hasRequiredArgs(const AppCaptureArgs& args);

}  // namespace kst::appcapture
