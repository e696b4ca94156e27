// Report descriptors from a device: parse, then read every capability and build a report
// for each button.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/hid/HidReportParser.h"

using namespace kst::platform::hidp;

// A refused descriptor is a normal outcome and ends the run. Once parsing succeeds, HidP_GetCaps
// must succeed too, so its failure traps; the later status codes are ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  PreparsedDataPtr data = HidD_GetPreparsedData({bytes, size});
  if (!data) return 0;
  HIDP_CAPS caps;
  if (HidP_GetCaps(data.get(), caps) != HIDP_STATUS_SUCCESS) __builtin_trap();
  const struct {
    HIDP_REPORT_TYPE type;
    std::uint16_t count, length;
  } types[] = {{HidP_Input, caps.NumberInputButtonCaps, caps.InputReportByteLength},
               {HidP_Output, caps.NumberOutputButtonCaps, caps.OutputReportByteLength},
               {HidP_Feature, caps.NumberFeatureButtonCaps, caps.FeatureReportByteLength}};
  for (const auto& t : types) {
    std::vector<HIDP_BUTTON_CAPS> buttons(t.count);
    std::uint16_t n = t.count;
    HidP_GetButtonCaps(t.type, buttons, n, data.get());
    for (std::uint16_t i = 0; i < n; ++i) {
      // A fresh report for each button, since an id byte left by one button would make the call
      // refuse a button of another report id.
      std::vector<std::uint8_t> report(t.length, 0);
      // Both ends of the range, to reach its lowest and highest field.
      const HIDP_DATA items[] = {{buttons[i].Range.DataIndexMin, 1}, {buttons[i].Range.DataIndexMax, 1}};
      std::uint32_t done = 0;
      HidP_SetData(t.type, items, done, data.get(), report);
    }
  }
  return 0;
}
