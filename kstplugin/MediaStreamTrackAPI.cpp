/*
 * Turns page script's reads and writes on one track into requests to the call manager. The
 * requests go through withSipManager, which answers false when there is no call manager; depending
 * on the method this becomes an error code, a zero level or just a log line. The track's kind
 * picks the request, and a numeric label marks the track as remote, for which set_enabled, get_vol
 * and stopVolumeMonitor leave the local devices alone.
 */
#include "MediaStreamTrackAPI.h"

#include <cctype>

#include "FB/script_error.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace {
// Script error codes the monitor methods answer.
constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kSignallingChannelNotCreated = 4;
}  // namespace

MediaStreamTrackAPI::MediaStreamTrackAPI(bool enabled, CallManagerAccess sipManager, std::string kind,
                                         std::string label)
    : m_kind(std::move(kind)), m_label(std::move(label)), m_enabled(enabled), m_sip_manager(std::move(sipManager)) {
  LOG(LS_INFO) << "MediaStreamTrackAPI::MediaStreamTrackAPI";
  registerProperty("kind", FB::make_property(this, &MediaStreamTrackAPI::get_kind));
  registerProperty("label", FB::make_property(this, &MediaStreamTrackAPI::get_label));
  registerProperty("enabled",
                   FB::make_property(this, &MediaStreamTrackAPI::get_enabled, &MediaStreamTrackAPI::set_enabled));
  registerProperty("height", FB::make_property(this, &MediaStreamTrackAPI::get_height));
  registerProperty("width", FB::make_property(this, &MediaStreamTrackAPI::get_width));
  registerProperty("vol", FB::make_property(this, &MediaStreamTrackAPI::get_vol));
  registerProperty("available", FB::make_property(this, &MediaStreamTrackAPI::get_available));
  registerMethod("startVolumeMonitor", FB::make_method(this, &MediaStreamTrackAPI::startVolumeMonitor));
  registerMethod("stopVolumeMonitor", FB::make_method(this, &MediaStreamTrackAPI::stopVolumeMonitor));
  registerMethod("setSpkVol", FB::make_method(this, &MediaStreamTrackAPI::setSpkVol));
}

MediaStreamTrackAPI::~MediaStreamTrackAPI() { LOG(LS_INFO) << "Destructing media steam track " << m_kind; }

// Accepts leading white space, one optional sign, then digits up to the end. "42" and " -7" count
// as remote; "", "+" and "7 mic" do not.
bool MediaStreamTrackAPI::isRemoteLabel(const std::string& label) {
  size_t i = 0;
  while (i < label.size() && std::isspace(static_cast<unsigned char>(label[i]))) ++i;
  if (i < label.size() && (label[i] == '+' || label[i] == '-')) ++i;
  const size_t digits = i;
  while (i < label.size() && std::isdigit(static_cast<unsigned char>(label[i]))) ++i;
  return i > digits && i == label.size();
}

bool MediaStreamTrackAPI::get_enabled() const {
  LOG(LS_INFO) << "MediaStreamTrackAPI::get_enabled";
  return m_enabled;
}

void MediaStreamTrackAPI::set_enabled(bool enabled) {
  LOG(LS_INFO) << "MediaStreamTrackAPI::set_enabled " << (enabled ? 1 : 0) << " " << m_kind;
  const bool before = m_enabled;
  m_enabled = enabled;
  // A remote track keeps the new flag, but no request is sent for it.
  if (isRemote()) {
    LOG(LS_INFO) << "Not a local stream for mute operation";
    return;
  }
  // Starts true, so a missing call manager or another kind of track keeps the new flag; only a
  // request the call manager turns down restores the old one and throws.
  bool posted = true;
  const bool asked = withSipManager([&](kst_loft::tamberSipManager& manager) {
    if (m_kind == "video") {
      posted = manager.postCallMediaDirection2(enabled);
    } else if (m_kind == "audio") {
      posted = manager.postCallMediaDirection(enabled);
    } else if (m_kind == "audio_out") {
      // This request takes a mute flag, the opposite of enabled.
      posted = manager.postSetSpeakerMute(!enabled);
    }
  });
  if (!asked) LOG(LS_INFO) << "m_sip_manager is NULL, error in executing";
  if (!posted) {
    // The call manager cannot serve the request: the page must not believe it was done.
    m_enabled = before;
    throw FB::script_error("enabled is not available yet");
  }
}

float MediaStreamTrackAPI::get_vol() {
  if (isRemote() || (m_kind != "audio" && m_kind != "audio_out")) return 0.0f;
  std::int32_t level = 0;
  withSipManager([&](kst_loft::tamberSipManager& manager) {
    if (m_kind == "audio") manager.postPollMicSpeaker(level);
    else manager.postPollSoundSettings(level);
  });
  // Dividing by a double keeps the fraction: a level of 3 gives about 0.33, where integer division
  // would give 0. Without a call manager the level stays 0.
  return static_cast<float>(level / 9.0);
}

std::int32_t MediaStreamTrackAPI::stopVolumeMonitor() {
  const bool remote = isRemote();
  const bool asked = withSipManager([&](kst_loft::tamberSipManager& manager) {
    if (remote) return;
    if (m_kind == "audio") manager.micLevelCountdown = 0;
    else if (m_kind == "audio_out") manager.speakerLevelCountdown = 0;
  });
  // A remote track also needs a live call manager to answer success, although it touches no
  // countdown.
  if (!asked) {
    LOG(LS_INFO) << "m_sip_manager is NULL, error in executing " << "MediaStreamTrackAPI::stop_vol";
    return kSignallingChannelNotCreated;
  }
  return kSuccess;
}

std::int32_t MediaStreamTrackAPI::startVolumeMonitor() {
  // The empty request only tests that a call manager exists; the level itself is asked for by
  // get_vol on each read.
  if (!withSipManager([](kst_loft::tamberSipManager&) {})) {
    LOG(LS_INFO) << "m_sip_manager is NULL, error in executing " << "MediaStreamTrackAPI::start_vol";
    return kSignallingChannelNotCreated;
  }
  return kSuccess;
}

void MediaStreamTrackAPI::setSpkVol(std::uint32_t volume) {
  bool posted = true;
  withSipManager(
      [&](kst_loft::tamberSipManager& manager) { posted = manager.post(kst_loft::MSG_SET_SPEAKER_VOLUME, volume); });
  if (!posted) throw FB::script_error("setSpkVol is not available yet");
}
