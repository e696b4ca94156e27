/*
 * Passes a device's button event through handleUsage, which may set a state or drop the event, to
 * a handler that posts it to the call manager's queue thread. Until registerEventHandler has
 * succeeded, events go no further than handleUsage.
 */
#include "marrow/devices/DeviceController.h"

#include <new>
#include <utility>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/devices/LogitechSRK.h"

namespace kst::devices {

void DeviceEventHandler::onHidEvent(std::uint16_t usage, bool state) {
  talk_base::Thread* queue = callManager_->queueThread();
  talk_base::MessageHandler* mainObject = callManager_->resultHandler();
  if (!queue || !mainObject) return;
  queue->Post(mainObject, API_MSG_DEVICE_STATE_CHANGE,
              new talk_base::TypedMessageData<std::pair<std::uint16_t, bool>>({usage, state}));
}

DeviceController::DeviceController() = default;
DeviceController::~DeviceController() = default;

void DeviceController::onHidEvent(std::uint16_t usage) {
  bool state = false;
  if (handleUsage(usage, state) && eventHandler_) eventHandler_->onHidEvent(usage, state);
}

bool DeviceController::handleUsage(std::uint16_t, bool&) { return true; }

bool DeviceController::registerEventHandler(kst_loft::SipManager* callManager) {
  if (!callManager) return false;
  // A repeated call keeps the handler made first, and with it the first call manager.
  if (!eventHandler_) eventHandler_ = std::make_unique<DeviceEventHandler>(callManager);
  return true;
}

std::unique_ptr<IDeviceController> createDeviceController() {
  // Gives an empty pointer when there is no memory for the object.
  return std::unique_ptr<IDeviceController>(new (std::nothrow) LogitechSRK());
}

}  // namespace kst::devices
