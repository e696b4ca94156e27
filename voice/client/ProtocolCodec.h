// The engine codec id of a client protocol and codec, used for the client's engine
// conference and the trace-log headers.
#pragma once

#include <cstdint>

#include "Filum/Util/Log.h"

namespace OVCL {

// 15 for protocols 0, 3, 4; 16 for 5, 6; for 255 the telephony codec's id; else 0, with
// a debug line when a log is given.
int32_t protocolIdConvert(int32_t protocol, uint32_t codec, Filum::Util::LogFrontend* log = nullptr);

}  // namespace OVCL
