// The call manager as the script object sees it: it lives on the SIP thread, takes requests as
// SipManagerMsg messages posted there and reports results as PluginApiMsg messages posted to
// the script object's queue thread. Every post checks that the SIP thread exists.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <deque>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pjmedia/audiodev.h>

#include "audio/audio_processing/include/processing_observers.h"
#include "marrow/clientcore/callmanager/CPU_Monitor.h"
#include "marrow/clientcore/callmanager/CallManagerTypes.h"
#include "marrow/clientcore/callmanager/CallRequest.h"
#include "marrow/clientcore/callmanager/AudioNetmon.h"
#include "marrow/clientcore/callmanager/ExcessiveCpuMonitor.h"
#include "marrow/clientcore/callmanager/GracefulEventCollector.h"
#include "marrow/clientcore/callmanager/MediaEventQueue.h"
#include "marrow/clientcore/callmanager/MediaPathRecord.h"
#include "marrow/clientcore/callmanager/PjThreadRegister.h"
#include "marrow/clientcore/callmanager/InviteJob.h"
#include "marrow/clientcore/callmanager/MeetingFeatureSet.h"
#include "marrow/clientcore/callmanager/RtxEventHandler.h"
#include "marrow/clientcore/callmanager/RtxManager.h"
#include "marrow/clientcore/callmanager/RtpStatsLog.h"
#include "marrow/clientcore/callmanager/MrwCpuMonitor.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"
#include "marrow/clientcore/callmanager/VoiceEngineReports.h"
#include "talk/base/config_handler.h"
#include "marrow/clientcore/callmanager/webrtclogger.h"
#include "marrow/devices/DeviceController.h"
#include "marrow/devices/NetworkMonitor.h"
#include "kstplugin/sipmanager/OstrelVoeHost.h"
#include "sipstack/voe_dev/AudioErrorPairTarget.h"
#include "sipstack/voe_dev/VoeEndpointHost.h"
#include "sipstack/voe_dev/VoeStreamObserverSource.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/thread.h"
#include "talk/media/devices/win32devicemanager.h"

class pjmedia_transport;
namespace KS {
class PCapWriter;
class PCapWriterSlot;
class PCapReader;
}  // namespace KS

// The SIP stack's records the call manager's callbacks take; the stack's headers stay out of
// this one, which the script layer includes.
struct pjmedia_sdp_session;
struct pjmedia_sdp_media;
struct pjmedia_vid_dev_param;
struct pjmedia_event;
struct pjsip_transport;
struct pjsip_transport_state_info;
struct pjsip_transaction;
struct pjsip_event;
struct pjsua_config;
struct pjsip_rx_data;
struct pjsip_hdr;
struct kst_rdc_input;
struct pjmedia_endpt;
struct webrtc_cap_settings;
using pjsua_call_id = int;
using pj_status_t = int;

namespace talk_base {
class WindowPicker;
}  // namespace talk_base

class AudioFeatures;

namespace kst_loft {

class BwMgr;
class StackLoopSocketServer;
class BwStreams;

class SipManager : public talk_base::MessageHandler, public RtxEventHandler {
 public:
  SipManager(talk_base::Thread* sipThread, talk_base::MessageHandler* resultHandler,
             talk_base::Thread* queueThread, SipManagerSettings settings);
  ~SipManager() override;

  // Runs the dispatch table's handler of ids below kFirstPlatformMsg and hands every id from
  // kFirstPlatformMsg on, with its payload, to OnPlatformMessage. The payload of every other
  // id is deleted here; an id whose handler is not built is logged once.
  void OnMessage(talk_base::Message* msg) override;
  virtual void OnPlatformMessage(talk_base::Message* msg) { delete msg->pdata; }
  // Test seams, set before the SIP thread starts: a message arriving on the SIP thread, before
  // its handler runs; a call-state callback of the stack beginning.
  std::function<void(std::uint32_t id)> messageArrivalHook;
  std::function<void(pjsua_call_id id)> callStateHook;
  // The prefix of the call's log files; the platform call manager supplies it.
  virtual std::string logFilePrefix() const { return {}; }

  // Whether messages of this id reach a handler: the dispatch table below kFirstPlatformMsg,
  // platformHandles from there on. A post of an id without one is refused (false), so that the
  // page hears of it instead of a request dropped on the SIP thread.
  virtual bool handles(std::uint32_t id) const;
  // The ids from kFirstPlatformMsg on that OnPlatformMessage really acts on.
  virtual bool platformHandles(std::uint32_t) const { return false; }
  // The client core's dispatch table alone.
  static bool tableServes(std::uint32_t id);

  // Every post answers false when nothing was posted: no SIP thread, or no handler.
  bool postClose();
  bool postExitSipUA();
  bool postPresentationEnable(const std::string& deviceName, const std::string& deviceId,
                              std::uint32_t number, std::uint64_t window);
  bool postSetPJLogLevel(std::int32_t level);
  bool postRegisterEvent(std::string event, std::uint32_t expiry, std::string contentType,
                         std::string contentSubtype);
  bool postSubscribeEvent(std::string event, std::string second);
  bool postUnsubscribeEvent(std::string event);
  bool postSettingsMap(std::map<std::string, std::int32_t> settings);
  bool postGracefulEventSet(const std::map<std::string, bool>& filter);
  bool postSetSpeakerMute(bool mute);
  bool postCallMediaDirection(bool audioSend);
  bool postCallMediaDirection2(bool videoSend);
  // Keeps the request for retries, raises the current TURN priority to the request's highest
  // and posts MSG_MAKE_CALL; any thread.
  void postMakeCall(const std::string& displayName, const std::string& uri,
                    const std::vector<TurnServerInfo>& turnServers, bool forceTurn,
                    const std::string& proxyInfo, const std::string& proxyCredentials);
  // Posts MSG_HANGUP; a hang-up asked for by the page always carries 200 "Normal Call Clearing".
  void postHangUp(std::int32_t callId, std::int32_t status, const std::string& reason);
  bool postTurnCapturerOn();
  bool postTurnCapturerOff();
  bool postSetLocalWindow(void* renderer);
  bool postClearLocalWindow();
  bool postSetRendererSlot(void* renderer, std::int32_t index);
  bool postSetRemoteWindow(std::int32_t index);
  bool postSetRemoteRenderer(std::int32_t index);
  void getBandwidthInfoJson(std::string& json);

  // Generic posts of an id without payload, with a value, or with a text. A refused post
  // allocates nothing.
  bool post(std::uint32_t id);
  // The camera preview runs (messages 17 and 16).
  bool capturerOn() const { return capturerOn_.load(); }
  template <class T>
  bool post(std::uint32_t id, const T& value) {
    talk_base::Thread* t = sipThread();
    if (!t || !handles(id)) return false;
    t->Post(this, id, new talk_base::TypedMessageData<T>(value));
    return true;
  }
  bool postString(std::uint32_t id, const std::string& text) { return post<std::string>(id, text); }

  talk_base::Thread* sipThread() const { return sipThread_.load(); }
  talk_base::Thread* queueThread() const { return queueThread_; }
  talk_base::MessageHandler* resultHandler() const { return resultHandler_; }
  // Posts a PluginApiMsg result to the script object's queue thread; takes the payload.
  void postResult(std::uint32_t id, talk_base::MessageData* payload = nullptr);
  // The same after `delayMs`, replacing a result of that id still waiting.
  void postResultReplacing(std::uint32_t id, std::uint32_t delayMs, talk_base::MessageData* payload);
  // Meeting-quality events (messages 42 and 68, 'AUDI'/'ANOT'): into the collector, on the SIP thread.
  virtual void addQualityEvents(const std::vector<std::string>& names);
  // For detectors running on the SIP thread.
  GracefulEventHandler& gracefulEvents() { return gracefulEvents_; }
  // Message 70: the audio stream's statistics into the loss monitor; a state turned bad adds its
  // choppy-audio event.
  void checkAudioNetmon(const pjmedia_aud_dev_stats& stat);
  AudioNetmon& audioNetmon() { return audioNetmon_; }
  // Message 40: hands the events of the last period to the page and the far end's report.
  void gracefulEventTick();
  // Message 36: the table of the call's streams, then again in a minute.
  void logRtpStats();
  // Message 46, every 2 s while a call exists: the send-rate controller, the page's bandwidth
  // figures and the "BWMGR" lines.
  void logCallStats();
  // The call's bandwidth glue, made on first use; SIP thread only (its packet hook aside).
  BwMgr& bwMgr();
  // The process's media endpoint (null before the stack is made); the glue hooks its packets.
  static pjmedia_endpt* currentMediaEndpoint();
  // The streams the glue drives; the user agent's unless a test stands in.
  virtual std::unique_ptr<BwStreams> makeBwStreams();
  // Delay-based bandwidth management on or off, for the glue and for the page's reads.
  void setDelayBased(bool on);
  // The CPU-dependent send-rate cap handed to the glue every second (bit/s).
  virtual std::int32_t cpuRateCap();
  // A system CPU load at or above the reset threshold: the excessive-CPU watch.
  void onExcessiveCpuLoad(std::int64_t seconds, std::int32_t milliseconds, std::uint32_t load);
  ExcessiveCpuMonitor& excessiveCpuMonitor() { return excessiveCpu_; }
  std::uint32_t cpuResetThreshold = 75;
  // Message 65: the record's fields as the call's "STA1" statistics.
  void sendAudioDspMetrics(const webrtc::AudioDspMetrics& metrics);
  // The record's fields as (id, value) pairs in the order they travel.
  static std::vector<std::pair<std::uint8_t, std::uint32_t>> audioDspStatistics(const webrtc::AudioDspMetrics& metrics);
  // A list of "STA1" statistics for the call's video stream in one call; false without one.
  virtual bool setRtcpStats(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& stats);

  const SipManagerSettings& settings() const { return settings_; }
  // The kept call request, empty before the first postMakeCall.
  std::optional<make_call> storedCall() const {
    std::lock_guard<std::mutex> lock(storedCallLock_);
    return storedCall_;
  }
  std::uint16_t currentTurnPriority() const {
    std::lock_guard<std::mutex> lock(storedCallLock_);
    return currentTurnPriority_;
  }
  void setBandwidthInfo(const std::string& name, std::int32_t value);

  // Builds the configuration pool from config.xml and the page's XML, once per SIP start-up;
  // nothing happens while a pool exists.
  void createConfigHandler();
  // Drops the pool; the next SIP start-up reads both documents again.
  void destroyConfigHandler() { configHandler_.reset(); }
  const ConfigHandler* configHandler() const { return configHandler_.get(); }
  virtual std::string getConfigPath() const = 0;
  virtual void parseCustomConfig() = 0;

  // The system statistics job (message 48, every second, until cleared): Wi-Fi strength,
  // CPU loads, CPU frequency and fan speed into the call's "STA1" report, and, with
  // "enable_new_cpu_monitor", the client-core CPU monitor's resolution steps.
  void updateSystemStats();
  void updateWifiStatistic();
  bool hasMeetingFeature(const std::string& name) const;

  // Platform queries of the statistics; without a platform there is nothing to report.
  virtual std::int32_t systemCpuLoad() { return 0; }
  virtual std::int32_t processCpuLoad() { return 0; }
  virtual std::int32_t cpuSpeedMhz() { return 0; }
  virtual float fanSpeed() { return 0.0f; }
  // Wi-Fi strength 0-100; `error` when the platform could not read one.
  virtual void wifiSignalQuality(std::int32_t& strength, bool& error) {
    strength = 0;
    error = true;
  }
  // One statistic of the current call's "STA1" report, and a resolution step (1 lower, 2 raise)
  // for the video stream of its media 1; false without a call carrying video.
  virtual bool setRtcpStat(std::uint8_t id, std::uint32_t value);
  virtual bool setRtcpStatOnce(std::uint8_t id, std::uint32_t value);
  // An 'AUDI' event of the call in progress, offered to the platform first; true when taken.
  virtual bool onPlatformMediaEvent(const pjmedia_event&) { return false; }
  // The plug-in's log name, the name the call's diagnostics go under.
  virtual std::string logName() const { return {}; }
  virtual bool setVideoEncoderFlag(std::int32_t step);

  static constexpr std::uint8_t kStatSystemCpuLoad = 1;
  static constexpr std::uint8_t kStatProcessCpuLoad = 2;
  static constexpr std::uint8_t kStatWifiStrength = 3;
  static constexpr std::uint8_t kStatCpuFrequency = 17;
  static constexpr std::uint8_t kStatFanSpeed = 208;
  static constexpr std::uint32_t kSystemStatsPeriodMs = 1000;

  // The client core's CPU monitor, run by the statistics job.
  MrwCpuMonitor cpuMonitor;

  // Fields the script object reads or writes directly.
  std::atomic<std::int32_t> rdcMode{RDC_NONE};
  std::atomic<bool> tcpPresentation{true};
  std::atomic<bool> singleStream{false};
  std::atomic<bool> delayBasedBwMgr{false};
  // The meeting's feature flags; the browser thread reads single flags.
  MeetingFeatureSet meetingFeatures;
  // Message 38 and the list kept from before start-up: every flag from the list, once; a
  // later list is ignored until a call's placement or hang-up clears the applied mark. SIP
  // thread only.
  void MeetingFeatures(const std::vector<std::string>& list);
  // A list the page gave before this call manager existed, applied at message 12; any thread.
  void keepMeetingFeatures(std::vector<std::string> list);
  // The UI information text: the browser thread writes it, the SIP thread reads it.
  void setUiInfo(const std::string& text) {
    std::lock_guard<std::mutex> lock(uiInfoLock_);
    uiInfo_ = text;
  }
  std::string uiInfo() const {
    std::lock_guard<std::mutex> lock(uiInfoLock_);
    return uiInfo_;
  }
  // Wanted directions of the call's media; replaced by the negotiated ones once a call is up.
  // The SIP thread writes them, the page's thread reads them for its posts: one lock.
  struct DirectionWords {
    std::string audio = "sendrecv";
    std::string video = "sendrecv";
    std::string content = "recvonly";
    std::string appVideo = "sendrecv";  // the video direction the page asked, before the camera test
  };
  DirectionWords directions() const {
    std::lock_guard<std::mutex> lock(directionsLock_);
    return directions_;
  }
  std::string audioDirection() const { return directions().audio; }
  std::string videoDirection() const { return directions().video; }
  std::string contentDirection() const { return directions().content; }
  std::string appVideoDirection() const { return directions().appVideo; }
  void setDirections(const DirectionWords& words) {
    std::lock_guard<std::mutex> lock(directionsLock_);
    directions_ = words;
  }
  void setAudioDirection(const std::string& word);
  void setVideoDirection(const std::string& word);

  // Queries of the wanted directions.
  bool isAudioNotSending() const;
  bool isVideoNotSending() const;
  bool isAppVideoNotSending() const;
  bool isContentSending() const;
  bool isAudioEngineEnabled() const { return audioEngineEnabled_; }
  // Audio sends, audio receives, video sends, video receives, content is "inactive".
  void getLocalDirections(bool& audioSend, bool& audioReceive, bool& videoSend, bool& videoReceive,
                          bool& contentOff) const;
  // Posts message 12.
  bool postInitSip();

  // The retransmission manager's slots (SIP thread).
  void OnRtxEnablementChange(bool on) override;
  void OnRtxDelayChange(unsigned ms) override;
  void OnRtxOutboundLossRateChange(float loss) override;
  void OnRtxRttChange(unsigned ms) override;
  void OnRtxNumNackRetransmitChange(unsigned count) override;
  void OnRtxNackIntervalChange(unsigned ms) override;
  // The call's retransmission manager as the slots read it back; none: the temporal-layer and
  // FEC switch does nothing. Not owned; SIP thread.
  void setRtxFigures(const RtxFigures* figures) { rtxFigures_ = figures; }
  bool temporalLayersAndFecOn() const { return temporalFecOn_; }
  // The call's retransmission manager (built with the first running video SDP under
  // "rtx_video2"); null before. Messages 49 and 50 feed it.
  RtxManager* rtxManager() const { return rtxManager_.get(); }
  bool rtxActive() const { return rtxActive_; }
  void onRtxRtcpStats(const RtxRtcpStats& stats);
  void onRtxInboundLoss(const RtxInboundLoss& loss);
  // The remote's active SDP names the absolute-send-time extension with id 1 at session level.
  bool remoteHasAbsSendTime(pjsua_call_id callId) const;
  static bool hasAbsSendTimeExtmap(const pjmedia_sdp_session& sdp);

  // The SIP stack's callbacks, on the SIP thread.
  void onCallState(pjsua_call_id callId);
  void onCallSDPCreated(pjsua_call_id callId, pjmedia_sdp_session* sdp, const pjmedia_sdp_session* remoteSdp);
  void onCallMediaState(pjsua_call_id callId);
  void onStreamCreated(pjsua_call_id callId, void* stream, unsigned streamIndex);
  void onStreamDestroyed(pjsua_call_id callId, void* stream, unsigned streamIndex);
  void onMediaEvent(pjsua_call_id callId, unsigned mediaIndex, const pjmedia_event& event);
  void onTransportState(pjsip_transport* transport, int state, const pjsip_transport_state_info* info);

  // SIP-thread state, read by tests and the platform.
  std::int32_t callId() const { return callId_; }
  bool initialized() const { return initialized_; }
  bool callPlaced() const { return callPlaced_; }
  bool callStarted() const { return callStarted_; }
  bool hangupRequested() const { return hangupRequested_; }
  bool secureCall() const { return secureCall_; }
  bool createdStack() const { return createdStack_; }
  const std::string& displayName() const { return displayName_; }
  const CallSetting& callSetting() const { return callSetting_; }
  // The path of media 0-2 as the last local SDP found it.
  const MediaPathRecord& mediaPath(int mediaIndex) const { return mediaPaths_[mediaIndex]; }
  // The absolute-send-time RTP header extension, offered with id 1.
  static constexpr const char* kAbsSendTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";

  static constexpr std::uint32_t kPollIdleDelayMs = 10;
  // Sender, space and new line, with the thread's id and name switches; no time stamp.
  static constexpr unsigned kPJLogDecoration = 0x6240;
  // The stack's log writer: each line into the plug-in log.
  static void stackLogLine(int level, const char* data, int length);
  static constexpr std::int32_t kStatusCallSetupIceFailed = 370082;
  // How long the encoder's size must stay put before the camera follows it.
  static constexpr int kCodecScalingDelayMs = 15000;

 protected:
  // Message handlers.
  void onInitSip();
  void makeCall(const make_call& request);
  void HangUp(std::int32_t callId, std::int32_t status, const std::string& reason);
  void Quit();
  void ExitSipUA();
  void pollSipStack();
  // Message 20: the stack's logging at this level, message logging on.
  void setPJLogLevel(std::int32_t level);
  // Message 30: the video codecs made again with the platform's bit rates, only while a codec
  // factory exists.
  void reinitVideoCodecs();
  // Messages 13 and 14: a text the platform keeps, and its release.
  virtual void setPlatformString(const std::string& /*text*/) {}
  virtual void freePlatformString(const std::string& /*text*/) {}

  // Start-up steps.
  void InitSip();
  void createTransports();
  // IPv6 when the host has a usable IPv6 source and IPv6 is preferred or no IPv4 source is usable.
  static bool useIpv6(bool prefer);
  // The transports' address family: IPv6 only with "ipv6_nat64" (and then as useIpv6 with
  // "prefer_ipv6").
  bool decideIpv6() const;
  // Logs the stack's transports and creates the listeners again.
  void refreshTransports();
  void InitSipManager();
  void loadConfig();
  void initializeAccount(const std::string& displayName);
  void initializeAudioCodecs();
  void initializeVideoDevices();
  // Writes the stack's video codecs (at most ten) to the log.
  void logVideoCodecs() const;
  void initializeVideoCodecs();

  // Platform operations; the platform call manager overrides them.
  virtual bool registerSipThread() { return true; }
  virtual void userAgent(std::string& text) { text = sipUserAgent(); }
  virtual void startNetworkMonitor() {}
  virtual void initializePlatformAudioCodecs() {}
  virtual void applyPlatformCodecBitrates() {}
  virtual void initializePlatformVideoDevices() {}
  virtual void initializePlatformVideoCodecs() {}
  virtual void initializePlatformAccount() {}
  virtual void reportLocalDevices() {}
  // The platform's device checks and polls: stopped while the sound devices change, restarted
  // once they are open again.
  virtual void stopDevicePolling() {}
  virtual void startDevicePolling() {}
  // Places the call with the stack's form of `setting` (toStackCallSetting), whose TURN list the
  // call's ICE media transports are made with; the platform adds its headers and rewrites the
  // request URI, the client core alone calls the destination as it stands.
  virtual void placeCall(const std::string& destination, CallSetting& setting, bool secure,
                         const std::string& proxyInfo);
  // Hands the stack's call id back to the call road once the stack placed the call.
  void setPlacedCallId(std::int32_t id) { callId_ = id; }
  // The outcome of the stack's make-call: the call's id, or the page's failure when it refused.
  void placedCall(pj_status_t status, std::int32_t id);
  void logSip(int level, const std::string& line) const;
  // The process's media endpoint, made with the stack (null when it could not be) and ended
  // after it; its codec manager holds the audio codecs of every offer.
  static pjmedia_endpt* createMediaEndpoint();
  static void destroyMediaEndpoint();
  // The stack's offer hook: the audio line of the endpoint's codecs, highest priority first.
  static pj_status_t createOffer(pjsua_call_id callId, pjmedia_sdp_session& offer);
  // The tile renderer the page bound to a media's remote view (1 camera, 2 content), or none.
  void* remoteRenderer(int mediaIndex) const {
    return mediaIndex >= 0 && mediaIndex < kMediaCount ? remoteRenderers_[mediaIndex] : nullptr;
  }
  // Content may run as a second video stream; the platform may turn it off for a weak CPU.
  bool dualStreamEnabled_ = true;
  ConfigHandler* mutableConfigHandler() { return configHandler_.get(); }

  // Steps that belong to other parts of the call manager; each does nothing until its part
  // lands. Named here so that the call road reads whole.
  // Message 12: the list kept from before start-up, when there is one.
  void applyMeetingFeatures();
  // Starts (or only clears) the call's periodic jobs: the OPTIONS keep-alive (message 45,
  // every 10 s while a call exists) and the system statistics (message 48, every second).
  void setCallTimers(bool start);
  void sendOptions();
  // The bandwidth glue at the confirmed call, the policy at every placement, the packet hook
  // off at hang-up.
  virtual void setupBandwidthManagement(std::int32_t callId);
  virtual void resetBandwidthPolicy();
  virtual void removeBandwidthPacketHook();
  // Orders the stack's audio codecs for the offer.
  virtual void registerAudioCodecPriorities();
  // The voice library is the call's audio engine; the audio engine choice decides it.
  virtual bool voiceLibraryEngine() const { return false; }
  virtual void createVideoCodecFactory() {}         // encoders and decoders
  // Calls carry the camera's video: the platform has video devices and codecs.
  virtual bool offersVideo() const { return false; }
  virtual bool hasVideoCodecFactory() const { return false; }
  virtual void destroyVideoCodecFactory() {}
  // The call's switches of the media endpoint from the meeting features: RTX, the new NACK
  // logic, FEC on its own SSRC, RTCP XR.
  void applyMediaEndpointSettings();
  // The call manager's own steps on the video (1) and content (2) lines of every local SDP.
  void decorateMediaLine(int mediaIndex, pjmedia_sdp_media& media);
  void prepareVideoOffer(pjmedia_sdp_media& media);
  void prepareContentOffer(pjmedia_sdp_media& media);
  // The path record of a media from its transport, and what the SDP tells of it: the relay's
  // transport and address, and the delay-based bandwidth management of video.
  const MediaPathRecord& rebuildMediaPath(pjsua_call_id callId, int mediaIndex);
  void decorateMediaPath(int mediaIndex, const MediaPathRecord& record, pjmedia_sdp_session& sdp,
                         pjmedia_sdp_media& media);
  // A re-offer's active video or content line whose direction receives: its stream receives.
  void switchIncomingOn(pjsua_call_id callId, const pjmedia_sdp_session& sdp, int mediaIndex,
                        const std::string& direction, bool& receiving);
  // A media line on a stream-oriented relay (and content with "tcp_presentation"): answers
  // the relay's transport name for the SDP.
  std::string applyMediaTransportSettings(int mediaIndex, pjmedia_sdp_media& media, const MediaPathRecord& record);
  virtual void setRemoteWindow(int /*mediaIndex*/) {}  // renderer binding
  // Keeps the self view's renderer (none: forgets it); the platform binds it to the preview.
  virtual void setLocalWindow(void* window) { localWindow_ = window; }
  // The camera preview (messages 17 and 16): results 20 and 21 tell the page, and 53 when
  // the meeting lets the stream control the capturer.
  void turnCapturerOn();
  void turnCapturerOff();
  // The platform's preview of the camera device; without one the capturer cannot start.
  virtual bool startCameraPreview() { return false; }
  virtual void stopCameraPreview() {}
  // The client's reports to the far end as system_info INFO requests on the current call
  // (nothing without one): the device choice (message 29) and the echo-canceller mode
  // (message 67, which getEcMode posts when the call's SDP is made).
  void sendDeviceInfo();
  void sendEcModeInfo(std::int32_t mode);
  void getEcMode();
  bool sendSystemInfo(std::int32_t callId, const std::string& text);
  // The device report's element text; none where the platform sends no device reports.
  virtual std::optional<std::string> deviceReport() const { return std::nullopt; }
  // The page's media directions (message 39) and the same from the flags (message 37): the
  // words are kept and, on a confirmed call whose words changed, the streams are switched and
  // the changed lines offered again in a re-INVITE.
  void callMediaDirection(const MediaStreamsDirection& asked);
  void applyMediaDirectionsFromFlags(bool videoOff, bool videoOn);
  void applyMediaDirections(const std::string& audio, const std::string& video, const std::string& content);
  // The sound device's sending and the speaker's mute after an audio word.
  virtual void applyAudioDirection(const std::string& word);
  // Capture and receive of the video stream of a media index after its word.
  void applyStreamDirection(int mediaIndex, const std::string& word);
  // Message 33 (fromPage true): the speaker's mute; unmuting from the page while audio is
  // "inactive" turns audio to "recvonly" on the far end too.
  void setSpeakerMute(bool mute, bool fromPage);
  // Video stream operations 8/9 and 6/7 on the call's media; true when done or nothing to do.
  bool setCaptureRunning(bool on, int mediaIndex);
  bool setReceiveRunning(bool on, int mediaIndex);
  // The page let the audio engine run (the platform's switch); true at construction.
  bool audioEngineEnabled_ = true;
  // The sound device may be opened: the page's switch is on and an engine is registered.
  bool audioEngineOn() const { return audioEngineEnabled_ && audioEngineType_ != 0; }
  static constexpr std::int32_t kVoiceLibraryEngine = 2;
  // The voice library's identifier of a device the page names (the platform knows it).
  virtual bool guidToClsid(const std::string&, std::string&, bool) { return false; }
  // The INFO audio_engine_state with the current state; a refused one stays owed.
  void sendAudioEngineStateInfo();
  // Sends the engine state again when its INFO was refused; SIP thread.
  void sendOwedEngineState();
  bool engineStateOwed_ = false;
  // The call's in-dialog requests from the far end: OPTIONS answered 200, INFO control
  // bodies read and answered 200 or 400 (other INFO bodies 415), SUBSCRIBE to the
  // subscriptions.
  void onInfoRequest(pjsua_call_id callId, pjsip_transaction* tsx, pjsip_event* e);
  // Answers the request in its transaction with the call locked; nothing without the call.
  void onCallTsxEvent(pjsua_call_id callId, pjsip_transaction* tsx, pjsip_rx_data* rdata, int code,
                      const pjsip_hdr* extra = nullptr);
  // The control INFO requests on the current call (messages 10, 11, 23, 60-62, 64); the
  // senders answer whether the stack took the request.
  bool sendInfoRequest(std::int32_t callId, const char* contentType, const std::string& body);
  // A request of `method` with the body inside the call's dialog (null texts are empty); the
  // stack's status.
  pj_status_t sendRequest(std::int32_t callId, const char* method, const char* contentType, const char* body);
  // The control bodies with an empty element `element`, carrying value='value' when given.
  static std::string buildSystemInfoXml(const std::string& element, const std::string& value);
  static std::string buildPresentationControlXml(const std::string& element, const std::string& value);
  // Queues a remote-control input record on the call's content stream; false without a call.
  bool pushRdcInput(const kst_rdc_input& input);
  // Hands the content stream's received remote-control input to the page (API_MSG_RDC_INPUT).
  void takeRdcInput(unsigned mediaIndex);
  bool sendRdcInfo(std::int32_t callId, const std::string& primitive, const std::string& value);
  bool sendPresentationInfo(std::int32_t callId, const std::string& primitive);
  void requestPresentationToken();
  void releasePresentationToken();
  void sendPresentationRatio(float video, float content);
  void sendRdcRequest(const std::string& guid);
  void sendRdcRelease(const std::string& guid);
  void sendRdcGrantStatus(const std::string& guid, const std::string& status);
  void sendRdcCursorInfo(const kst_rdc_input& record);
  // The remote-control state of the call's content stream: on while content is sent and this
  // client is controlled; -1 without a call.
  std::int32_t updateRdcState();
  // Sets that state on the stream.
  virtual std::int32_t setContentRdcState(bool on);
  // The share source's mouse capture (the content stream's view of kind 1).
  virtual void setContentCaptureView(bool view);
  // The far end's content: the page is told of a remote content stream, or of its end.
  virtual void updateRemoteContentStream(bool on);

  // Presentation (messages 27 and 28): the page's share source becomes the call's content
  // line, sent as a second video stream or, without one, in place of the camera.
  void presentationEnable(bool enable, const screen_share_param& share);
  void addContentStream(bool enable, const std::string& screenName, const std::string& screenId,
                        const std::string& contentWord);
  void swapCameraForScreen(bool enable, const std::string& screenName, const std::string& screenId);
  // Message 18: the share source's new size for the encoder of the media carrying it.
  void updateCodecParam(std::uint32_t width, std::uint32_t height, int mediaIndex);
  // The size and rate the video stream of the media index starts its encoder at.
  void updateCodecParamForMedia(unsigned width, unsigned height, int fpsNum, int fpsDenum, int mediaIndex);
  // The content capture device of the kept share source (its capture index; false when none)
  // and, when asked, its format.
  bool contentCaptureDevice(int& index, pjmedia_vid_dev_param* param = nullptr);
  // The share source as the content line's capture device, for the stream made next and for
  // a running one; false without a device or a call.
  bool bindContentCapture();
  // Platform hooks of the presentation: choosing the shared source (true: the content
  // direction follows the switch), the share source's view settings, and the capture and
  // render devices of the content by the source's name and id (-3 when not found).
  virtual bool selectShareSource(bool /*select*/, const std::string& /*deviceId*/, std::uint32_t /*kind*/,
                                 std::uint64_t /*window*/) {
    return true;
  }
  virtual void applyContentCaptureView(std::int32_t /*value*/) {}
  virtual void lookupContentViews(int& capture, int& render, const std::string& driverName,
                                  const std::string& deviceName);
  std::int32_t contentShareValue_ = 0;  // the share request's number, for the source's view
  std::string shareName_, shareId_;      // the share source of the last request
  std::string savedCameraName_, savedCameraId_;  // while the screen replaces the camera
  // The call has ended: nothing is presented or shown of the far end's content.
  void clearContentState();
  // Messages 24-26 and the far end's SUBSCRIBE inside the call.
  void registerEvent(const regEvent& request);
  void subscribe(const subscribeEvent& request);
  void unsubscribe(const std::string& event);
  void HandleInviteSubscription(pjsua_call_id callId, pjsip_rx_data* rdata);
  bool presentationEnabled_ = false;   // the content stream is being sent
  bool presentationGranted_ = false;   // this client holds the presentation token
  bool remoteContentActive_ = false;   // a remote content stream was made on an indication

 public:
  // Incoming control bodies: 0 handled, 70012 a required value missing, 70013 not recognised.
  std::int32_t onRdcInfo(const std::string& body);
  std::int32_t onPresentationInfo(const std::string& body);
  // A subscribed event's NOTIFY body for the page (result 25).
  void notifyRemoteEvent(const std::string& event, const std::string& body);
  bool presentationGranted() const { return presentationGranted_; }
  bool presentationEnabled() const { return presentationEnabled_; }
  bool remoteContentActive() const { return remoteContentActive_; }
  std::int32_t contentShareValue() const { return contentShareValue_; }

 protected:
  // The stack's RTP time-out report of a media index (also message 59 with 70028).
  virtual void onRtpTimeout(int status, int mediaIndex);
  // Message 35: the re-ICE itself.
  void onReIce(const networkEvent& event);
  void destroyExistingTransports(bool cleanPending);
  void renegotiateMedia();
  void rtpTimeoutCheck();
  // Message 44: stops the call's stream of a media index.
  void stopMediaStream(std::int32_t mediaIndex);
  void reIceSteps(int mediaIndex);
  // Sets the index's flowing flag and tells the page, unless it flows or the network is down.
  void markRtpRecovered(int mediaIndex);
  bool networkDown_ = false;
  bool reIcePending_ = false;
  bool rtpFlowing_[kMediaCount] = {true, true, true};
  // Called for every local SDP of the call, offers and answers alike.
  virtual void addRdcSdpAttribute(pjsua_call_id /*callId*/, pjmedia_sdp_session& /*sdp*/) {}

 public:
  // Clears a waiting message 35 and posts one with both flags set after `delayMs`.
  void postNetworkEvent(std::uint32_t delayMs);
  // True while the re-ICE attempts stay below the limit; else every call is hung up with 70009.
  bool checkReIceLimit();
  // The call's negotiated direction at the index (1 encoding, 2 decoding, 3 both, 0 none); 3 without a call.
  // The render window of the call's media at the index while it is video and decodes, else -1.
  static int remoteVideoWindowId(std::int32_t callId, int mediaIndex);
  int getMediaDirection(int mediaIndex) const;
  bool isMediaIdle(int mediaIndex) const;
  bool networkDown() const { return networkDown_; }
  bool reIcePending() const { return reIcePending_; }
  std::int32_t reIceAttempts() const { return reIceAttempts_; }
  bool rtpFlowing(int mediaIndex) const { return rtpFlowing_[mediaIndex]; }
  // Message 34 with the bit rate; results 12 and 13 (speaker or microphone not working) to the page.
  bool postSetSendBitrate(std::uint32_t bitrate) { return post(MSG_SET_SEND_BITRATE, bitrate); }
  void notifySpeakerNotWorking();
  void notifyMicNotWorking();
  static constexpr std::int32_t kReIceLimit = 3;
  static constexpr std::int32_t kStatusReIceLimit = 70009;
  static constexpr std::uint32_t kReIceDelayMs = 500;
  // The stack's RTP time-out statuses.
  static constexpr int kRtpCompTimeout = 70024, kRtcpCompTimeout = 70025, kRtpCompRecovered = 70026,
                       kRtcpCompRecovered = 70027, kReIceStream = 70028;

 protected:
  virtual void postGetVolumeStats() {}

 public:
  // Device changes (SIP thread): the page's choice opens the chosen sound devices and the
  // page is told the result (52) and the local stream (1).
  void ChangeDevices(const LocalMediaInfo& next);
  // The audio steps of a change; true when something changed.
  bool changeAudioDevices(const LocalMediaInfo& next);
  // Logs each entry of a device list (level 4); answers the count.
  std::size_t logDeviceList(const std::vector<DeviceEntry>& list) const;
  bool FindAudioDeviceIdx(const std::string& id, const std::string& name, const std::string& source, int& index,
                          bool capture);
  bool devicesDiffer(const LocalMediaInfo& next) const;
  virtual void startAudioDevices();
  void releaseSoundDevice();
  void createLocalStream(std::int32_t cameraState);
  // The camera steps of a device change: the camera found among the stack's devices becomes
  // the call's and the preview's; true when the preview could not start again.
  // `changed` is set when the camera changed or went.
  bool changeVideoDevice(const LocalMediaInfo& next, bool wasUnavailable, bool& changed);
  // Video stream operations 8 and 9 on the call's camera media.
  static void setCallVideoCapture(std::int32_t call, bool on);
  // While the screen replaces the camera, a camera the page chooses is the one to restore.
  void keepCameraForPresentation(const LocalMediaInfo& next);
  // A re-INVITE with the camera's line in `direction`, queued when it cannot go out.
  void reofferVideoDirection(const std::string& direction);

  // Re-INVITE with changes (SIP thread): the call's active local description with the
  // entries applied (and, for a codec tag, the camera's codecs swapped) is offered again.
  // Without a call: true, nothing sent. A failure to build or send is queued when asked and
  // retried by message 21, which the next media update posts.
  bool reinviteWithChanges(std::int32_t callId, bool queueOnFailure, std::vector<SdpMediaChange> changes,
                           std::uint32_t codecTag);
  std::size_t queuedInvites() const { return inviteQueue_.size(); }
  // The encoder's format code (messages 55-57); "UNDF" until one is reported.
  std::uint32_t encoderFormat() const { return encoderFormat_; }
  // The camera's encode size that a scaling chose (0: none yet).
  std::uint32_t encodeWidth() const { return encodeWidth_; }
  std::uint32_t encodeHeight() const { return encodeHeight_; }
  // The send rate's cap the far end's video bandwidth or a stream-oriented path set (bit/s;
  // 0: none); SIP thread.
  std::uint32_t maxSendRate() const { return maxSendRate_; }
  const LocalMediaInfo& currentDevices() const { return currentDevices_; }
  // The stack's index of the camera in use; -3 when the chosen one is not listed.
  std::int32_t cameraDevice() const { return cameraDevice_; }
  int audioCaptureDeviceIndex() const { return audioCaptureDeviceIndex_; }
  int audioPlaybackDeviceIndex() const { return audioPlaybackDeviceIndex_; }
  // 0 none, 1 the voice engine's sound device, 2 the voice library.
  std::int32_t audioEngineType() const { return audioEngineType_; }

  // The audio engine's switch (SIP thread). Whether this machine may run the voice-library
  // engine; the meeting features ask before they honour "ostrel_client_win".
  virtual bool platformIsOstrelSupported() { return false; }
  // Releases the sound device, closes it and unregisters the platform's audio device
  // factory; nothing while no engine runs.
  virtual void stopAudioEngine();
  // After every media update of the call: the voice-library engine needs its codec in the
  // far end's answer, else the call falls back to the built-in engine.
  virtual void checkOstrelCodecInAnswer(std::int32_t /*callId*/) {}
  // Stop, then `reopenAudioEngine`: codecs again, sound device again, the call's audio direction.
  void restartAudioEngine();
  void reopenAudioEngine();
  // The voice-library engine as the meeting features honour it; the fall-back clears the flag.
  bool ostrelEnabled() const { return meetingFeatures.has("ostrel_client_win"); }

 protected:
  // While the SIP thread polls the stack, its idle waits are the stack's; given back before the
  // stack goes.
  void waitInPolledStack();
  void stopWaitingInStack();
  // Capture writer and replay readers, as the configuration asks; released at exit.
  void openPacketCaptures();
  void closePacketCaptures();
  // The page's capture switches (message 51): "pcap_capture" and "decoded_video_yuv_capture".
  void applyCaptureSettings(const std::map<std::string, std::int32_t>& settings);
  void setPacketCapture(bool on);
  void setDecodedVideoCapture(bool on);
  // The packet-capture writer in use, if any.
  const KS::PCapWriter* packetCaptureWriter();
  // The call's media transport of a media index inside the capture and replay layers.
  pjmedia_transport* wrapMediaTransport(std::int32_t callId, unsigned mediaIndex, pjmedia_transport* base);
  // Builds the retransmission manager for a running video line (SDP step of the video line).
  void buildRtxManager(bool videoRunning);
  // The send-time layer over tp with "vi_bwmgr2" or "vo_bwmgr2" (stamping off until the answer
  // allows it), else tp.
  pjmedia_transport* addSendTimeLayer(pjmedia_endpt* endpt, pjmedia_transport* tp);
  // The statistics table's two rows of a media index, from the call's streams; false without a
  // call. A media the call lacks reads stopped, with nothing counted.
  bool rtpStreamRows(int media, RtpStreamRow& outgoing, RtpStreamRow& incoming);
  // Whether the platform's device list of the side holds the id.
  virtual bool isDeviceInList(const std::string& /*id*/, bool /*capture*/) { return false; }
  std::int32_t audioEngineType_ = 0;
  LocalMediaInfo currentDevices_;
  int audioCaptureDeviceIndex_ = -4;
  int audioPlaybackDeviceIndex_ = -4;
  bool firstAudioSelection_ = true;
  // The speaker id as the last device change applied it; read by the engine's threads.
  std::string selectedDeviceGuid() const {
    std::lock_guard<std::mutex> lock(selectedLock_);
    return selectedSpeakerId_;
  }
  mutable std::mutex selectedLock_;
  std::string selectedSpeakerId_;  // guarded by selectedLock_
  bool cameraUnavailable_ = false;
  // The camera's capture device (-1 the default one, -3 forgotten); SIP thread only.
  std::int32_t cameraDevice_ = -1;
  void* localWindow_ = nullptr;  // the self view's renderer; SIP thread only
  std::atomic<bool> capturerOn_{false};
  // Message 21: the oldest queued re-INVITE, sent again without queueing.
  void retryInviteQueue();
  // Messages 54-57: the encoder's format and scaling.
  // Messages 55 and 56 act only on a format other than the current one; 57 only stores it.
  void onEncoderFormatChange(std::uint32_t id, const EncoderFormatChange& change);
  void updateLastMediaFormat(std::uint32_t format);
  // A failed restart (the stream goes on with the codec it had) returns its status.
  pj_status_t switchEncoderFormat(std::int32_t callId, std::uint32_t format);
  void disableHwCodec(std::int32_t callId, std::uint32_t format);
  void onCodecScaling(std::int32_t mediaType, std::uint32_t width);
  // Message 52: the far end's video bandwidth caps the send rate.
  void applyRemoteNegoVideoBandwitdh();
  // The codec factory's hardware flag; without a platform there is no hardware coding.
  virtual bool hardwareCodecAllowed() const { return false; }
  virtual void clearHardwareCodec() {}
  // The bandwidth glue's maximum send rate in bit/s; the glue plugs in here.
  virtual void setBandwidthMaxRate(std::uint32_t rate);
  std::uint32_t maxSendRate_ = 0;  // 0: none known
  // A stream-oriented path without delay-based management: the bandwidth glue's send rate
  // and the policy's video limit become `sendRate`, its maximum `maxRate` (bit/s). The glue
  // and the policy plug in here; until they do, only the maximum is kept.
  virtual void setTcpBandwidthRates(std::uint32_t sendRate, std::uint32_t maxRate);
  static constexpr std::uint32_t kTcpSendRate = 256000;
  static constexpr std::uint32_t kTcpHardwareSendRate = 300000;
  static constexpr std::uint32_t kTcpMaxRate = 384000;
  // The encode size changed: the platform's cameras start at it from now on.
  virtual void encodeSizeChanged() {}
  std::deque<InviteJob> inviteQueue_;  // oldest first; SIP thread only
  std::uint32_t encoderFormat_ = kCodecTagUndefined;
  std::uint32_t encodeWidth_ = 0, encodeHeight_ = 0, encodeFps_ = 0;

 private:
  static SipManager* fromStack();
  // One handler per id of the dispatch table; it owns nothing: OnMessage deletes the payload.
  using MessageHandlerFn = void (*)(SipManager&, talk_base::MessageData*);
  static MessageHandlerFn handlerFor(std::uint32_t id);
  std::bitset<kFirstPlatformMsg> droppedLogged_;  // ids without handler already logged; SIP thread only
  void installStackCallbacks(pjsua_config& config);
  void resetCallState();
  std::unique_ptr<ConfigHandler> configHandler_;
  std::atomic<talk_base::Thread*> sipThread_;
  talk_base::MessageHandler* resultHandler_;
  talk_base::Thread* queueThread_;
  SipManagerSettings settings_;
  mutable std::mutex storedCallLock_;  // guards storedCall_ and currentTurnPriority_: the page's thread and the SIP thread
  std::optional<make_call> storedCall_;
  std::uint16_t currentTurnPriority_ = 0;
  // Call road state; SIP thread only.
  std::int32_t callId_ = -1;
  GracefulEventCollector gracefulEvents_;
  AudioNetmon audioNetmon_;
  RtpStatsLog rtpStatsLog_;
  // The packet-capture writer the call's capture layers share; swapped or removed under them.
  std::shared_ptr<KS::PCapWriterSlot> pcapSlot_;
  KS::PCapWriterSlot& pcapSlot();
  std::array<std::unique_ptr<KS::PCapReader>, kMediaCount> pcapReaders_;
  bool initialized_ = false;
  bool createdStack_ = false;
  bool stackWorker_ = false;  // the stack polls on a worker thread of its own ("sip_cnt")
  std::unique_ptr<StackLoopSocketServer> stackLoopWait_;
  std::atomic<bool> secureCall_{false};  // set at start-up, read by the peer connection
  bool callPlaced_ = false;
  bool callStarted_ = false;
  bool hangupRequested_ = false;
  bool callActive_ = false;
  bool firstMediaActive_ = false;  // the first active media of a call is still to come
  std::int32_t reIceAttempts_ = 0;
  void* remoteRenderers_[kMediaCount] = {nullptr, nullptr, nullptr};
  MediaPathRecord mediaPaths_[kMediaCount];
  bool videoReceiving_ = false;    // incoming video switched on by a re-offer
  bool contentReceiving_ = false;  // the same for content
  std::string displayName_ = "marrow";
  CallSetting callSetting_;
  ThreadRegistration sipThreadRegistration_;
  mutable std::mutex directionsLock_;  // guards directions_
  DirectionWords directions_;
  std::mutex pendingFeaturesLock_;  // guards pendingFeatures_: the page's thread hands it over
  std::vector<std::string> pendingFeatures_;
  const RtxFigures* rtxFigures_ = nullptr;
  std::unique_ptr<RtxManager> rtxManager_;
  bool rtxActive_ = false;
  bool temporalFecOn_ = false;  // 3 temporal layers and FEC on the call's video; SIP thread only
  // The RTT or loss changed: temporal layers and FEC on above both thresholds, off otherwise.
  void switchTemporalLayersAndFec(unsigned rtt, float loss);
  // The wanted engine differs from the running one: stopped, codecs, devices and direction again.
  void switchAudioEngine();
  std::mutex bandwidthInfoLock_;  // guards bandwidthInfo_
  mutable std::mutex uiInfoLock_;  // guards uiInfo_
  std::string uiInfo_;
  std::map<std::string, std::int32_t> bandwidthInfo_;
  // Statistics job state; SIP thread only.
  // When the next system statistics round is due: the rounds keep a fixed pace from the call's
  // start, so the time each round takes does not add up over a long call.
  std::chrono::steady_clock::time_point systemStatsDue_{};
  std::uint32_t nextSystemStatsDelayMs();
  std::uint32_t cpuFreqElapsedMs_ = 0;
  std::uint32_t fanSpeedElapsedMs_ = 0;
  std::optional<std::int32_t> lastWifiStrength_;
  bool lastWifiError_ = false;
  webrtcLogger webrtcLogger_;
  std::unique_ptr<BwMgr> bwMgr_;
  ExcessiveCpuMonitor excessiveCpu_{[this](const std::string& name) { addQualityEvents({name}); }, 96};
};

// The platform call manager: audio settings, device choice, level measurements and the
// platform's share sources.
class DeviceManagerSlots;
class WindowPickerSlots;

// The size of a screen's thumbnail for a wanted box (width, height): the screen's shape, as
// large as fits; 0 x 0 when a side is not positive.
std::pair<std::int32_t, std::int32_t> screenThumbnailSize(int screenWidth, int screenHeight, int wantedWidth,
                                                          int wantedHeight);

class tamberSipManager : public SipManager,
                         public AudioErrorPairTarget,
                         public VoeStreamObserverSource,
                         public VoeEndpointHost,
                         public ostrel::OstrelVoeHost {
 public:
  tamberSipManager(talk_base::Thread* sipThread, talk_base::MessageHandler* resultHandler,
                   talk_base::Thread* queueThread, SipManagerSettings settings);
  ~tamberSipManager() override;

  bool postStringList(std::uint32_t id, const std::vector<std::string>& list);
  bool postAudioSettings(const std::map<std::string, std::int32_t>& settings);
  bool postSetFocusApp(std::uint32_t application);
  bool postDeviceOperation(std::uint16_t value, bool flag);
  // `device` is the mute source, an IDeviceController::muteTypes.
  bool postDeviceMute(std::int32_t device, bool muted);
  bool postSelectAutomaticMic(const LocalMediaInfo& info);
  void postPollSoundSettings(std::int32_t& level);
  void postPollMicSpeaker(std::int32_t& level);
  // Speaker and microphone state for the page, on the caller's thread: the kept values,
  // refreshed by a measurement that these start unless the sound device is read directly
  // (audio feature "win_core_audio_dev_notify2").
  void probeSoundSettings(bool& speakerMuted);
  void probeSoundSetting(std::int32_t& speakerVolume);
  void postPollMicSpeaker2(bool& micMuted);
  void postPollMicSpeaker3(std::int32_t& micVolume);

  // Lists the microphones, speakers and cameras, keeps copies and posts them to the script
  // object as PluginApiMsg 3. Runs on the SIP thread, first as part of the start-up request.
  void postLocalDevices();
  // The three lists as the device manager gives them now, each logged.
  LocalDevices readLocalDevices();
  // Checks the page's device choice (camera, microphone and speaker names, then their ids)
  // against the lists last obtained; logs the verdict. Changes nothing.
  bool IsValidDevicesInfo(const std::vector<std::string>& devicesInfo);

  void OnPlatformMessage(talk_base::Message* msg) override;
  bool platformHandles(std::uint32_t id) const override { return platformServes(id); }
  // The platform ids OnPlatformMessage acts on.
  static bool platformServes(std::uint32_t id);

  // Audio error reports of the voice engine's threads (message 102): queued for the drain
  // (message 101, every 250 ms) or posted at once. Both take a copy of the pair.
  bool queueAudioApiError(const AudioErrorPair& pair) override;
  int postPairMessage(std::uint32_t id, const AudioErrorPair& pair) override;
  // A bound voice-engine stream's observers (the seven of VoiceEngineObservers.h).
  std::unique_ptr<VoeStreamObservers> makeStreamObservers(const void* stream, webrtc::VoiceEngine* engine,
                                                          int channel) override;
  static constexpr std::uint32_t kMediaEventDrainMs = 250;

  // The voice-engine observers' reports, on engine threads: into the media-event queue (a
  // copy of the payload; false when the queue is full and the report is lost) or posted to
  // the SIP thread (false without one).
  bool queueReport(std::uint32_t id, std::unique_ptr<talk_base::MessageData> payload);
  bool queueNotification(const std::vector<std::string>& names);
  bool postAudioDspMetrics(const webrtc::AudioDspMetrics& metrics);
  bool postEsmState(const EsmStateRecord& record);
  bool postEcStarvation(const EcStarvationRecord& record);
  bool postVoiceActivity(std::int32_t activity);
  bool postMicLevel(std::int32_t level);
  // SIP thread, for messages 89 and 90: the call's "STA1" statistics.
  void reportEsmState(const EsmStateRecord& record);
  void reportEcStarvation(const EcStarvationRecord& record);
  static constexpr std::uint32_t kVoiceActivityDelayMs = 400;
  static constexpr std::uint32_t kMicAnimationDelayMs = 250;

  std::string getConfigPath() const override;
  void parseCustomConfig() override;

  // Audio engine choice and the voice library's reports (SIP thread unless noted).
  // True when the voice library loaded; otherwise error 1 goes to the service.
  bool platformIsOstrelSupported() override;
  void checkOstrelCodecInAnswer(std::int32_t callId) override;
  bool guidToClsid(const std::string& id, std::string& out, bool capture) override;
  // The answer's audio line (the first) lists the voice library's payload type 121.
  static bool answerCarriesVoiceLibraryCodec(const pjmedia_sdp_session& answer);
  void stopAudioEngine() override;
  // Forwards to the voice library's adapter; fails while none is loaded.
  // The voice-library device's view of the manager.
  talk_base::Thread* ostrelThread() override { return sipThread(); }
  talk_base::MessageHandler* ostrelHandler() override { return this; }
  bool postGracefulEventList(const std::vector<std::string>& names) override {
    return postStringList(MSG_GRACEFUL_EVENT_LIST, names);
  }
  void addGracefulEvent(const std::string& name) override { gracefulEvents().addEvent(name); }
  OstrelAudioConfig ostrelAudioConfig() const override;
  void applySelectedDeviceGuids() override;
  pjmedia_endpt* ostrelMediaEndpoint() override { return currentMediaEndpoint(); }
  // The voice library's codec is offered while its device is the audio engine.
  bool voiceLibraryEngine() const override { return audioEngineType_ == 2; }
  // Message 100: the page switches the audio engine off or on during a call.
  void enableAudioEngine(bool enable);
  // Message 107 (any thread posts it): the INFO "ostrel_error" in the call's dialog.
  bool postOstrelError(std::int32_t error) { return post(MSG_SEND_OSTREL_ERROR, error); }
  void sendOstrelErrorInfo(std::int32_t error);
  // Messages 97 and 98: the machine lost its last network interface, or one came back.
  void handleNetworkDownEvent();
  void handleNetworkUpEvent();
  static constexpr std::uint32_t kPendingReIceDelayMs = 2000;
  static constexpr const char* kRdcSdpAttribute = "X-RDC:version=1.0; controller=true; controllee=true";
  // The text of message 13; SIP thread only.
  const std::string& platformString() const { return platformString_; }

  // Level measurement state the track objects touch: the poll budgets (ms left) and the
  // output and input signal levels.
  std::atomic<std::int32_t> speakerLevelCountdown{0};
  std::atomic<std::int32_t> micLevelCountdown{0};
  std::atomic<std::int32_t> lastSpeakerLevel{9};
  std::atomic<std::int32_t> lastMicLevel{9};
  // Kept sound-device state: volumes 0-255 and mute flags, written by the measurements; the
  // speaker's are its endpoint's.
  std::atomic<std::int32_t> keptSpeakerVolume{255};
  std::atomic<bool> keptSpeakerMute{false};
  std::atomic<std::int32_t> keptMicVolume{255};
  std::atomic<bool> keptMicMute{false};
  std::atomic<std::int32_t> keptSessionVolume{255};
  std::atomic<bool> keptSessionMute{false};

  // Audio messages on the SIP thread.
  void pollSoundSettingsStep();       // 77
  void pollMicSpeakerStep();          // 78
  void checkAudioDevicesWorking();    // 76
  pj_status_t speakerTest();          // 75; the sound device's answer
  void stopSpeakerTest();             // 82
  void reportVolumeStats();           // 80
  void devicesChanged(bool retry);    // 83
  // Message 83's searches over the kept lists; true with the change record filled.
  bool onDevicesChanged();
  bool onDevicesRemoved();
  // The client core stops the polls while the call's audio is stopped and starts them, with
  // the device-working check, when it runs.
  void stopDevicePolling() override;
  void startDevicePolling() override;
  // A volume report (80) at each local SDP and re-ICE.
  void postGetVolumeStats() override { post(MSG_GET_VOLUME_STATS); }
  // Reads the device manager's statistics into the kept record (1000 ms bound with
  // "win_core_audio_dev_notify_improvement"); false resets it.
  bool getVolumeStats() override;
  // The voice-engine device's view: the device manager's endpoint clients run; their cached
  // statistics; a volume or mute set through the device manager.
  bool coreAudioEndpointControl() const override;
  Volumes cachedVolumes() const override;
  bool selectedSpeakerVolume(float* volume) override { return readAudioEndpoints2(selectedDeviceGuid(), volume) == 0; }
  bool selectedSpeakerMute(bool* mute) override { return readAudioEndpoints(selectedDeviceGuid(), mute) == 0; }
  bool setEndpointCapability(unsigned cap, unsigned value) override;
  // One speaker's mute or volume (0..1) from the sound server, by id ("-1": the default one);
  // 0 with the value, -1 without one (no server, no such speaker, a failed read).
  std::int32_t readAudioEndpoints(const std::string& id, bool* mute);
  std::int32_t readAudioEndpoints2(const std::string& id, float* volume);
  // The volumes (0-255) and mutes (0 or 1) of the devices in use for the voice engine's
  // statistics, on the engine's thread: the device manager's cached record under the endpoint
  // listener ("win_core_audio_dev_notify2"), else the selected speaker's endpoint; a value
  // neither gives stays empty (the engine's own then stands).
  struct StatisticsVolumes {
    std::optional<float> speakerVolume, speakerMute, micVolume, micMute;
  };
  StatisticsVolumes statisticsVolumes(const AudioFeatures& features);
  cricket::VolumeStats volumeStats() const { return volumeStats_; }
  const ChangeDevInfo& pendingDeviceChange() const { return changeDevInfo_; }
  bool speakerTestRunning() const { return speakerTestRunning_; }

  // Automatic device choice (message 84) and the microphone level probe (85); SIP thread.
  struct DeviceIdentity {
    std::string bus, vendor, product, key;
  };
  bool readDeviceIdentity(bool capture, const std::string& id, DeviceIdentity& out, bool prefixed);
  void getDefaultDeviceId(bool isMic, std::string& name, std::string& id);
  bool findPairedDevice(int kind, const std::vector<DeviceEntry>& list, std::string& name, std::string& id,
                        const std::string& key);
  bool isUsbPair(const std::string& bus, std::string key);
  void updateUsbOnThunderboltMap(const std::string& id, bool add, bool isCapture);
  bool isUsbOnThunderbolt(const std::string& id) const;
  void getAutomaticMic(std::string& id, std::string& name, bool startProbe);
  void getAutomaticSpeaker(std::string& id, std::string& name);
  void getPreferredDeviceId(bool isCapture, std::string& name, std::string& id);
  void selectAudioDevices(LocalMediaInfo choice);
  void probeMicLevel();
  void updateAutomaticDeviceLabel(std::int32_t micKind, std::int32_t speakerKind, const std::string& micId,
                                  const std::string& micName, const std::string& speakerId,
                                  const std::string& speakerName);
  // The page's new choice against the current one: enhancements, the running speaker test and
  // the kept sound state of a changed device.
  void applyDeviceSelection(const LocalMediaInfo& next);
  const std::string& selectedMicKey() const { return selectedMicKey_; }
  // The device choice of the last message 84 with its selection kinds.
  const LocalMediaInfo& deviceChoice() const { return deviceChoice_; }
  const std::string& selectedSpeakerKey() const { return selectedSpeakerKey_; }
  static constexpr std::int32_t kProbeRounds = 20;
  static constexpr std::uint32_t kProbeStepMs = 100;
  static constexpr std::uint32_t kSpeakerTestMs = 4000;
  static constexpr int kDeviceGuidTimeoutMs = 1000;  // the endpoint change waited for
  static constexpr std::uint32_t kDeviceCheckPeriodMs = 1000;
  static constexpr std::uint32_t kDeviceChangeRetryMs = 1000;
  static constexpr std::uint32_t kPollStepMs = 150;
  static constexpr std::int32_t kDeviceCheckTicks = 15;

  // Countdown a level measurement starts with, in ms.
  static constexpr std::int32_t kMeasurementBudgetMs = 1050;

  // The statistics job's platform queries over the CPU capability and load monitor.
  std::int32_t systemCpuLoad() override;
  // Runs the monitor's load check first.
  std::int32_t processCpuLoad() override;
  std::int32_t cpuSpeedMhz() override;
  float fanSpeed() override;
  void wifiSignalQuality(std::int32_t& strength, bool& error) override;
  // The encoder's rate cap less 50000 bit/s for each step the CPU monitor asks video down.
  std::int32_t cpuRateCap() override;

  // The CPU parameters and the bit-rate caps, once the meeting's configuration and features
  // are known: the "cpus" entries and features go to the CPU monitor, whose answer caps the
  // video encoders and decoders.
  void applyCodecBitrates();
  CPU_Monitor& platformCpuMonitor() { return *platformCpuMonitor_; }
  const CPU_Monitor::CpuParams& cpuParams() const { return cpuParams_; }
  std::int32_t encodeBitrate() const { return encodeBitrate_; }
  std::int32_t decodeBitrate() const { return decodeBitrate_; }

 protected:
  bool registerSipThread() override;
  void userAgent(std::string& text) override;
  void applyPlatformCodecBitrates() override { applyCodecBitrates(); }
  // The voice engine's codecs into the media endpoint's codec manager.
  void initializePlatformAudioCodecs() override;
  void initializePlatformAccount() override;
  void reportLocalDevices() override { postLocalDevices(); }
  bool isDeviceInList(const std::string& id, bool capture) override;
  std::optional<std::string> deviceReport() const override;
  void placeCall(const std::string& destination, CallSetting& setting, bool secure,
                 const std::string& proxyInfo) override;
  void setPlatformString(const std::string& text) override { platformString_ = text; }
  void addRdcSdpAttribute(pjsua_call_id callId, pjmedia_sdp_session& sdp) override;
  // The interface monitor the meeting features ask for (none: one that does nothing).
  void startNetworkMonitor() override;
  // The platform keeps its own copy until the next one replaces it.
  void freePlatformString(const std::string&) override {}
  // Presentation: the shared source's number is kept and given to the picker, and its view
  // settings go to the content stream.
  bool selectShareSource(bool select, const std::string& deviceId, std::uint32_t kind, std::uint64_t window) override;
  void applyContentCaptureView(std::int32_t value) override;
  std::string logName() const override;
  // The camera index follows the chosen camera through device list changes (messages 83 and
  // 87): -3 and the call's capture stopped when it is gone.
  void updateCaptureDeviceIndex();
  // Message 91: the windows of the listed application with this id, brought to the front in
  // list order; nothing without a picker or for an id no application has.
  void focusApplication(std::uint32_t application);
  // Messages 86 and 88: the picker's screens and applications posted to the page as results 33
  // and 35, with thumbnails when both wanted sides are positive.
  void enumerateScreens(const std::pair<std::int32_t, std::int32_t>& wanted);
  void enumerateApplications(const std::pair<std::int32_t, std::int32_t>& wanted);

 public:
  // The screen and window picker the platform shares from: the manager's own, which tests may
  // replace (not owned then) or take away with null.
  void setWindowPicker(talk_base::WindowPicker* picker) { windowPicker_ = picker; }
  // The manager's own picker's answer; any thread.
  bool appSharingSupported() const { return appSharingSupported_.load(); }

 protected:
  // Video: the render devices first, then the cameras; the codec factory; the tiles'
  // renderers on the call's render streams.
  void initializePlatformVideoDevices() override;
  void initializePlatformVideoCodecs() override;
  void createVideoCodecFactory() override;
  bool hasVideoCodecFactory() const override;
  void destroyVideoCodecFactory() override;
  void setRemoteWindow(int mediaIndex) override;
  void setLocalWindow(void* window) override;
  bool startCameraPreview() override;
  void stopCameraPreview() override;
  void encodeSizeChanged() override;
  // The codec factory's hardware H.264 flag.
  bool hardwareCodecAllowed() const override;
  void clearHardwareCodec() override;
  // The platform registers its render and camera devices and a video codec factory.
  bool offersVideo() const override { return true; }

 private:
  webrtc_cap_settings cameraSettings() const;
  void releasePlatformVideoDevices();
  // With the stack gone no codec is left: every codec factory of the process goes, and the
  // next stack's manager makes one from its own meeting.
  void releaseVideoCodecFactories();
  // The camera factory's list read again from the platform's cameras.
  void refreshPlatformCameras();
  std::string platformString_;
  std::uint32_t shareSourceNumber_ = 0;  // of the source being shared; SIP thread only
  std::unique_ptr<WindowPickerSlots> pickerSlots_;   // the manager's own picker and its loop
  talk_base::WindowPicker* windowPicker_ = nullptr;  // SIP thread only
  std::atomic<bool> appSharingSupported_{false};
  // Huddle mode: the headset or speakerphone controller and the messages that drive it.
  void handleDeviceControl(const talk_base::Message& msg);
  void setupHuddleMode();
  // The voice-engine reports: the queue's drain and the pairs for the page.
  void handleMediaEvent(const talk_base::Message& msg);
 protected:
  // The 'AUDI' events of the call's audio stream that the platform handles ('AEAA', 'MICA',
  // 'AECC', 'ESMN', 'ECBS'); false for the rest.
  bool onPlatformMediaEvent(const pjmedia_event& event) override;

 private:
  // The device choice of the last message 84, as the device report sends it; SIP thread only.
  LocalMediaInfo deviceChoice_;
  // The registered "webrtc_voe audio" factory (owned by the audio subsystem once registered).
  pjmedia_aud_dev_factory* voeFactory_ = nullptr;
  void drainMediaEventQueue();
  MediaEventQueue mediaEventQueue_;

  // SIP thread only: the device check, the speaker test and the last device change.
  bool pollingStopped_ = false;
  bool micSuspect_ = false;
  bool speakerSuspect_ = false;
  std::int32_t checkTicks_ = 0;
  bool speakerTestRunning_ = false;
  cricket::VolumeStats volumeStats_;
  ChangeDevInfo changeDevInfo_;
  std::string autoMicId_, autoMicName_, autoSpeakerId_, autoSpeakerName_;
  std::int32_t probeRoundsLeft_ = 0;
  std::int32_t probeRoundsWithSignal_ = 0;
  std::int32_t micLevel_ = 0;
  // The hardware keys of the devices in use; "-3" while unreadable.
  std::string selectedMicKey_ = "-3";
  std::string selectedSpeakerKey_ = "-3";
  std::map<std::string, bool> usbOnThunderboltMap_;
  void applyAudioSettings(const std::map<std::string, std::int32_t>& settings);  // 74
  std::unique_ptr<cricket::Win32DeviceManager> deviceManager_;
  std::unique_ptr<DeviceManagerSlots> deviceSlots_;  // goes before the manager
  std::unique_ptr<kst::devices::IDeviceController> deviceController_;  // SIP thread only
  bool deviceControllerActive_ = false;                                 // SIP thread only
  std::mutex devicesLock_;  // guards devices_: listed on the SIP thread, checked on the browser thread
  LocalDevices devices_;
  std::unique_ptr<CPU_Monitor> platformCpuMonitor_;
  bool logCpuDetailsOnce_ = true;
  CPU_Monitor::CpuParams cpuParams_;
  std::int32_t encodeBitrate_ = 0;  // bit/s
  std::int32_t decodeBitrate_ = 0;  // bit/s
  std::string userAgentText_;
  std::int32_t localViewDevice_ = -1;   // "RenderLocalView", found with the account
  std::int32_t remoteViewDevice_ = -1;  // "RenderRemoteView", found with the account
  std::unique_ptr<NetworkMonitor> networkMonitor_;  // stopped before it goes

 public:
  // Seconds a re-ICE waits for the network: 5 with the monitor of "win_enable_network_monitor", else 20.
  std::int32_t networkMonitorRetry() const { return networkMonitorRetry_; }

 private:
  std::int32_t networkMonitorRetry_ = 20;
};

}  // namespace kst_loft
