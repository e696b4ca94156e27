// kstpluginAPI: the main script object the page calls. It registers the 103 methods of the
// main object, holds the page's callbacks and the state the methods share, runs the queue
// and SIP threads, and handles the call manager's results on its queue thread.
//
// The member functions live in one file per area:
//   kstpluginAPI.cpp              construction, lock, close, quit, destruction
//   kstpluginAPIThreads.cpp       queue and SIP threads, keep-awake, join
//   kstpluginAPIResults.cpp       queue-thread result handler and the register methods
//   kstpluginAPISmall.cpp         versions, error texts, bandwidth info, peer connection
//   kstpluginAPIDevices.cpp       devices, local media, getUserMedia
//   kstpluginAPIPresentation.cpp  presentation, remote desktop control, tokens
//   kstpluginAPIFeatures.cpp      meeting features and audio settings
//   kstpluginAPICallSettings.cpp  call settings, remote events, utilities
//   kstpluginAPISystem.cpp        system queries
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "FB/BrowserHost.h"
#include "FB/JSAPIAuto.h"
#include "PageCallbackSlot.h"
#include "RunLock.h"
#include "marrow/clientcore/callmanager/CallManagerTypes.h"
#include "marrow/clientcore/callmanager/LocalMediaInfo.h"
#include "marrow/clientcore/callmanager/PjThreadRegister.h"
#include "talk/base/messagehandler.h"
#include "talk/base/thread.h"
#include "kstupdateAPI.h"

class kstplugin;
class PeerConnectionAPI;
class MediaStreamAPI;
class TamberLocalMediaInfo;
class WinRDCEventMapper;

namespace kst_loft {
class tamberSipManager;
}

class kstpluginAPI : public FB::JSAPIAuto, public talk_base::MessageHandler {
 public:
  kstpluginAPI(const std::shared_ptr<kstplugin>& plugin, const FB::BrowserHostPtr& host);
  ~kstpluginAPI() override;

  // ---- script methods, in registration order --------------------------------------------
  void enumerateLocalDevices(const FB::JSObjectPtr& callback);
  std::int32_t enumerateScreenDevices(const FB::JSObjectPtr& callback, std::optional<std::int32_t> width,
                                      std::optional<std::int32_t> height);
  std::int32_t enumerateApplications(const FB::JSObjectPtr& callback, std::optional<std::int32_t> width,
                                     std::optional<std::int32_t> height);
  bool isAppSharingSupported();
  bool isAppSharingSupported2();
  std::int32_t getUserMedia(const std::vector<std::string>& devices, const FB::JSObjectPtr& success,
                            const FB::JSObjectPtr& failure);
  FB::JSAPIPtr newPeerConnection();
  std::string getVersion();
  std::string getErrorString(std::int32_t code);
  void close();
  std::string echo(const std::string& text);
  void jsLog(const std::string& text);
  std::int32_t setAudioOptions(std::int32_t options);
  void updatePlugin(const std::string& url, const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure,
                    const FB::JSObjectPtr& progress);
  std::int32_t setRemoteMute();
  std::int32_t clearRemoteMute();
  std::int32_t enableAudioDebug();
  std::int32_t disableAudioDebug();
  std::int32_t setDebugOptions(const FB::JSObjectPtr& options);
  std::int32_t setAudioConfigOptions(const FB::JSObjectPtr& options);
  void localDevicesChange(const FB::JSObjectPtr& callback);
  void setUiInfo(const std::string& info);
  void tokenRequest(const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure);
  void tokenRelease();
  void registerTokenIndicationCallback(const FB::JSObjectPtr& callback);
  void registerContentIndicationCallback(const FB::JSObjectPtr& callback);
  std::string getScreenCapturerDeviceName();
  std::string getScreenCapturerDeviceID();
  std::string getBinaryVersion();
  void setMicEnhancementCallback(const FB::JSObjectPtr& callback);
  void checkSpeaker(const FB::JSObjectPtr& callback);
  void crashPlugin();
  std::int32_t isXPVersionSupported();
  float speakerVol();
  float microphoneVol();
  bool speakerMuteStatus();
  bool microphoneMuteStatus();
  void setFaultyDeviceCallback(const FB::JSObjectPtr& callback);
  void setLogLevel(std::uint32_t level);
  void setPJLogLevel(std::int32_t level);
  void invokeBrowserFullScreenShortcut();
  void registerWarningCallback(const FB::JSObjectPtr& callback);
  std::int32_t setPresentationRatio(float ratio);
  void detectProxy(const std::string& url);
  std::int32_t registerRemoteEvent(const std::string& event, std::uint32_t expiry,
                                   const std::string& contentType, const std::string& contentSubtype);
  void setRemoteEventNotifyCallback(const FB::JSObjectPtr& callback);
  std::int32_t subscribeRemoteEvent(const std::string& event, const std::string& second);
  std::int32_t unSubscribeRemoteEvent(const std::string& event);
  void presentationStart(std::optional<std::string> deviceName, std::optional<std::string> deviceId,
                         std::optional<std::uint64_t> window);
  void presentationStart2(const std::string& monitorName, const std::string& deviceId,
                          std::optional<std::string> applicationId);
  void presentationStop();
  std::string bandwidthInfo();
  void registerVADNotifyCallback(const FB::JSObjectPtr& callback);
  void registerAudioDeviceWarningCallback(const FB::JSObjectPtr& callback);
  void setMaxBandwidth(std::int32_t kbps);
  void setMeetingInfo(const std::string& meetingId, const std::string& endpointGuid);
  std::int32_t setDelayBandwidth(bool enable);
  void registerDisconnectCallback(const FB::JSObjectPtr& callback);
  void setSingleStream(bool enable);
  std::string getPackageType();
  void registerAudioMuteCallback(const FB::JSObjectPtr& callback);
  void registerVideoMuteCallback(const FB::JSObjectPtr& callback);
  void enableVP8(bool enable);
  void registerScreenDevicesChangedCallback(const FB::JSObjectPtr& callback);
  void registerNoRtpMediaCallback(const FB::JSObjectPtr& callback);
  std::int32_t enableTCPPresentation(bool enable);
  std::int32_t enableMeetingFeatures(const FB::JSObjectPtr& features);
  void setFocusApp(std::optional<std::string> application);
  void startPresentationSession();
  void stopPresentationSession();
  std::int32_t enableMediaStreams(bool audioSend, bool audioReceive, bool videoSend, bool videoReceive);
  std::int32_t registerGracefulEventNotificationCallback(const FB::JSObjectPtr& callback);
  std::int32_t deregisterGracefulEventNotificationCallback();
  std::int32_t setGracefulEventNotificationFilter(const FB::JSObjectPtr& filter);
  std::int32_t setGracefulEventNotification(const std::string& event);
  std::string getInstallType();
  std::int32_t setCustomConfigXML(const std::string& xml);
  bool checkCapability(const std::string& capability);
  void getAddrInfo(const std::string& host, const FB::JSObjectPtr& callback);
  void rdcRequest(const std::string& peer);
  void rdcRelease(const std::string& peer);
  void rdcGrantStatus(const std::string& peer, const std::string& status);
  void rdcPause();
  void rdcResume();
  void registerRdcRequestCallback(const FB::JSObjectPtr& callback);
  void registerRdcReleaseCallback(const FB::JSObjectPtr& callback);
  void registerRdcGrantStatusCallback(const FB::JSObjectPtr& callback);
  void registerRdcIndicationCallback(const FB::JSObjectPtr& callback);
  bool setupHuddleMode();
  void setDeviceState(std::uint16_t value, bool state);
  void registerDeviceStateChangeAckCallback(const FB::JSObjectPtr& callback);
  void registerDeviceStateChangeCallback(const FB::JSObjectPtr& callback);
  std::int32_t registerAudioMicAnimationCallback(const FB::JSObjectPtr& callback);
  std::int32_t deregisterAudioMicAnimationCallback();
  void registerMarrowEventsCallback(const FB::JSObjectPtr& callback);
  void enableAudioEngine(bool enable);
  void registerCaptureDeviceStatusCallback(const FB::JSObjectPtr& callback);
  void mixStreams(std::uint64_t tile);
  void SeparateStreams(std::uint64_t tile);
  // Rebinds the local stream to the tile's sub-stream or main renderer through the peer connection.
  void moveLocalStream(std::uint64_t tile, bool subStream);
  std::string getDotNetVersions();
  std::int32_t registerAudioApiErrEventCallback(const FB::JSObjectPtr& callback);
  std::string getUserPrivilege();
  std::string getUACSettingForSystem();

  // ---- not script methods ---------------------------------------------------------------
  // Called by the main plug-in object's shutdown: close, then the exit message.
  void quit();
  // True when the one-meeting lock is not taken (another instance holds it, or it could not
  // be made); false when this object now holds it.
  bool createTamberRunLock();
  // The queue thread's handler of PluginApiMsg results.
  void OnMessage(talk_base::Message* msg) override;

  // Runs `f` with the call manager while it exists, under a guard the SIP thread takes to
  // create and delete it; false when there is none.
  template <class F>
  bool withCallManager(F&& f) {
    std::shared_lock lock(m_callManagerLock);
    if (!m_callManager) return false;
    f(*m_callManager);
    return true;
  }
  bool hasCallManager() const {
    std::shared_lock lock(m_callManagerLock);
    return m_callManager != nullptr;
  }
  // The queue loop, null before enumerateLocalDevices.
  talk_base::Thread* queueLoop() const { return m_queueLoop.load(); }

  // The message queue thread and the SIP-stack registration tasks (Parts of the threads and
  // small methods).
  void runLoop();
  void startSIP();
  void onKeepAwakeTimer();
  void joinAllThreads();
  // Tells the SIP thread to leave its loop, also when it is about to create its call manager.
  void requestSipExit();
  static void registerBrowserThread(kstpluginAPI* api);

  // Makes the call manager the SIP thread runs; tests put in one that records what it is sent.
  using CallManagerFactory = std::unique_ptr<kst_loft::tamberSipManager> (*)(
      talk_base::Thread* sipThread, talk_base::MessageHandler* results, talk_base::Thread* queueThread,
      SipManagerSettings settings);
  static void setCallManagerFactory(CallManagerFactory factory);  // null: the real one

  // Result handlers the queue thread calls; each area defines its own.
  void CreateLocalStream(std::int32_t first, std::int32_t cameraState);
  void set_enumerateLocalDevices(const std::vector<DeviceEntry>& microphones,
                                 const std::vector<DeviceEntry>& speakers,
                                 const std::vector<DeviceEntry>& cameras);
  void sendScreenList(const std::vector<ShareSourceInfo>& screens);
  void sendApplicationList(const std::vector<ShareSourceInfo>& applications);
  void onTokenResponse(bool granted);
  void onTokenIndication(const IndicationInfo& info);
  void onContentIndication(const IndicationInfo& info);
  void onRdcRequest(const std::string& peer);
  void onRdcRelease(const std::string& peer);
  void onRdcGrantStatus(const std::string& peer, const std::string& status);
  void onRdcIndication(const std::string& first, const std::string& second);
  void onRdcInput(const std::vector<kst_rdc_input>& records);
  static std::string marrowEventName(kst_loft::marrow_event_t type);

  // The controlled side's input mapper, null before the first grant.
  std::shared_ptr<WinRDCEventMapper> rdcEventMapper() const { return m_rdcEventMapper; }
  void onDevicesChanged(const std::vector<kst_loft::ChangeDevInfo>& changes);
  void onRtpMediaState(std::int32_t mediaIndex, bool flowing);
  void onRdcReleaseNotification(const std::string& peer);
  void onRdcIndicationNotification(const std::string& first, const std::string& second);
  void onSipReady();
  void resolveHost(const std::string& host);

 protected:
  // Keeps the presented screen's id and points the input mapper at it.
  void setSharedScreenDeviceId(const std::string& deviceId);

  // ---- fields ---------------------------------------------------------------------------
  std::weak_ptr<kstplugin> m_plugin;
  FB::BrowserHostPtr m_host;
  kstupdateAPI m_update;
  // Rebuilt by the handler of each device change; queue thread only.
  std::vector<std::shared_ptr<TamberLocalMediaInfo>> m_deviceChangeList;
  // The latest device list given to the page, for a later enumerateLocalDevices. The lock also
  // covers replacing the callback, so each list reaches exactly the callback current with it.
  std::mutex m_localListLock;
  std::optional<FB::VariantList> m_lastLocalList;

  // Page callbacks, written on the browser thread and read on the queue thread.
  PageCallbackSlot m_enumerateLocalDevicesCallback;
  PageCallbackSlot m_localDevicesChangeCallback;
  PageCallbackSlot m_tokenRequestSuccessCallback;
  PageCallbackSlot m_tokenRequestFailureCallback;
  PageCallbackSlot m_tokenIndicationCallback;
  PageCallbackSlot m_contentIndicationCallback;
  PageCallbackSlot m_micEnhancementCallback;
  PageCallbackSlot m_checkSpeakerCallback;
  PageCallbackSlot m_faultyDeviceCallback;
  PageCallbackSlot m_warningCallback;
  PageCallbackSlot m_remoteEventNotifyCallback;
  PageCallbackSlot m_vadNotifyCallback;
  PageCallbackSlot m_audioDeviceWarningCallback;
  PageCallbackSlot m_gracefulEventNotificationCallback;
  PageCallbackSlot m_audioMicAnimationCallback;
  PageCallbackSlot m_disconnectCallback;
  PageCallbackSlot m_videoMuteCallback;
  PageCallbackSlot m_audioMuteCallback;
  PageCallbackSlot m_enumerateScreenDevicesCallback;
  PageCallbackSlot m_screenDevicesChangedCallback;
  PageCallbackSlot m_enumerateApplicationsCallback;
  PageCallbackSlot m_noRtpMediaCallback;
  PageCallbackSlot m_getAddrInfoCallback;
  PageCallbackSlot m_rdcRequestCallback;
  PageCallbackSlot m_rdcReleaseCallback;
  PageCallbackSlot m_rdcGrantStatusCallback;
  PageCallbackSlot m_rdcIndicationCallback;
  PageCallbackSlot m_deviceStateChangeAckCallback;
  PageCallbackSlot m_deviceStateChangeCallback;
  PageCallbackSlot m_marrowEventsCallback;
  PageCallbackSlot m_captureDeviceStatusCallback;
  PageCallbackSlot m_audioApiErrEventCallback;
  PageCallbackSlot m_getUserMediaSuccessCallback;
  PageCallbackSlot m_getUserMediaFailureCallback;
  PageCallbackSlot m_updateProgressCallback;
  PageCallbackSlot m_updateSuccessCallback;
  PageCallbackSlot m_updateFailureCallback;

  std::atomic<bool> m_callSetUp{false};
  std::mutex m_localMediaInfoLock;  // guards m_localMediaInfo
  LocalMediaInfo m_localMediaInfo;
  std::shared_ptr<PeerConnectionAPI> peerConnection() const {
    std::lock_guard lock(m_peerConnectionLock);
    return m_peerConnection;
  }
  mutable std::mutex m_peerConnectionLock;  // guards m_peerConnection: made on the browser thread, used on the queue thread
  std::shared_ptr<PeerConnectionAPI> m_peerConnection;

  // Set and cleared by the SIP thread under the unique guard; read under the shared one.
  mutable std::shared_mutex m_callManagerLock;
  kst_loft::tamberSipManager* m_callManager = nullptr;

  std::thread m_sipThread;
  mutable std::mutex m_localStreamLock;  // guards m_localStream: made on the queue thread, moved on the browser thread
  std::shared_ptr<MediaStreamAPI> m_localStream;
  std::atomic<std::int32_t> m_screenSaverTimeoutSeconds{0};
  // The last answer of detectProxy (browser thread only): credentials, proxy and proxy types.
  std::string m_detectedProxyCredentials;
  std::string m_detectedProxy;
  std::string m_detectedProxyTypes;
  // Settings handed to the call manager when the SIP thread creates it: the maximum
  // bandwidth, the single-stream flag, the meeting features and the call-manager text.
  std::mutex m_pendingSettingsLock;  // guards those four
  std::vector<std::string> m_meetingFeatures;
  std::thread m_queueThread;
  std::atomic<talk_base::Thread*> m_queueLoop{nullptr};
  talk_base::AutoThread m_ownMessageThread;
  kst_loft::ThreadRegistration m_browserThreadRegistration;
  kst_loft::ThreadRegistration m_queueThreadRegistration;
  bool m_threadsStarted = false;
  std::atomic<bool> m_huddleMode{false};
  std::int32_t m_maxBandwidthKbps = 0;
  bool m_singleStream = false;
  std::mutex m_meetingInfoLock;  // guards m_meetingId and m_ownEndpointGuid
  std::string m_meetingId;
  std::string m_ownEndpointGuid;
  bool m_runLockHeld = false;
  std::string m_callManagerText;
  std::optional<KST::RunLock> m_runLock;
  // Set when startPresentationSession switched desktop composition off.
  bool m_desktopCompositionDisabled = false;
  // The screen being presented (empty while none) and the controlled side's input mapper,
  // created on the first grant. The browser thread drives both under the guard; the queue
  // thread uses the mapper only once the call manager's mode says controlled.
  std::mutex m_rdcLock;  // guards m_sharedScreenDeviceId and calls on m_rdcEventMapper
  std::string m_sharedScreenDeviceId;
  std::shared_ptr<WinRDCEventMapper> m_rdcEventMapper;

 private:
  // The SIP thread's body, before the queue loop is told to end.
  void runSipThread();
  // The page is going: its callbacks are let go here, on its thread, and never called again.
  void releasePage();

  // Stops the queue loop once everything posted ahead of it is handled.
  struct QueueEnd : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override;
  } m_queueEnd;

  // After quit the object keeps itself until its queue thread ends, so the threads' ends and
  // the hang-up finish behind the page instead of holding it.
  std::mutex m_keeperLock;  // guards m_keeper and m_queueEnded
  std::shared_ptr<FB::JSAPI> m_keeper;
  bool m_queueEnded = false;
  std::atomic<bool> m_endsBehind{false};

  // Set by the SIP thread's body as its last act, so the join can wait with a time limit.
  std::mutex m_sipEndedLock;
  std::condition_variable m_sipEndedSignal;
  bool m_sipEnded = false;  // guarded by m_sipEndedLock
  std::atomic<bool> m_sipExitRequested{false};
};
