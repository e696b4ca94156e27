// The system_info INFO bodies, byte for byte.
#include <gtest/gtest.h>

#include "marrow/clientcore/callmanager/SystemInfoBody.h"

namespace kst_loft {
namespace {

// The caller passes an element's inside without brackets, and the builder adds the opening bracket
// and the closing slash, so mode 3 ends up as ecmode value='ecwebrtc' in one self-closed element.
TEST(SystemInfoBody, EchoCancellerModeInTheEmptyElementForm) {
  EXPECT_EQ(buildControlXmlEmpty("system_info", "si_primitive", ecModeText(3)),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<system_info>\r\n   <si_primitive>\r\n"
            "      <ecmode value='ecwebrtc'/>\r\n   </si_primitive>\r\n</system_info>\r\n");
  // Modes 0 and 7 still have names, while 8, 9 and the negative -1 fall back to ecunknown.
  const std::pair<std::int32_t, const char*> modes[] = {
      {0, "ecunchanged"}, {7, "ecostrel"}, {8, "ecunknown"}, {9, "ecunknown"}, {-1, "ecunknown"}};
  for (const auto& [mode, name] : modes) EXPECT_EQ(ecModeText(mode), std::string("ecmode value='") + name + "'") << mode;
}

TEST(SystemInfoBody, DeviceReportNamesKeysDevicesAndHowEachWasChosen) {
  LocalMediaInfo devices;
  devices.Microphone = "Headset Mic";
  devices.Speaker = "Headset";
  devices.Camera = "cam0";
  devices.MicrophoneSelection = 1;
  devices.SpeakerSelection = 7;
  // Every device after the first sits on a tab-indented line. The camera's name fills both value
  // and name. Selection 1 reads paired, and 7 has no name, so it reads undefined.
  EXPECT_EQ(buildControlXmlEmpty("system_info", "si_primitive", deviceReportText(devices, "USB:1:2", "-3")),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<system_info>\r\n   <si_primitive>\r\n"
            "      <audiocapid value='USB:1:2' name='Headset Mic'/>\r\n\t<audioplayid value='-3' name='Headset'/>\r\n"
            "\t<cameraid value='cam0' name='cam0'/>\r\n\t<audiocapselect value='paired'/>\r\n"
            "\t<audioplayselect value='undefined'/>\r\n   </si_primitive>\r\n</system_info>\r\n");
}

}  // namespace
}  // namespace kst_loft
