// Virtual-key codes of X key symbols, as window messages carry them. Internal to platform/.
#pragma once

#include <X11/X.h>

namespace kst::platform::x11 {

// 0 for a symbol without a virtual key.
unsigned virtualKeyOf(KeySym symbol);
// The symbol a virtual key types without modifiers, left keys for the generic and left/right
// modifier codes; NoSymbol for a code without one.
KeySym keySymOf(unsigned virtualKey);

}  // namespace kst::platform::x11
