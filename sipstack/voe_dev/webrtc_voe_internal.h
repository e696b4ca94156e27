// The voice-engine sound device's factory and stream records, shared by its files: the device
// table and capabilities, the setting keys, and the stream's start and stop.
#pragma once

#include <pjsua.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/voice_engine/include/voe_audio_processing.h"
#include "audio/voice_engine/include/voe_base.h"
#include "audio/voice_engine/include/voe_codec.h"
#include "audio/voice_engine/include/voe_file.h"
#include "audio/voice_engine/include/voe_hardware.h"
#include "audio/voice_engine/include/voe_network.h"
#include "audio/voice_engine/include/voe_rtp_rtcp.h"
#include "audio/voice_engine/include/voe_video_sync.h"
#include "audio/voice_engine/include/voe_volume_control.h"
#include "common/AudioFeatures.h"
#include "sipstack/voe_dev/AudioErrorPairTarget.h"
#include "sipstack/voe_dev/KSTExternalTranport.h"
#include "sipstack/voe_dev/KSTObserver.h"
#include "sipstack/voe_dev/VoeStreamConfig.h"
#include "sipstack/voe_dev/VoeEndpointHost.h"
#include "sipstack/voe_dev/VoeStreamObserverSource.h"

inline constexpr const char* kVoeSender = "webrtc_voe_dev";

struct webrtc_voe_factory : pjmedia_aud_dev_factory {
  const AudioFeatures* features = nullptr;
  AudioErrorPairTarget* callManager = nullptr;
  VoeStreamObserverSource* observerSource = nullptr;
  VoeEndpointHost* endpointHost = nullptr;
  std::atomic<pjmedia_endpt*> endpoint{nullptr};  // read on the media workers
  webrtc::AudioDeviceModule* externalAdm = nullptr;
  std::vector<pjmedia_aud_dev_info> devs;
  unsigned recording = 0;
  webrtc::VoiceEngine* engine = nullptr;
  webrtc::VoEBase* voeBase = nullptr;
  webrtc::VoECodec* codec = nullptr;
  webrtc::VoEVolumeControl* volume = nullptr;
  webrtc::VoERTP_RTCP* rtp = nullptr;
  webrtc::VoEAudioProcessing* processing = nullptr;
  webrtc::VoENetwork* network = nullptr;
  webrtc::VoEFile* file = nullptr;
  webrtc::VoEHardware* hardware = nullptr;
  webrtc::VoEVideoSync* videoSync = nullptr;
  std::unique_ptr<KSTObserver> observer;
  void* devConfig = nullptr;
};

struct webrtc_voe_stream : pjmedia_aud_stream {
  pjmedia_aud_param param;
  webrtc_voe_factory* factory = nullptr;
  KSTExternalTranport transport;
  int channel = -1;
  // Packets from the media threads against a switch or unbinding on the SIP thread.
  std::mutex mutex;
  pjsua_call_media* bound = nullptr;
  bool started = false;
  // A restart that moved only the speaker: the microphone records on, its device stays chosen.
  bool captureKept = false;
  int64_t lastRtcpMs = 0;
  uint32_t rtcpCount = 0;
  // Switches taken from the features at creation; typing detection also from its setting key.
  bool typingDetection = false;
  bool customAec = false;
  bool externalAec = false;
  // The devices of the last start.
  std::string micName, micId, spkName, spkId;
  // What the last start found and worked out, for its stop.
  std::int64_t micLevelAtStart = -1;
  SavedEndpointSetting spkEndpoint, spkSession, micEndpoint;
  VoeStreamConfig config;
  // Keeps the engine's microphone path running from the start while nothing is sent; null while off.
  std::unique_ptr<webrtc::OutStream> monitor;
  // Made on the first binding and kept until the stream ends; registered while bound.
  std::unique_ptr<VoeStreamObservers> observers;
};

// Asynchronous device change is the features' own.
bool webrtc_voe_async_device_change(const webrtc_voe_factory& factory);
// The call manager controls the endpoints: "win_core_audio_dev_notify2" with a host whose
// endpoint clients run.
bool webrtc_voe_core_audio_endpoint_control(const webrtc_voe_factory& factory);

pj_status_t webrtc_voe_stream_get_cap(pjmedia_aud_stream* strm, unsigned cap, void* value);
pj_status_t webrtc_voe_stream_set_cap(pjmedia_aud_stream* strm, unsigned cap, const void* value);
// Under the stream's mutex.
pj_status_t webrtc_voe_stream_start_locked(webrtc_voe_stream* s);
pj_status_t webrtc_voe_stream_stop_locked(webrtc_voe_stream* s);
// Switches the microphone monitor; false when the engine would not record. Outside the stream's
// mutex when switching off: stopping the recording joins the capture thread.
bool webrtc_voe_stream_set_monitor(webrtc_voe_stream* s, bool on);
// The engine's echo-control mode (6 when unreadable) as an 'AUDI'/'ECMD' media event of the stream.
void webrtc_voe_publish_ec_mode(webrtc_voe_stream* s);
// A setting key of the page and its value; 420008 for a key the table does not hold.
pj_status_t webrtc_voe_stream_set_config_cap(webrtc_voe_stream* s, const std::string& key, std::int32_t value);
// Run after the system's device list changed: the stream restarts on the devices it had.
pj_status_t webrtc_voe_audio_reset_driver(webrtc_voe_stream* s, const std::string& key, std::int32_t value);
