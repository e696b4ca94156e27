// Fake headsets and speakerphones for the device tests.
#pragma once

#include "platform/hid/fake/FakeHid.h"
#include "platform/hid/tests/Descriptors.h"

namespace kst::devices::test {

inline kst::platform::HidInterfaceInfo interfaceInfo(const std::string& path, std::uint16_t productId,
                                                     std::uint16_t usagePage, std::uint16_t usage = 5) {
  return {path, 0x046D, productId, L"Speakerphone", usagePage, usage};
}

// The speakerphone descriptor with its output report moved from id 0x19 to 0x18.
inline kst::platform::FakeHid::Bytes speakerphoneWithoutReport19() {
  auto d = kst::platform::test_descriptors::kSpeakerphone;
  for (std::size_t i = 0; i + 1 < d.size(); ++i) {
    if (d[i] == 0x85 && d[i + 1] == 0x19) d[i + 1] = 0x18;
  }
  return d;
}

}  // namespace kst::devices::test
