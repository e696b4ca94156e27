// Meeting features and audio settings methods of the main script object.
#include "kstpluginAPI.h"

std::int32_t kstpluginAPI::setAudioOptions(std::int32_t) {
  notAvailableYet("setAudioOptions");
}

std::int32_t kstpluginAPI::setRemoteMute() {
  notAvailableYet("setRemoteMute");
}

std::int32_t kstpluginAPI::clearRemoteMute() {
  notAvailableYet("clearRemoteMute");
}

std::int32_t kstpluginAPI::enableAudioDebug() {
  notAvailableYet("enableAudioDebug");
}

std::int32_t kstpluginAPI::disableAudioDebug() {
  notAvailableYet("disableAudioDebug");
}

std::int32_t kstpluginAPI::setDebugOptions(const FB::JSObjectPtr&) {
  notAvailableYet("setDebugOptions");
}

std::int32_t kstpluginAPI::setAudioConfigOptions(const FB::JSObjectPtr&) {
  notAvailableYet("setAudioConfigOptions");
}

void kstpluginAPI::checkSpeaker(const FB::JSObjectPtr&) {
  notAvailableYet("checkSpeaker");
}

float kstpluginAPI::speakerVol() {
  notAvailableYet("speakerVol");
}

float kstpluginAPI::microphoneVol() {
  notAvailableYet("microphoneVol");
}

bool kstpluginAPI::speakerMuteStatus() {
  notAvailableYet("speakerMuteStatus");
}

bool kstpluginAPI::microphoneMuteStatus() {
  notAvailableYet("microphoneMuteStatus");
}

std::int32_t kstpluginAPI::enableMeetingFeatures(const FB::JSObjectPtr&) {
  notAvailableYet("enableMeetingFeatures");
}

bool kstpluginAPI::setupHuddleMode() {
  notAvailableYet("setupHuddleMode");
}

void kstpluginAPI::enableAudioEngine(bool) {
  notAvailableYet("enableAudioEngine");
}
