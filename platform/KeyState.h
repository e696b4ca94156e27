// Whether any key of the keyboard is down right now, for the typing detection of the voice
// engine. False without a display.
#pragma once

namespace kst::platform {

bool anyKeyDown();

}  // namespace kst::platform
