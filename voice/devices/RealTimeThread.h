// The kernel's real-time class for the threads that move audio.
#pragma once

namespace OVCL {

// Puts the calling thread in the first-in-first-out real-time class, just below the top
// priority, or where the process may not, at what the desktop's real-time grant allows; false
// where neither may (it then keeps its scheduling).
bool RunThisThreadRealTime();

}  // namespace OVCL
