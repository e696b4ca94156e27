/*
 * Runs a PulseAudio context on a thread of its own and lets other threads make blocking calls on
 * the asynchronous API. Connect and Complete wait on the loop under its lock; StateChanged signals
 * them at each change of the context, so they look at its state again. That signal is also what
 * ends a Complete whose context died. speakerMaskOf stands apart and turns a channel map into
 * speaker bits.
 */
#include "voice/devices/PulseConnection.h"

#include "voice/devices/RealTimeThread.h"

namespace OVCL {

PulseConnection::PulseConnection(std::string clientName) : clientName_(std::move(clientName)) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

// Disconnect takes the loop lock and has given it back by the time the loop is stopped. Stopping
// joins the loop thread, which needs that lock to finish.
PulseConnection::~PulseConnection() {
  Disconnect();
  if (loop_ != nullptr) {
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

void PulseConnection::Disconnect() {
  if (loop_ == nullptr) return;
  Locker hold(*this);
  if (context_ != nullptr) {
    // pa_context_disconnect moves the context to its terminated state; with the callback still
    // set, StateChanged would call lost_ for a wanted end.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  wasReady_ = false;
}

void PulseConnection::StateChanged(pa_context* context, void* self) {
  auto* me = static_cast<PulseConnection*>(self);
  me->raiseLoopPriority();
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) me->wasReady_ = true;
  // A failure while connecting is told by Connect's return value alone. Clearing wasReady_ first
  // keeps one loss to one call of lost_.
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && me->wasReady_) {
    me->wasReady_ = false;
    if (me->lost_) me->lost_();
  }
  pa_threaded_mainloop_signal(me->loop_, 0);
}

// The device threads run real-time and take this loop's lock; at normal priority the loop would
// hold them back while preempted with the lock held. The first state change runs inside
// pa_context_connect on the caller's thread, which keeps its own scheduling.
void PulseConnection::raiseLoopPriority() {
  if (loopRaised_ || !pa_threaded_mainloop_in_thread(loop_)) return;
  loopRaised_ = true;
  RunThisThreadRealTime();
}

bool PulseConnection::Connect() {
  Disconnect();
  if (loop_ == nullptr) return false;
  Locker hold(*this);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName_.c_str());
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &PulseConnection::StateChanged, this);
  // On failure context_ stays, so LastError can still read its code; the next Disconnect frees it.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    // Waiting gives the lock up while asleep, and any signal can end it, hence the fresh look at
    // the state.
    pa_threaded_mainloop_wait(loop_);
  }
}

bool PulseConnection::Ready() const {
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

int PulseConnection::LastError() const { return context_ != nullptr ? pa_context_errno(context_) : PA_ERR_CONNECTIONREFUSED; }

bool PulseConnection::Complete(pa_operation* operation) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (!Ready()) {
      // Cancelling keeps the operation's callback from running later, when the caller's data may
      // be gone.
      pa_operation_cancel(operation);
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  // Done means the operation ran to its end; whether the server granted the request is told only
  // to the operation's callback.
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

}  // namespace OVCL

namespace OVCL {

// Two channels at one position share a bit, so the mask can hold fewer bits than the map has
// channels. Front left, front right, front centre, LFE, rear left and rear right give
// 0x1+0x2+0x4+0x8+0x10+0x20 = 0x3F.
uint32_t speakerMaskOf(const pa_channel_map& map) {
  uint32_t mask = 0;
  for (unsigned i = 0; i < map.channels && i < PA_CHANNELS_MAX; ++i) {
    switch (map.map[i]) {
      case PA_CHANNEL_POSITION_FRONT_LEFT: mask |= 0x1; break;
      case PA_CHANNEL_POSITION_FRONT_RIGHT: mask |= 0x2; break;
      case PA_CHANNEL_POSITION_MONO:
      case PA_CHANNEL_POSITION_FRONT_CENTER: mask |= 0x4; break;
      case PA_CHANNEL_POSITION_LFE: mask |= 0x8; break;
      case PA_CHANNEL_POSITION_REAR_LEFT: mask |= 0x10; break;
      case PA_CHANNEL_POSITION_REAR_RIGHT: mask |= 0x20; break;
      case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: mask |= 0x40; break;
      case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: mask |= 0x80; break;
      case PA_CHANNEL_POSITION_REAR_CENTER: mask |= 0x100; break;
      case PA_CHANNEL_POSITION_SIDE_LEFT: mask |= 0x200; break;
      case PA_CHANNEL_POSITION_SIDE_RIGHT: mask |= 0x400; break;
      case PA_CHANNEL_POSITION_TOP_CENTER: mask |= 0x800; break;
      case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: mask |= 0x1000; break;
      case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: mask |= 0x2000; break;
      case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: mask |= 0x4000; break;
      case PA_CHANNEL_POSITION_TOP_REAR_LEFT: mask |= 0x8000; break;
      case PA_CHANNEL_POSITION_TOP_REAR_CENTER: mask |= 0x10000; break;
      case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: mask |= 0x20000; break;
      default: break;
    }
  }
  return mask;
}

}  // namespace OVCL
