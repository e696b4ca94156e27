// The bodies of the INFO requests the call manager sends about the client itself
// ("application/system_info+xml"): the device report and the echo-canceller mode.
#pragma once

#include <cstdint>
#include <string>

#include "marrow/clientcore/callmanager/LocalMediaInfo.h"

namespace kst_loft {

// The empty-element form: the XML declaration, <root>, 3 spaces <primitive>, 6 spaces
// <text/>, 3 spaces </primitive>, </root>, each line ended by CR LF. `text` is copied as it
// stands, so it may carry attributes and further elements.
std::string buildControlXmlEmpty(const std::string& root, const std::string& primitive, const std::string& text);

// The element text of the device report: the microphone's and speaker's device keys and
// names, the camera, and how each audio device was chosen.
std::string deviceReportText(const LocalMediaInfo& devices, const std::string& micKey, const std::string& speakerKey);

// "ecmode value='NAME'" for the echo-canceller mode; unknown modes are "ecunknown".
std::string ecModeText(std::int32_t mode);

inline constexpr std::int32_t kEcModeUnknown = 8;

}  // namespace kst_loft
