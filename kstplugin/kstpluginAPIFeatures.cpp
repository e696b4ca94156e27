// Meeting features and audio settings methods of the main script object.
#include "FB/script_error.h"
#include "PageObjectMap.h"
#include "kstpluginAPI.h"
#include "common/AudioFeatures.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

using kst_loft::tamberSipManager;

namespace {

// Posts a one-entry audio settings map; 4 without a call manager.
template <class Api>
std::int32_t postOneAudioSetting(Api& api, const char* key, std::int32_t value) {
  bool posted = false;
  api.withCallManager([&](tamberSipManager& manager) { posted = manager.postAudioSettings({{key, value}}); });
  return posted ? 0 : 4;
}

}  // namespace

std::int32_t kstpluginAPI::enableMeetingFeatures(const FB::JSObjectPtr& features) {
  LOG(LS_INFO) << "kstpluginAPI::enableMeetingFeatures" << " called";
  const std::map<std::string, bool> map = KST::readPageObject<bool>(features);
  if (map.empty()) return 0;
  std::vector<std::string> enabled;
  for (const auto& [name, on] : map) {
    if (on) enabled.push_back(name);
  }
  std::lock_guard pending(m_pendingSettingsLock);
  bool posted = false;
  const bool running = withCallManager([&](tamberSipManager& manager) {
    posted = manager.postStringList(kst_loft::MSG_SET_MEETING_FEATURES, enabled);
  });
  if (!running) {
    for (const std::string& name : enabled) {
      LOG(LS_INFO) << "Enabling:" << name;
      m_meetingFeatures.push_back(name);
    }
  }
  SetAudioFeatures(map);
  // A running call manager that cannot take the list leaves the call's features as they were.
  return running && !posted ? 4 : 0;
}

void kstpluginAPI::enableAudioEngine(bool enable) {
  LOG(LS_INFO) << "kstpluginAPI::enableAudioEngine" << " " << this << ", enable = " << (enable ? "true" : "false");
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) { posted = manager.post(kst_loft::MSG_ENABLE_AUDIO_ENGINE, enable); });
  if (!posted) throw FB::script_error("enableAudioEngine is not available yet");
}

bool kstpluginAPI::setupHuddleMode() {
  LOG(LS_INFO) << "kstpluginAPI::setupHuddleMode" << " " << this;
  bool posted = false;
  withCallManager([&](tamberSipManager& manager) {
    posted = manager.post(kst_loft::MSG_SETUP_HUDDLE_MODE, std::int32_t{0});
    if (posted) m_huddleMode = true;
  });
  return posted;
}

std::int32_t kstpluginAPI::enableAudioDebug() { return postOneAudioSetting(*this, "debug", 1); }

std::int32_t kstpluginAPI::disableAudioDebug() { return postOneAudioSetting(*this, "debug", 0); }

std::int32_t kstpluginAPI::setRemoteMute() {
  LOG(LS_INFO) << "kstpluginAPI::setRemoteMute";
  return postOneAudioSetting(*this, "dnm_mute", 1);
}

std::int32_t kstpluginAPI::clearRemoteMute() { return postOneAudioSetting(*this, "dnm_mute", 0); }

std::int32_t kstpluginAPI::setAudioConfigOptions(const FB::JSObjectPtr& options) {
  if (!hasCallManager()) return 4;
  const std::map<std::string, std::int32_t> settings = KST::readPageObject<std::int32_t>(options);
  bool posted = false;
  withCallManager([&](tamberSipManager& manager) { posted = manager.postAudioSettings(settings); });
  return posted ? 0 : 4;
}

std::int32_t kstpluginAPI::setDebugOptions(const FB::JSObjectPtr& options) {
  if (!hasCallManager()) return 4;
  const std::map<std::string, std::int32_t> settings = KST::readPageObject<std::int32_t>(options);
  bool posted = false;
  withCallManager([&](tamberSipManager& manager) { posted = manager.postSettingsMap(settings); });
  return posted ? 0 : 4;
}

std::int32_t kstpluginAPI::setAudioOptions(std::int32_t options) {
  bool posted = false;
  withCallManager([&](tamberSipManager& manager) { posted = manager.post(kst_loft::MSG_SET_AUDIO_OPTIONS, options); });
  return posted ? 0 : 4;
}

void kstpluginAPI::checkSpeaker(const FB::JSObjectPtr& callback) {
  m_checkSpeakerCallback.set(callback);
  // The call manager gets a copy of the current choice: the queue thread may replace the
  // object's own while the SIP thread reads it.
  bool posted = true;
  withCallManager([&](tamberSipManager& manager) {
    LocalMediaInfo choice;
    {
      std::lock_guard lock(m_localMediaInfoLock);
      choice = m_localMediaInfo;
    }
    posted = manager.post(kst_loft::MSG_SPEAKER_TEST, choice);
  });
  // A test nobody runs answers like one that could not play, with the refusal's code.
  if (!posted && callback) callback->InvokeAsync("", {FB::variant(std::int32_t{4})});
}

bool kstpluginAPI::microphoneMuteStatus() {
  bool muted = false;
  withCallManager([&muted](tamberSipManager& manager) { manager.postPollMicSpeaker2(muted); });
  return muted;
}

bool kstpluginAPI::speakerMuteStatus() {
  bool muted = false;
  withCallManager([&muted](tamberSipManager& manager) { manager.probeSoundSettings(muted); });
  return muted;
}

float kstpluginAPI::microphoneVol() {
  float volume = -1.0f;
  withCallManager([&volume](tamberSipManager& manager) {
    std::int32_t value = 0;
    manager.postPollMicSpeaker3(value);
    volume = static_cast<float>(static_cast<std::uint32_t>(value)) / 255.0f;
  });
  return volume;
}

float kstpluginAPI::speakerVol() {
  float volume = -1.0f;
  withCallManager([&volume](tamberSipManager& manager) {
    std::int32_t value = 0;
    manager.probeSoundSetting(value);
    volume = static_cast<float>(static_cast<std::uint32_t>(value)) / 255.0f;
  });
  return volume;
}
