// The SIP stack's audio codec list, built from the engine's receive table so that no offer
// or answer holds a format the engine cannot decode. The call manager runs this as its audio
// codec registration, in place of the passthrough table alone.
#pragma once

#include "pjmedia/codec.h"

namespace webrtc {

// Registers with the endpoint's codec manager every payload type of the receive table, then
// the passthrough rows of other payload types (the voice library's OVC-2). 70015 when already
// registered, 70013 without a codec manager.
pj_status_t RegisterEngineAudioCodecs(pjmedia_endpt* endpt);
// 70013 when not registered.
pj_status_t UnregisterEngineAudioCodecs();

}  // namespace webrtc
