/*
 * Exposes the main plug-in object to the page's script and ends its calls when the page goes away.
 * The constructor ties script names to methods; page functions are kept in callback slots, and the
 * peer connection and local stream are held under locks of their own. When the plug-in shuts down,
 * quit closes the call, drops what belongs to the page and asks the SIP thread to exit. If the
 * object's threads are still at work then, it keeps itself alive until they end, and the
 * destructor joins them.
 */
#include "kstpluginAPI.h"

#include "EndingBehind.h"
#include "FB/script_error.h"
#include "PeerConnectionAPI.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace {
// The single-run lock's name: session-local, one per desktop login.
constexpr const char* kRunLockName = "Local\\tamberPlugin";
}  // namespace

// Each registerMethod line ties the name a page calls to a member function bound to this object.
// The text and the member are independent, so renaming a member leaves pages working, while
// changing the text breaks those that use it. createTamberRunLock, quit and releasePage are not in
// the list; they are for the plug-in's own use.
kstpluginAPI::kstpluginAPI(const std::shared_ptr<kstplugin>& plugin, const FB::BrowserHostPtr& host)
    : m_plugin(plugin), m_host(host) {
  m_update.setHost(host);
  LOG(LS_INFO) << "Plugin version is: " << getVersion();
  registerMethod("enumerateLocalDevices", FB::make_method(this, &kstpluginAPI::enumerateLocalDevices));
  registerMethod("enumerateScreenDevices", FB::make_method(this, &kstpluginAPI::enumerateScreenDevices));
  registerMethod("enumerateApplications", FB::make_method(this, &kstpluginAPI::enumerateApplications));
  registerMethod("isAppSharingSupported", FB::make_method(this, &kstpluginAPI::isAppSharingSupported));
  // The second form has a name of its own because a name stands for one member function. Two
  // overloads would also make the member pointer given to make_method ambiguous.
  // presentationStart2 follows the same pattern.
  registerMethod("isAppSharingSupported2", FB::make_method(this, &kstpluginAPI::isAppSharingSupported2));
  registerMethod("getUserMedia", FB::make_method(this, &kstpluginAPI::getUserMedia));
  registerMethod("newPeerConnection", FB::make_method(this, &kstpluginAPI::newPeerConnection));
  registerMethod("getVersion", FB::make_method(this, &kstpluginAPI::getVersion));
  registerMethod("getErrorString", FB::make_method(this, &kstpluginAPI::getErrorString));
  // A page can call this itself, so close may run before quit calls it again.
  registerMethod("close", FB::make_method(this, &kstpluginAPI::close));
  registerMethod("echo", FB::make_method(this, &kstpluginAPI::echo));
  registerMethod("jsLog", FB::make_method(this, &kstpluginAPI::jsLog));
  registerMethod("setAudioOptions", FB::make_method(this, &kstpluginAPI::setAudioOptions));
  registerMethod("updatePlugin", FB::make_method(this, &kstpluginAPI::updatePlugin));
  registerMethod("setRemoteMute", FB::make_method(this, &kstpluginAPI::setRemoteMute));
  registerMethod("clearRemoteMute", FB::make_method(this, &kstpluginAPI::clearRemoteMute));
  registerMethod("enableAudioDebug", FB::make_method(this, &kstpluginAPI::enableAudioDebug));
  registerMethod("disableAudioDebug", FB::make_method(this, &kstpluginAPI::disableAudioDebug));
  registerMethod("setDebugOptions", FB::make_method(this, &kstpluginAPI::setDebugOptions));
  registerMethod("setAudioConfigOptions", FB::make_method(this, &kstpluginAPI::setAudioConfigOptions));
  registerMethod("localDevicesChange", FB::make_method(this, &kstpluginAPI::localDevicesChange));
  registerMethod("setUiInfo", FB::make_method(this, &kstpluginAPI::setUiInfo));
  registerMethod("tokenRequest", FB::make_method(this, &kstpluginAPI::tokenRequest));
  registerMethod("tokenRelease", FB::make_method(this, &kstpluginAPI::tokenRelease));
  registerMethod("registerTokenIndicationCallback",
                 FB::make_method(this, &kstpluginAPI::registerTokenIndicationCallback));
  registerMethod("registerContentIndicationCallback",
                 FB::make_method(this, &kstpluginAPI::registerContentIndicationCallback));
  registerMethod("getScreenCapturerDeviceName",
                 FB::make_method(this, &kstpluginAPI::getScreenCapturerDeviceName));
  registerMethod("getScreenCapturerDeviceID",
                 FB::make_method(this, &kstpluginAPI::getScreenCapturerDeviceID));
  registerMethod("getBinaryVersion", FB::make_method(this, &kstpluginAPI::getBinaryVersion));
  registerMethod("setMicEnhancementCallback",
                 FB::make_method(this, &kstpluginAPI::setMicEnhancementCallback));
  registerMethod("checkSpeaker", FB::make_method(this, &kstpluginAPI::checkSpeaker));
  registerMethod("crashPlugin", FB::make_method(this, &kstpluginAPI::crashPlugin));
  registerMethod("isXPVersionSupported", FB::make_method(this, &kstpluginAPI::isXPVersionSupported));
  registerMethod("speakerVol", FB::make_method(this, &kstpluginAPI::speakerVol));
  registerMethod("microphoneVol", FB::make_method(this, &kstpluginAPI::microphoneVol));
  registerMethod("speakerMuteStatus", FB::make_method(this, &kstpluginAPI::speakerMuteStatus));
  registerMethod("microphoneMuteStatus", FB::make_method(this, &kstpluginAPI::microphoneMuteStatus));
  registerMethod("setFaultyDeviceCallback", FB::make_method(this, &kstpluginAPI::setFaultyDeviceCallback));
  registerMethod("setLogLevel", FB::make_method(this, &kstpluginAPI::setLogLevel));
  registerMethod("setPJLogLevel", FB::make_method(this, &kstpluginAPI::setPJLogLevel));
  registerMethod("invokeBrowserFullScreenShortcut",
                 FB::make_method(this, &kstpluginAPI::invokeBrowserFullScreenShortcut));
  registerMethod("registerWarningCallback", FB::make_method(this, &kstpluginAPI::registerWarningCallback));
  registerMethod("setPresentationRatio", FB::make_method(this, &kstpluginAPI::setPresentationRatio));
  registerMethod("detectProxy", FB::make_method(this, &kstpluginAPI::detectProxy));
  registerMethod("registerRemoteEvent", FB::make_method(this, &kstpluginAPI::registerRemoteEvent));
  registerMethod("setRemoteEventNotifyCallback",
                 FB::make_method(this, &kstpluginAPI::setRemoteEventNotifyCallback));
  registerMethod("subscribeRemoteEvent", FB::make_method(this, &kstpluginAPI::subscribeRemoteEvent));
  registerMethod("unSubscribeRemoteEvent", FB::make_method(this, &kstpluginAPI::unSubscribeRemoteEvent));
  registerMethod("presentationStart", FB::make_method(this, &kstpluginAPI::presentationStart));
  registerMethod("presentationStart2", FB::make_method(this, &kstpluginAPI::presentationStart2));
  registerMethod("presentationStop", FB::make_method(this, &kstpluginAPI::presentationStop));
  registerMethod("bandwidthInfo", FB::make_method(this, &kstpluginAPI::bandwidthInfo));
  registerMethod("registerVADNotifyCallback",
                 FB::make_method(this, &kstpluginAPI::registerVADNotifyCallback));
  registerMethod("registerAudioDeviceWarningCallback",
                 FB::make_method(this, &kstpluginAPI::registerAudioDeviceWarningCallback));
  registerMethod("setMaxBandwidth", FB::make_method(this, &kstpluginAPI::setMaxBandwidth));
  registerMethod("setMeetingInfo", FB::make_method(this, &kstpluginAPI::setMeetingInfo));
  registerMethod("setDelayBandwidth", FB::make_method(this, &kstpluginAPI::setDelayBandwidth));
  registerMethod("registerDisconnectCallback",
                 FB::make_method(this, &kstpluginAPI::registerDisconnectCallback));
  registerMethod("setSingleStream", FB::make_method(this, &kstpluginAPI::setSingleStream));
  registerMethod("getPackageType", FB::make_method(this, &kstpluginAPI::getPackageType));
  registerMethod("registerAudioMuteCallback",
                 FB::make_method(this, &kstpluginAPI::registerAudioMuteCallback));
  registerMethod("registerVideoMuteCallback",
                 FB::make_method(this, &kstpluginAPI::registerVideoMuteCallback));
  registerMethod("enableVP8", FB::make_method(this, &kstpluginAPI::enableVP8));
  registerMethod("registerScreenDevicesChangedCallback",
                 FB::make_method(this, &kstpluginAPI::registerScreenDevicesChangedCallback));
  registerMethod("registerNoRtpMediaCallback",
                 FB::make_method(this, &kstpluginAPI::registerNoRtpMediaCallback));
  registerMethod("enableTCPPresentation", FB::make_method(this, &kstpluginAPI::enableTCPPresentation));
  registerMethod("enableMeetingFeatures", FB::make_method(this, &kstpluginAPI::enableMeetingFeatures));
  registerMethod("setFocusApp", FB::make_method(this, &kstpluginAPI::setFocusApp));
  registerMethod("startPresentationSession", FB::make_method(this, &kstpluginAPI::startPresentationSession));
  registerMethod("stopPresentationSession", FB::make_method(this, &kstpluginAPI::stopPresentationSession));
  registerMethod("enableMediaStreams", FB::make_method(this, &kstpluginAPI::enableMediaStreams));
  registerMethod("registerGracefulEventNotificationCallback",
                 FB::make_method(this, &kstpluginAPI::registerGracefulEventNotificationCallback));
  registerMethod("deregisterGracefulEventNotificationCallback",
                 FB::make_method(this, &kstpluginAPI::deregisterGracefulEventNotificationCallback));
  registerMethod("setGracefulEventNotificationFilter",
                 FB::make_method(this, &kstpluginAPI::setGracefulEventNotificationFilter));
  registerMethod("setGracefulEventNotification",
                 FB::make_method(this, &kstpluginAPI::setGracefulEventNotification));
  registerMethod("getInstallType", FB::make_method(this, &kstpluginAPI::getInstallType));
  registerMethod("setCustomConfigXML", FB::make_method(this, &kstpluginAPI::setCustomConfigXML));
  registerMethod("checkCapability", FB::make_method(this, &kstpluginAPI::checkCapability));
  registerMethod("getAddrInfo", FB::make_method(this, &kstpluginAPI::getAddrInfo));
  registerMethod("rdcRequest", FB::make_method(this, &kstpluginAPI::rdcRequest));
  registerMethod("rdcRelease", FB::make_method(this, &kstpluginAPI::rdcRelease));
  registerMethod("rdcGrantStatus", FB::make_method(this, &kstpluginAPI::rdcGrantStatus));
  registerMethod("rdcPause", FB::make_method(this, &kstpluginAPI::rdcPause));
  registerMethod("rdcResume", FB::make_method(this, &kstpluginAPI::rdcResume));
  registerMethod("registerRdcRequestCallback",
                 FB::make_method(this, &kstpluginAPI::registerRdcRequestCallback));
  registerMethod("registerRdcReleaseCallback",
                 FB::make_method(this, &kstpluginAPI::registerRdcReleaseCallback));
  registerMethod("registerRdcGrantStatusCallback",
                 FB::make_method(this, &kstpluginAPI::registerRdcGrantStatusCallback));
  registerMethod("registerRdcIndicationCallback",
                 FB::make_method(this, &kstpluginAPI::registerRdcIndicationCallback));
  registerMethod("setupHuddleMode", FB::make_method(this, &kstpluginAPI::setupHuddleMode));
  registerMethod("setDeviceState", FB::make_method(this, &kstpluginAPI::setDeviceState));
  registerMethod("registerDeviceStateChangeAckCallback",
                 FB::make_method(this, &kstpluginAPI::registerDeviceStateChangeAckCallback));
  registerMethod("registerDeviceStateChangeCallback",
                 FB::make_method(this, &kstpluginAPI::registerDeviceStateChangeCallback));
  registerMethod("registerAudioMicAnimationCallback",
                 FB::make_method(this, &kstpluginAPI::registerAudioMicAnimationCallback));
  registerMethod("deregisterAudioMicAnimationCallback",
                 FB::make_method(this, &kstpluginAPI::deregisterAudioMicAnimationCallback));
  registerMethod("registerMarrowEventsCallback",
                 FB::make_method(this, &kstpluginAPI::registerMarrowEventsCallback));
  registerMethod("enableAudioEngine", FB::make_method(this, &kstpluginAPI::enableAudioEngine));
  registerMethod("registerCaptureDeviceStatusCallback",
                 FB::make_method(this, &kstpluginAPI::registerCaptureDeviceStatusCallback));
  registerMethod("mixStreams", FB::make_method(this, &kstpluginAPI::mixStreams));
  // This script name starts with a capital letter, unlike its counterpart mixStreams, and pages
  // must spell it that way.
  registerMethod("SeparateStreams", FB::make_method(this, &kstpluginAPI::SeparateStreams));
  registerMethod("getDotNetVersions", FB::make_method(this, &kstpluginAPI::getDotNetVersions));
  registerMethod("registerAudioApiErrEventCallback",
                 FB::make_method(this, &kstpluginAPI::registerAudioApiErrEventCallback));
  registerMethod("getUserPrivilege", FB::make_method(this, &kstpluginAPI::getUserPrivilege));
  registerMethod("getUACSettingForSystem", FB::make_method(this, &kstpluginAPI::getUACSettingForSystem));
}

// Runs either after quit has done most of the work or without any quit before it, so each step
// must cope with work already done. The peer connection goes first, then the SIP thread is told to
// exit, and only then are the threads joined.
kstpluginAPI::~kstpluginAPI() {
  LOG(LS_INFO) << "kstpluginAPI::~kstpluginAPI " << static_cast<const void*>(this);
  m_rdcEventMapper.reset();
  // Without a peer connection to close, the SIP thread is told to exit here; a call manager
  // that quit already deleted is not there to be told.
  std::shared_ptr<PeerConnectionAPI> peer;
  {
    std::lock_guard lock(m_peerConnectionLock);
    // Moving the pointer out leaves the member null, so the peer is closed by whoever took it,
    // here or in releasePage, and not twice. close() runs after the lock is released, so code
    // waiting for m_peerConnectionLock is not held up by a hang-up.
    peer = std::move(m_peerConnection);
  }
  if (peer) peer->close();
  requestSipExit();
  // Must stay last. Members are destroyed as soon as this body ends, and a thread still running
  // this object's code would then use freed memory. The exit request above has to come before it,
  // or the join could wait for a thread that was never told to stop.
  joinAllThreads();
}

// Tries to become the one running instance for this desktop login. The result reads the other way
// round from what the name suggests: false means the lock was taken and the caller may go on, true
// means it may not. The lock is then kept in m_runLock until close releases it.
bool kstpluginAPI::createTamberRunLock() {
  std::optional<KST::RunLock> lock;
  int error = 0;
  switch (KST::RunLock::tryTake(kRunLockName, lock, error)) {
    case KST::RunLock::Result::Taken:
      m_runLock = std::move(lock);
      m_runLockHeld = true;
      return false;
    // Another holder is an ordinary outcome, so it returns without the warning that a failed
    // creation gets.
    case KST::RunLock::Result::HeldElsewhere:
      return true;
    case KST::RunLock::Result::Failed:
      break;
  }
  LOG(LS_WARNING) << "kstpluginAPI::createTamberRunLock"
                  << " mutex creation error:" << error;
  // A failure to create the lock counts like a lock held elsewhere, so without certainty of being
  // alone the caller is told not to run.
  return true;
}

// Ends the call and gives up the run lock, but leaves the page's callbacks and the peer connection
// in place; releasePage takes care of those. Calling it again is harmless for the lock, since
// resetting an empty m_runLock does nothing.
void kstpluginAPI::close() {
  LOG(LS_INFO) << "kstpluginAPI::close";
  withCallManager([](kst_loft::tamberSipManager& manager) { manager.postClose(); });
  // Releasing the lock here, not in the destructor, matters because the object can live on behind
  // its page after quit, and would otherwise keep other instances out for that time.
  m_runLock.reset();
  m_runLockHeld = false;
}

// Called from kstplugin::shutdown. The order counts: the call is closed while the peer connection
// still exists, then the page's functions and the peer are released, and then the SIP thread is
// asked to exit. Nothing here joins a thread, so the browser's thread is not blocked until they
// finish; that wait is left to the object's destruction.
void kstpluginAPI::quit() {
  LOG(LS_INFO) << "kstpluginAPI::quit";
  close();
  releasePage();
  requestSipExit();
  std::lock_guard lock(m_keeperLock);
  // Only an object whose threads have started and whose queue has not ended needs to outlive its
  // page. If no thread was started, it simply goes with its last reference. The test for an
  // existing keeper makes a second quit harmless: the object is registered with EndingBehind once.
  if (m_threadsStarted && !m_queueEnded && !m_keeper) {
    // The object now holds a reference to itself, so it survives when the plug-in drops its own,
    // and it can't be destroyed until m_keeper is cleared. shared_from_this needs an object
    // already owned by a shared_ptr, which kstplugin::createJSAPI provides through make_shared.
    m_keeper = shared_from_this();
    m_endsBehind = true;
    // Announces the object to the list that kstplugin::StaticDeinitialize waits on, so the
    // module's libraries are not shut down while this object's threads still run their code.
    KST::EndingBehind::begin(this);
  }
}

// Cuts the ties to the page. After quit this object may live longer than the page, and a function
// kept in a slot would keep the page's script object referenced from a page that is gone.
void kstpluginAPI::releasePage() {
  // The list is written out by hand. A new PageCallbackSlot member must be added here too, or its
  // function stays held after the page has ended.
  for (PageCallbackSlot* slot :
       {&m_enumerateLocalDevicesCallback, &m_localDevicesChangeCallback, &m_tokenRequestSuccessCallback,
        &m_tokenRequestFailureCallback, &m_tokenIndicationCallback, &m_contentIndicationCallback,
        &m_micEnhancementCallback, &m_checkSpeakerCallback, &m_faultyDeviceCallback, &m_warningCallback,
        &m_remoteEventNotifyCallback, &m_vadNotifyCallback, &m_audioDeviceWarningCallback,
        &m_gracefulEventNotificationCallback, &m_audioMicAnimationCallback, &m_disconnectCallback,
        &m_videoMuteCallback, &m_audioMuteCallback, &m_enumerateScreenDevicesCallback,
        &m_screenDevicesChangedCallback, &m_enumerateApplicationsCallback, &m_noRtpMediaCallback,
        &m_getAddrInfoCallback, &m_rdcRequestCallback, &m_rdcReleaseCallback, &m_rdcGrantStatusCallback,
        &m_rdcIndicationCallback, &m_deviceStateChangeAckCallback, &m_deviceStateChangeCallback,
        &m_marrowEventsCallback, &m_captureDeviceStatusCallback, &m_audioApiErrEventCallback,
        &m_getUserMediaSuccessCallback, &m_getUserMediaFailureCallback, &m_updateProgressCallback,
        &m_updateSuccessCallback, &m_updateFailureCallback})
    slot->clear();
  // The peer connection's own page functions go with it; its close hangs up as the
  // destruction would.
  std::shared_ptr<PeerConnectionAPI> peer;
  {
    std::lock_guard lock(m_peerConnectionLock);
    // Taken out under the lock and closed outside it, as in the destructor, which then finds the
    // member null and skips its own close.
    peer = std::move(m_peerConnection);
  }
  if (peer) peer->close();
  // The browser thread stops using this object's message queue, which may end elsewhere.
  if (talk_base::ThreadManager::CurrentThread() == &m_ownMessageThread) talk_base::ThreadManager::SetCurrent(nullptr);
}

// Keeps the page's function in its slot until another call replaces it or releasePage clears it.
void kstpluginAPI::registerWarningCallback(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "kstpluginAPI::registerWarningCallback " << static_cast<const void*>(this);
  m_warningCallback.set(callback);
}

void kstpluginAPI::setFaultyDeviceCallback(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "kstpluginAPI::setFaultyDeviceCallback " << static_cast<const void*>(this);
  m_faultyDeviceCallback.set(callback);
}

// Binds the local stream as a sub-stream of the tile: mixStreams(7) ends in
// bindSubStreamtoSlave(local, 7), while SeparateStreams(7) ends in bindStreamtoSlave(local, 7).
// Both go through moveLocalStream so that the order of the steps is the same.
void kstpluginAPI::mixStreams(std::uint64_t tile) { moveLocalStream(tile, true); }

void kstpluginAPI::SeparateStreams(std::uint64_t tile) { moveLocalStream(tile, false); }

// Moves the local stream to another tile by detaching it fully, binding it in the requested way
// and attaching it again. Without a peer connection it does nothing, and the page gets no sign of
// that.
void kstpluginAPI::moveLocalStream(std::uint64_t tile, bool subStream) {
  // This shared_ptr keeps the peer connection alive through the whole sequence, even if quit takes
  // it out of the member on another thread meanwhile.
  const std::shared_ptr<PeerConnectionAPI> peer = peerConnection();
  if (!peer) return;
  FB::JSAPIPtr local;
  {
    std::lock_guard lock(m_localStreamLock);
    // Only the pointer is copied under the lock. The calls below run without it, and they all work
    // on this one stream even if m_localStream is replaced in the meantime.
    local = m_localStream;
  }
  // The old binding is released before the stream leaves the peer connection, and the new one is
  // made while the stream is off it. Binding first would leave the stream tied to its old place
  // and the new one at once.
  peer->releaseStreamFromSlave(local);
  peer->removeStream(local);
  if (subStream)
    peer->bindSubStreamtoSlave(local, tile);
  else
    peer->bindStreamtoSlave(local, tile);
  // Puts the stream back only after it has its new binding. Each path that got past the peer check
  // reaches this line, so the stream does not stay removed.
  peer->addStream(local);
}
