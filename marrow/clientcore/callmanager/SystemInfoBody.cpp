/*
 * Builds the text of the client's INFO bodies by plain concatenation: one function wraps a piece
 * of element text in the XML frame, the other two make such pieces.
 */
#include "marrow/clientcore/callmanager/SystemInfoBody.h"

#include <iterator>

namespace kst_loft {

std::string buildControlXmlEmpty(const std::string& root, const std::string& primitive, const std::string& text) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n";
  body += "<" + root + ">\r\n";
  body += "   <" + primitive + ">\r\n";
  body += "      <" + text + "/>\r\n";
  body += "   </" + primitive + ">\r\n";
  body += "</" + root + ">\r\n";
  return body;
}

// Each element yields text like audiocapid value='KEY' name='NAME', and the selection elements
// leave out the name. The camera has no separate key, so its name fills both attributes.
std::string deviceReportText(const LocalMediaInfo& devices, const std::string& micKey, const std::string& speakerKey) {
  auto element = [](const char* name, const std::string& value, const std::string* label) {
    std::string text = std::string(name) + " value='" + value;
    if (label) text += "' name='" + *label;
    return text + "'";
  };
  // The first element's "<" and the last one's "/>" come from the enclosing line.
  const char* const separator = "/>\r\n\t<";
  return element("audiocapid", micKey, &devices.Microphone) + separator +
         element("audioplayid", speakerKey, &devices.Speaker) + separator +
         element("cameraid", devices.Camera, &devices.Camera) + separator +
         element("audiocapselect", deviceSelectionName(devices.MicrophoneSelection), nullptr) + separator +
         element("audioplayselect", deviceSelectionName(devices.SpeakerSelection), nullptr);
}

std::string ecModeText(std::int32_t mode) {
  static const char* const kNames[] = {"ecunchanged", "ecplatform", "ecconference", "ecwebrtc",
                                       "ecmobile",    "eckst",      "nonexist",     "ecostrel"};
  // Mode 3 gives "ecwebrtc" and 7 "ecostrel"; 8 (kEcModeUnknown) and negative values fall outside
  // the table and give "ecunknown".
  const bool known = mode >= 0 && mode < static_cast<std::int32_t>(std::size(kNames));
  return std::string("ecmode value='") + (known ? kNames[mode] : "ecunknown") + "'";
}

}  // namespace kst_loft
