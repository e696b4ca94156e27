// The call setting as the SIP stack takes it: the TURN entries, proxy credentials and media
// switches that the ICE media transports of the call are made with.
#pragma once

#include <pjsua.h>

#include "marrow/clientcore/callmanager/CallRequest.h"

namespace kst_loft {

// The stack's record of `setting`; audio and video counts keep the stack's defaults (the
// offer's lines come from the media part).
pjsua_call_setting toStackCallSetting(const CallSetting& setting);

}  // namespace kst_loft
