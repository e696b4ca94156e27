// Texts the page hands over that end up in a SIP header or the SDP. A control character there
// would end the line early and what follows would read as lines of the page's own, so such a
// text is refused at the page with a script error naming it; nothing is stored or sent.
#pragma once

#include <pjsip/sip_msg.h>

#include <string>
#include <string_view>

#include "FB/script_error.h"

namespace KST {

inline void requireLineText(std::string_view what, std::string_view text) {
  if (!pjsip_text_fits_line(text)) throw FB::invalid_arguments(std::string(what) + " holds a control character");
}

}  // namespace KST
