// What the plug-in and the capture program both build against: the parameters block's layout,
// the quit message and the exit codes.
#pragma once

#include <cstddef>

namespace kst::appcapture {

// AppCaptureProcessParams: int32 requested mechanism, int32 delivered mechanism, then one byte
// each for the info bar, mouse capture and the magnifier, and a reserved byte.
constexpr std::size_t kAppCaptureProcessParamsSize = 12;
constexpr std::size_t kRequestedFeatureOffset = 0;
constexpr std::size_t kDeliveredFeatureOffset = 4;
constexpr std::size_t kInfoBarEnabledOffset = 8;
constexpr std::size_t kMouseCaptureEnabledOffset = 9;
constexpr std::size_t kMagnifierCaptureEnabledOffset = 10;

inline constexpr const char* kQuitMessageName = "134505AC-74D9-479B-8636-E3AF6EBDFE5B";

// AppCaptureExitCode.
constexpr int kExitCaptured = 0;
constexpr int kExitFailed = -1;
constexpr int kExitLegacyWanted = -2;

}  // namespace kst::appcapture
