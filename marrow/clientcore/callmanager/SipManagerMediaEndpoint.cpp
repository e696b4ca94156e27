// The media endpoint: its codec manager with the voice engine's codecs and their priorities,
// its switches for each call, and the offer the stack asks for when it places a call.
#include <pjmedia/endpoint.h>
#include <pjsua.h>

#include "audio/voice_engine/include/voe_sip_codecs.h"
#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/VoiceEngineObservers.h"
#include "sipstack/voe_dev/webrtc_voe_dev.h"
#include "kstplugin/sipmanager/ostrel_voe_dev.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

// Process-wide like the stack it serves: made with the stack, ended after it.
std::mutex mediaEndpointLock;  // guards mediaEndpoint
pjmedia_endpt* mediaEndpoint = nullptr;

constexpr unsigned kMediaWorkers = 3;
// The port an audio line names before a media transport writes its own.
constexpr std::uint16_t kPlaceholderRtpPort = 4000;

}  // namespace

pjmedia_endpt* SipManager::currentMediaEndpoint() {
  std::lock_guard lock(mediaEndpointLock);
  return mediaEndpoint;
}

pjmedia_endpt* SipManager::createMediaEndpoint() {
  std::lock_guard lock(mediaEndpointLock);
  if (!mediaEndpoint && pjmedia_endpt_create(nullptr, kMediaWorkers, &mediaEndpoint) != PJ_SUCCESS) {
    mediaEndpoint = nullptr;
  }
  return mediaEndpoint;
}

void SipManager::destroyMediaEndpoint() {
  std::lock_guard lock(mediaEndpointLock);
  if (!mediaEndpoint) return;
  webrtc::UnregisterEngineAudioCodecs();
  pjmedia_endpt_destroy(mediaEndpoint);
  mediaEndpoint = nullptr;
}

pj_status_t SipManager::createOffer(pjsua_call_id, pjmedia_sdp_session& offer) {
  pjmedia_endpt* endpoint = currentMediaEndpoint();
  if (!endpoint) return PJ_EINVALIDOP;
  offer = pjmedia_sdp_session{};
  offer.origin.addr = "127.0.0.1";
  offer.name = "pjmedia";
  offer.conn = pjmedia_sdp_conn{"IN", "IP4", "127.0.0.1"};
  pjmedia_sdp_media audio;
  if (pj_status_t status = pjmedia_endpt_create_audio_sdp(endpoint, {"127.0.0.1", kPlaceholderRtpPort}, 0, &audio))
    return status;
  offer.media.push_back(std::move(audio));
  // The camera's line where the platform has video devices and codecs.
  if (SipManager* manager = fromStack(); manager && manager->offersVideo()) {
    pjmedia_sdp_media video;
    if (pjmedia_endpt_create_video_sdp(endpoint, {"127.0.0.1", kPlaceholderRtpPort + 2}, 1, &video) == PJ_SUCCESS &&
        !video.desc.fmt.empty()) {
      std::erase_if(video.attr, [](const pjmedia_sdp_attr& a) { return isDirectionWord(a.name); });
      video.attr.push_back({manager->videoDirection(), "", false});
      offer.media.push_back(std::move(video));
      // The content line, where content may run as a second video stream; the call manager
      // marks it as content when it decorates the offer.
      pjmedia_sdp_media content;
      if (manager->dualStreamEnabled_ &&
          pjmedia_endpt_create_video_sdp(endpoint, {"127.0.0.1", kPlaceholderRtpPort + 4}, 2, &content) == PJ_SUCCESS &&
          !content.desc.fmt.empty()) {
        std::erase_if(content.attr, [](const pjmedia_sdp_attr& a) { return isDirectionWord(a.name); });
        content.attr.push_back({manager->contentDirection(), "", false});
        offer.media.push_back(std::move(content));
      }
    }
  }
  return PJ_SUCCESS;
}

void SipManager::registerAudioCodecPriorities() {
  pjmedia_codec_mgr* codecs = pjmedia_endpt_get_codec_mgr(currentMediaEndpoint());
  if (!codecs) return;
  // The voice library's codec only where the library is the audio engine.
  const std::pair<const char*, std::uint8_t> priorities[] = {
      {"OVC-2/8000/1", voiceLibraryEngine() ? 120 : 0},
      {"opus/48000/2", 100},
      {"PCMU/8000/1", 80},
      {"PCMA/8000/1", 80},
      {"iLBC/8000/1", 60},
  };
  for (const auto& [id, priority] : priorities) {
    if (codecs->set_codec_priority(id, priority) != PJ_SUCCESS) logSip(4, std::string("No codec ") + id);
  }
}

void SipManager::applyMediaEndpointSettings() {
  pjmedia_endpt* endpoint = currentMediaEndpoint();
  PJ_LOG(6, ("SipManager", "SipManager::makeCall - mRtxVideo %d", hasMeetingFeature("rtx_video2") ? 1 : 0));
  if (!endpoint) return;
  const std::pair<pjmedia_endpt_setting, const char*> switches[] = {
      {PJMEDIA_ENDPT_SETTING_RTX, "rtx_video2"},
      {PJMEDIA_ENDPT_SETTING_NEW_NACK, "vo_rtx_new_nack_logic"},
      {PJMEDIA_ENDPT_SETTING_FEC_UNIQUE_SSRC, "fec_on_unique_ssrc"},
      {PJMEDIA_ENDPT_SETTING_RTCP_XR, "rtcp_xr"},
  };
  for (const auto& [setting, feature] : switches) {
    const std::int32_t on = hasMeetingFeature(feature) ? 1 : 0;
    pjmedia_endpt_set_setting(endpoint, setting, &on);
  }
}

std::unique_ptr<VoeStreamObservers> tamberSipManager::makeStreamObservers(const void* stream, webrtc::VoiceEngine* engine,
                                                                           int channel) {
  return std::make_unique<StreamObserverSet>(stream, this, engine, channel);
}

void tamberSipManager::initializePlatformAudioCodecs() {
  LOG(LS_INFO) << "In function kst_loft::tamberSipManager::initializePlatformAudioCodecs";
  const pj_status_t status = webrtc::RegisterEngineAudioCodecs(currentMediaEndpoint());
  if (status != PJ_SUCCESS && status != PJ_EEXISTS) LOG(LS_ERROR) << "Audio codecs not registered: " << status;
  // The sound device: one per process, made by the manager that made the stack.
  if (voeFactory_ || !createdStack()) return;
  if (ostrelEnabled()) {
    LOG(LS_INFO) << "Initializing ostrel audio factory";
    pjmedia_aud_dev_factory* factory = ostrel::pjmedia_ostrel_voe_audio_factory(this);
    // A factory whose init failed is gone already; the voice engine takes the call's audio.
    const pj_status_t registered = pjmedia_aud_register_factory(factory);
    if (registered == PJ_SUCCESS) {
      voeFactory_ = factory;
      audioEngineType_ = 2;
      return;
    }
    LOG(LS_ERROR) << "Unable to register ostrel_voe audio: " << registered;
    meetingFeatures.clear("ostrel_client_win");
  }
  LOG(LS_INFO) << "Initializing webrtc audio factory";
  pjmedia_aud_dev_factory* factory = pjmedia_webrtc_voe_factory(getAudioFeatures(), this);
  pjmedia_webrtc_voe_set_observer_source(factory, this);
  pjmedia_webrtc_voe_set_endpoint_host(factory, this);
  pjmedia_webrtc_voe_set_media_endpoint(factory, currentMediaEndpoint());
  const pj_status_t registered = pjmedia_aud_register_factory(factory);
  if (registered != PJ_SUCCESS) {
    // A factory whose init failed is gone already.
    LOG(LS_ERROR) << "Unable to register webrtc_voe audio: " << registered;
    if (registered == PJMEDIA_EAUD_INIT || registered == PJ_EINVAL) factory->op->destroy(factory);
    return;
  }
  voeFactory_ = factory;
  audioEngineType_ = 1;
}

}  // namespace kst_loft
