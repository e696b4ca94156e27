// The desktop's real-time grant: asks the system bus's RealtimeKit service to put a thread of
// this process in the real-time class, where the process may not do it itself.
#pragma once

namespace OVCL {

// Asks for the calling thread at `priority` (lowered to the service's ceiling), after setting
// the process's CPU-time limit for real-time threads the service requires. False where there
// is no bus or service, or it refuses.
bool AskRealTimeKit(int priority);

}  // namespace OVCL
