/*
 * Registers the device record's fields as script properties when the object is constructed. Each
 * property is bound to a getter that reads the inherited LocalMediaInfo member at the time of
 * access, so a record copied in later through record() shows up without registering again.
 */
#include "TamberLocalMediaInfo.h"

#include "talk/base/logging.h"

TamberLocalMediaInfo::TamberLocalMediaInfo() {
  LOG(LS_INFO) << "TamberLocalMediaInfo::TamberLocalMediaInfo";
  // Only a getter is passed, which makes the property read-only; the string is the name the page
  // uses.
  registerProperty("Camera", FB::make_property(this, &TamberLocalMediaInfo::get_Camera));
  registerProperty("CameraID", FB::make_property(this, &TamberLocalMediaInfo::get_CameraID));
  registerProperty("CameraVisibility", FB::make_property(this, &TamberLocalMediaInfo::get_CameraVisibility));
  registerProperty("Speaker", FB::make_property(this, &TamberLocalMediaInfo::get_Speaker));
  registerProperty("SpeakerID", FB::make_property(this, &TamberLocalMediaInfo::get_SpeakerID));
  registerProperty("SpeakerVisibility", FB::make_property(this, &TamberLocalMediaInfo::get_SpeakerVisibility));
  registerProperty("Microphone", FB::make_property(this, &TamberLocalMediaInfo::get_Microphone));
  registerProperty("MicrophoneID", FB::make_property(this, &TamberLocalMediaInfo::get_MicrophoneID));
  registerProperty("MicrophoneVisibility",
                   FB::make_property(this, &TamberLocalMediaInfo::get_MicrophoneVisibility));
  registerProperty("DevType", FB::make_property(this, &TamberLocalMediaInfo::get_DevType));
  registerProperty("DevAction", FB::make_property(this, &TamberLocalMediaInfo::get_DevAction));
}
