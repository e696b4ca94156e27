// One remote-control input event: produced by the controlling side's input mapper, carried
// in SIP INFO bodies, RTCP "XRDC" items and typed thread messages, injected on the
// controlled side. 20 bytes, fields in this order.
#pragma once
#include <cstdint>

constexpr uint32_t RDC_INPUT_MOUSE = 0x80000000u;  // class bits of the flags word
constexpr uint32_t RDC_INPUT_KEYBOARD = 0x40000000u;
constexpr uint32_t RDC_INPUT_CURSOR = 0x20000000u;

struct kst_rdc_input {
  uint32_t flags = 0;
  uint8_t eventType = 0;
  uint8_t reserved[3] = {};
  // Mouse: x in the low, y in the high 16 bits; keyboard: the virtual key; cursor: its type.
  uint32_t value = 0;
  uint32_t data = 0;      // click count, held button, scroll deltas, key toggle; cursor: sequence
  uint32_t sequence = 0;  // numbered by the sender (mouse and keyboard)

  uint16_t x() const { return uint16_t(value); }
  uint16_t y() const { return uint16_t(value >> 16); }
  void set_xy(uint16_t px, uint16_t py) { value = uint32_t(px) | uint32_t(py) << 16; }
  int32_t virtualKey() const { return int32_t(value); }
  int32_t cursorType() const { return int32_t(value); }
};
static_assert(sizeof(kst_rdc_input) == 20);
