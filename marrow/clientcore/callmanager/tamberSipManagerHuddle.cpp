// Huddle mode on the SIP thread: the headset or speakerphone controller that mirrors the
// meeting's mute and the page's device operations onto the device, and answers the page.
#include "marrow/clientcore/callmanager/CallManagerTypes.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {

namespace {

using kst::devices::IDeviceController;
using MutePair = std::pair<IDeviceController::muteTypes, bool>;
// Passes mute changes and device operations on to a headset or speakerphone controller and
// acknowledges them to the page. setupHuddleMode has to succeed before the "dnm_mute" setting is
// mirrored, while the other cases only need deviceController_ to exist. Mute messages carry no
// operation number, so their acknowledgement uses this constant.
constexpr std::uint16_t kPhoneMute = 0x2F;

template <class T>
const T* payloadOf(const talk_base::Message& msg) {
  auto* typed = dynamic_cast<const talk_base::TypedMessageData<T>*>(msg.pdata);
  return typed ? &typed->data() : nullptr;
}

}  // namespace

// Creates one controller at most; while one exists, later calls return at once.
void tamberSipManager::setupHuddleMode() {
  if (deviceController_) return;
  deviceController_ = kst::devices::createDeviceController();
  if (!deviceController_) {
    LOG(LS_ERROR) << "LogitechSRK: mDeviceController creation failed";
    return;
  }
  if (!deviceController_->initialize()) {
    LOG(LS_ERROR) << "LogitechSRK: mDeviceController initialization failed";
    return;
  }
  // Registration and the active flag come after initialize, so deviceControllerActive_ implies a
  // controller that started successfully.
  deviceController_->registerEventHandler(this);
  deviceControllerActive_ = true;
}

void tamberSipManager::handleDeviceControl(const talk_base::Message& msg) {
  switch (msg.message_id) {
    case MSG_SETUP_HUDDLE_MODE:
      setupHuddleMode();
      break;
    case MSG_SET_AUDIO_SETTINGS:
      // The headset shows the same mute as the "dnm_mute" setting.
      if (const auto* settings = payloadOf<std::map<std::string, std::int32_t>>(msg); settings && deviceControllerActive_) {
        // Settings without this key leave the device's mute as it is.
        if (auto it = settings->find("dnm_mute"); it != settings->end()) {
          postDeviceMute(IDeviceController::kDnmMute, it->second != 0);
        }
      }
      break;
    case MSG_DEVICE_OPERATION:
      if (const auto* value = payloadOf<std::uint32_t>(msg); value && deviceController_) {
        // One number packs the whole operation: the low 16 bits name it and the bits above switch
        // it on. 0x0001002F means operation 0x2F on, 0x0000002F the same one off.
        const std::uint32_t v = *value;
        const bool ok = deviceController_->setDeviceState(static_cast<std::uint16_t>(v), (v >> 16) != 0);
        if (!ok) LOG(LS_ERROR) << "LogitechSRK: device operation " << v << " Failed";
        // Sent after a failure too; ok carries the outcome, so the page gets an answer either way.
        postResult(API_MSG_DEVICE_STATE_CHANGE_ACK,
                   new talk_base::TypedMessageData<deviceOperationStatus>(
                       {static_cast<std::uint16_t>(v), ((v >> 16) & 0xFF) != 0, ok}));
      }
      break;
    case MSG_DEVICE_MUTE:
      if (const auto* mute = payloadOf<MutePair>(msg); mute && deviceController_) {
        const bool ok = deviceController_->setMute(mute->first, mute->second);
        if (!ok) LOG(LS_ERROR) << "LogitechSRK: device Mute Failed";
        postResult(API_MSG_DEVICE_STATE_CHANGE_ACK,
                   new talk_base::TypedMessageData<deviceOperationStatus>({kPhoneMute, mute->second, ok}));
      }
      break;
    case MSG_DEVICE_STATE:
      // Unlike the two cases above, this one sends no acknowledgement.
      if (const auto* on = payloadOf<bool>(msg); on && deviceController_) deviceController_->enable(*on);
      break;
    default:
      break;
  }
}

}  // namespace kst_loft
