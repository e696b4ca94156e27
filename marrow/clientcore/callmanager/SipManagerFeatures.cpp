// The meeting's feature list: applied once per meeting on the SIP thread, whether it came
// with message 38 or was kept from before the call manager started.
#include <pjsua.h>

#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

constexpr const char* kSender = "SipManager";
constexpr std::size_t kScreenCodec = MeetingFeatureSet::indexOf("kst_screen_codec");
constexpr std::size_t kOstrel = MeetingFeatureSet::indexOf("ostrel_client_win");

}  // namespace

void SipManager::MeetingFeatures(const std::vector<std::string>& list) {
  if (meetingFeatures.applied()) {
    PJ_LOG(3, (kSender, "Ignoring call to meeting features enablement as it's already initialized"));
    return;
  }
  meetingFeatures.clearFlags();
  meetingFeatures.setApplied(true);
  for (const std::string& entry : list) {
    PJ_LOG(4, (kSender, "SipManager::MeetingFeatures(%s)", entry.c_str()));
    const std::size_t index = MeetingFeatureSet::indexOf(entry);
    if (index == MeetingFeatureSet::kNone) continue;
    if (index == kOstrel) {
      if (!platformIsOstrelSupported()) {
        LOG(LS_INFO) << "Not enabling ostrel feature due to unsupported platform";
        continue;
      }
      LOG(LS_INFO) << "Enabling ostrel feature";
    }
    meetingFeatures.set(entry);
    // The codec factory is made again so that it offers the screen codec.
    if (index == kScreenCodec) post(MSG_REINIT_VIDEO_CODECS);
  }
  const bool voiceLibraryWanted = meetingFeatures.has(kOstrel);
  if (audioEngineType_ != 0 && voiceLibraryWanted != (audioEngineType_ == kVoiceLibraryEngine)) switchAudioEngine();
}

void SipManager::switchAudioEngine() {
  stopAudioEngine();
  if (audioEngineType_ != 0) {
    LOG(LS_WARNING) << "The audio engine could not be stopped: engine " << audioEngineType_ << " stays";
    return;
  }
  reopenAudioEngine();
}

void SipManager::keepMeetingFeatures(std::vector<std::string> list) {
  std::lock_guard<std::mutex> lock(pendingFeaturesLock_);
  pendingFeatures_ = std::move(list);
}

void SipManager::applyMeetingFeatures() {
  std::vector<std::string> list;
  {
    std::lock_guard<std::mutex> lock(pendingFeaturesLock_);
    list.swap(pendingFeatures_);
  }
  if (!list.empty()) MeetingFeatures(list);
}

}  // namespace kst_loft
