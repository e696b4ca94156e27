// One connection of the voice library's own to the sound server: a threaded main loop and a
// context. Callbacks run on the loop's thread with its lock held; other threads take the lock
// (Locker) around every call into the connection. The server is never spawned.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

namespace OVCL {

class PulseConnection {
 public:
  class Locker {
   public:
    explicit Locker(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Locker() { pa_threaded_mainloop_unlock(loop_); }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  explicit PulseConnection(std::string clientName);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Drops any earlier context and connects anew; false when the server cannot be reached.
  // Not with the lock held.
  bool Connect();
  void Disconnect();
  // Lock held.
  bool Ready() const;
  // Runs the operation to its end with the lock held (the callbacks signal the loop).
  bool Complete(pa_operation* operation);
  void Signal() { pa_threaded_mainloop_signal(loop_, 0); }
  void WaitSignal() { pa_threaded_mainloop_wait(loop_); }

  pa_threaded_mainloop* Loop() const { return loop_; }
  pa_context* Context() const { return context_; }
  int LastError() const;

  // Called on the loop's thread when a ready context fails or ends.
  void SetLostCallback(std::function<void()> lost) { lost_ = std::move(lost); }

 private:
  static void StateChanged(pa_context* context, void* self);
  void raiseLoopPriority();

  std::string clientName_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool wasReady_ = false;
  bool loopRaised_ = false;  // on the loop thread only
  std::function<void()> lost_;
};

}  // namespace OVCL

namespace OVCL {
// The speaker bits of a channel map (mono counts as front centre; aux channels have none).
uint32_t speakerMaskOf(const pa_channel_map& map);
}  // namespace OVCL
