#include "voice/devices/RealTimeThread.h"

#include "voice/devices/RealTimeKit.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace OVCL {

bool RunThisThreadRealTime() {
  sched_param param{};
  param.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) - 1);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return true;
  // A desktop user's process may not; the desktop's grant may.
  return AskRealTimeKit(param.sched_priority);
}

}  // namespace OVCL
