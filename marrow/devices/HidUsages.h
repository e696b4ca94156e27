// The HID usage pages and usages the headset and speakerphone control reads and writes.
#pragma once

#include <cstdint>

namespace kst::devices::usages {

inline constexpr std::uint16_t kButtonPage = 0x09;
inline constexpr std::uint16_t kTelephonyPage = 0x0B;
inline constexpr std::uint16_t kConsumerPage = 0x0C;

// LED page indicators.
inline constexpr std::uint16_t kLedMute = 0x09;
inline constexpr std::uint16_t kLedOffHook = 0x17;
inline constexpr std::uint16_t kLedRing = 0x18;
inline constexpr std::uint16_t kLedHold = 0x20;

// Buttons.
inline constexpr std::uint16_t kUsageOne = 0x01;
inline constexpr std::uint16_t kHookSwitch = 0x20;
inline constexpr std::uint16_t kPhoneMute = 0x2F;
inline constexpr std::uint16_t kHookPending = 0x97;  // arms the next Hook Switch

}  // namespace kst::devices::usages
