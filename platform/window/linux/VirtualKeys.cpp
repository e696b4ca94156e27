/*
 * Translates between X key symbols and virtual-key codes in both directions. Letters, digits,
 * keypad digits and function keys are runs in both numberings and go by offset; the rest share one
 * table, scanned forwards or backwards. Several symbols can share a code, so a round trip may end
 * on another symbol: XK_KP_Enter gives 0x0D, which gives back XK_Return.
 */
#include "platform/window/linux/VirtualKeys.h"

#include <X11/keysym.h>

#include <utility>

namespace kst::platform::x11 {
namespace {

// Row order matters to keySymOf, which takes the first row of a code: XK_semicolon must stay above
// XK_colon for 0xBA, and XK_Shift_L above XK_Shift_R for 0x10.
constexpr std::pair<KeySym, unsigned> kKeys[] = {
    {XK_BackSpace, 0x08}, {XK_Tab, 0x09}, {XK_ISO_Left_Tab, 0x09}, {XK_Clear, 0x0C}, {XK_Return, 0x0D},
    {XK_KP_Enter, 0x0D}, {XK_Shift_L, 0x10}, {XK_Shift_R, 0x10}, {XK_Control_L, 0x11}, {XK_Control_R, 0x11},
    {XK_Alt_L, 0x12}, {XK_Alt_R, 0x12}, {XK_Pause, 0x13}, {XK_Caps_Lock, 0x14}, {XK_Escape, 0x1B},
    {XK_space, 0x20}, {XK_Prior, 0x21}, {XK_Next, 0x22}, {XK_End, 0x23}, {XK_Home, 0x24}, {XK_Left, 0x25},
    {XK_Up, 0x26}, {XK_Right, 0x27}, {XK_Down, 0x28}, {XK_Print, 0x2C}, {XK_Insert, 0x2D}, {XK_Delete, 0x2E},
    {XK_Super_L, 0x5B}, {XK_Super_R, 0x5C}, {XK_Menu, 0x5D}, {XK_KP_Multiply, 0x6A}, {XK_KP_Add, 0x6B},
    {XK_KP_Separator, 0x6C}, {XK_KP_Subtract, 0x6D}, {XK_KP_Decimal, 0x6E}, {XK_KP_Divide, 0x6F},
    {XK_Num_Lock, 0x90}, {XK_Scroll_Lock, 0x91}, {XK_semicolon, 0xBA}, {XK_colon, 0xBA}, {XK_equal, 0xBB},
    {XK_plus, 0xBB}, {XK_comma, 0xBC}, {XK_less, 0xBC}, {XK_minus, 0xBD}, {XK_underscore, 0xBD},
    {XK_period, 0xBE}, {XK_greater, 0xBE}, {XK_slash, 0xBF}, {XK_question, 0xBF}, {XK_grave, 0xC0},
    {XK_asciitilde, 0xC0}, {XK_bracketleft, 0xDB}, {XK_braceleft, 0xDB}, {XK_backslash, 0xDC}, {XK_bar, 0xDC},
    {XK_bracketright, 0xDD}, {XK_braceright, 0xDD}, {XK_apostrophe, 0xDE}, {XK_quotedbl, 0xDE},
};

}  // namespace

unsigned virtualKeyOf(KeySym symbol) {
  // Both letter cases fold to the capital's code: XK_c and XK_C give 'A' + 2 = 0x43.
  if (symbol >= XK_a && symbol <= XK_z) return static_cast<unsigned>('A' + (symbol - XK_a));
  if (symbol >= XK_A && symbol <= XK_Z) return static_cast<unsigned>('A' + (symbol - XK_A));
  if (symbol >= XK_0 && symbol <= XK_9) return static_cast<unsigned>('0' + (symbol - XK_0));
  if (symbol >= XK_KP_0 && symbol <= XK_KP_9) return static_cast<unsigned>(0x60 + (symbol - XK_KP_0));
  if (symbol >= XK_F1 && symbol <= XK_F24) return static_cast<unsigned>(0x70 + (symbol - XK_F1));
  for (const auto& [sym, vk] : kKeys)
    if (sym == symbol) return vk;
  return 0;
}

KeySym keySymOf(unsigned virtualKey) {
  const unsigned vk = virtualKey;
  // Lower case, as the key types without Shift: 0x43 gives XK_a + 2 = XK_c.
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  // These sided codes are accepted here only; virtualKeyOf reports either Shift as 0x10.
  switch (vk) {
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    default: break;
  }
  for (const auto& [sym, code] : kKeys)  // the first row of a code is its unshifted symbol
    if (code == vk) return sym;
  return NoSymbol;
}

}  // namespace kst::platform::x11
