/*
 * Turns PulseAudio subscription events into refreshes of the sub-system's device list. The
 * callback given to the server only queues an entry; the monitor thread takes entries off the
 * queue and does the slow listing itself. The queue has its own mutex, while the context is
 * touched under the connection's Locker. Subscribe may run before Start, and its result tells Run
 * whether registration is still to be done.
 */
#include "voice/devices/WASAPI_DeviceMonitor.h"

#include <chrono>

#include "voice/devices/PulseConnection.h"
#include "voice/devices/WASAPI_SubSystem.h"

namespace OVCL {

namespace WASAPI_Internal {

void DeviceEventQueue::Push(Event event) {
  std::lock_guard<std::mutex> hold(lock_);
  events_.push_back(std::move(event));
  added_.notify_one();
}

bool DeviceEventQueue::Pop(Event* out, int32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate guards against spurious wake-ups and lets an event queued earlier return at
  // once.
  if (!added_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return !events_.empty(); })) return false;
  *out = std::move(events_.front());
  events_.pop_front();
  return true;
}

uint32_t DeviceEventQueue::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<uint32_t>(events_.size());
}

}  // namespace WASAPI_Internal

namespace {

void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  // The facility is one value within the masked bits, not a set of flags, so it is compared for
  // equality. Server events are kept because a new default sink or source arrives as one.
  if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE &&
      facility != PA_SUBSCRIPTION_EVENT_SERVER)
    return;
  // Index 7 is queued as "7". Run does not read the text: whatever the entry, it refreshes the
  // full list.
  static_cast<WASAPI_Internal::DeviceEventQueue*>(self)->Push({std::to_string(index)});
}

}  // namespace

WASAPI_DeviceMonitor::WASAPI_DeviceMonitor(PulseConnection* connection) : connection_(connection) {}

WASAPI_DeviceMonitor::~WASAPI_DeviceMonitor() {
  // The connection may outlive this object; no event may reach a freed queue.
  Unregister();
}

bool WASAPI_DeviceMonitor::Register() {
  PulseConnection::Locker hold(*connection_);
  if (!connection_->Ready()) return false;
  connection_->SetLostCallback([this] { queue_.Push({"lost"}); });
  pa_context_set_subscribe_callback(connection_->Context(), &onEvent, &queue_);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  return connection_->Complete(pa_context_subscribe(
      connection_->Context(), mask, [](pa_context*, int, void* c) { static_cast<PulseConnection*>(c)->Signal(); },
      connection_));
}

bool WASAPI_DeviceMonitor::Subscribe() {
  subscribed_ = Register();
  return subscribed_;
}

void WASAPI_DeviceMonitor::Unregister() {
  if (connection_ == nullptr || connection_->Loop() == nullptr) return;
  PulseConnection::Locker hold(*connection_);
  connection_->SetLostCallback(nullptr);
  if (connection_->Context() != nullptr) pa_context_set_subscribe_callback(connection_->Context(), nullptr, nullptr);
}

void WASAPI_DeviceMonitor::Run() {
  auto* subsystem = static_cast<WASAPI_SubSystem*>(Argument());
  bool registered = subscribed_ || Register();
  while (!StopRequested()) {
    WASAPI_Internal::DeviceEventQueue::Event event;
    const bool got = queue_.Pop(&event, kWaitMs);
    // Checked again after the wait, so an event that arrives along with a stop request starts no
    // refresh.
    if (StopRequested()) break;
    if (!registered) {
      bool ready;
      {
        PulseConnection::Locker hold(*connection_);
        ready = connection_->Ready();
      }
      if (!ready && connection_->Connect()) ready = true;
      // Registration comes before the refresh, so a change made during the listing is still queued
      // as an event.
      if (ready && (registered = Register())) subsystem->refreshDevices();
      continue;
    }
    if (got) {
      bool ready;
      {
        PulseConnection::Locker hold(*connection_);
        ready = connection_->Ready();
      }
      // The refresh runs even when the connection is lost: the listing then fails, the list
      // empties and its devices are reported removed. Clearing registered afterwards sends the
      // next passes to the reconnect branch.
      subsystem->refreshDevices();
      if (!ready) registered = false;
    }
  }
  Unregister();
}

}  // namespace OVCL
