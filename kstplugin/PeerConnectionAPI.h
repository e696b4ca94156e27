// PeerConnectionAPI: the script object through which the page runs one meeting call. It
// places the call (TURN servers, the user's proxy and its credentials), lists the local and
// remote streams, reports the call's status and streams to the page, and closes the call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FB/BrowserHost.h"
#include "FB/JSAPIAuto.h"
#include "FB/JSObject.h"
#include "BoundPeerConnection.h"
#include "MediaStreamAPI.h"
#include "MediaStreamTrackAPI.h"
#include "marrow/clientcore/callmanager/CallManagerTypes.h"

class kstplugin;

class PeerConnectionAPI : public FB::JSAPIAuto, public BoundPeerConnection {
 public:
  PeerConnectionAPI(const FB::BrowserHostPtr& host, std::weak_ptr<kstplugin> plugin, CallManagerAccess callManager);
  ~PeerConnectionAPI() override;
  // Peer connections alive in this process.
  static std::size_t liveCount();

  // ---- properties -----------------------------------------------------------------------
  FB::VariantList get_localStreams() const;
  FB::VariantList get_remoteStreams() const;
  FB::JSObjectPtr get_onaddstream() const;
  void set_onaddstream(const FB::JSObjectPtr& callback);
  FB::JSObjectPtr get_onremovestream() const;
  void set_onremovestream(const FB::JSObjectPtr& callback);

  // ---- script methods -------------------------------------------------------------------
  std::int32_t addStream(const FB::JSAPIPtr& stream);
  std::int32_t removeStream(const FB::JSAPIPtr& stream);
  // Binding a stream to the video tile the page names by its getID.
  void bindStreamtoSlave(const FB::JSAPIPtr& stream, std::uint64_t tile);
  void bindSubStreamtoSlave(const FB::JSAPIPtr& stream, std::uint64_t tile);
  void releaseStreamFromSlave(const FB::JSAPIPtr& stream);
  std::int32_t makeCall(const std::string& name, const std::string& user, const std::string& suffix,
                        const std::string& host, const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure);
  std::int32_t makeCallWithURI(const std::string& name, const std::string& uri, const std::string& turnServer,
                               std::int32_t udpPort, std::int32_t tcpPort, const std::string& turnUser,
                               const std::string& turnPassword, const std::string& turnHost,
                               const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure);
  std::int32_t makeCallWithURI2(const std::string& name, const std::string& uri, const FB::VariantList& servers,
                                const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure);
  std::int32_t makeCallWithURI3(const std::string& name, const std::string& uri, const FB::VariantList& servers,
                                bool forceRelay, const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure);
  void registerGetProxyCred(const FB::JSObjectPtr& callback);
  std::int32_t continueMakeCallWithProxyAuth(const std::string& user, const std::string& password);

  // ---- the queue thread's results -------------------------------------------------------
  // Message 37: the proxy decision and the hand-over of the pending call.
  void runPendingCall();
  // The queue step of a call made on a peer connection the object no longer holds.
  void refusePendingCall();
  void CreateRemoteStream(std::int32_t audioId, std::int32_t videoId, std::int32_t index, const std::string& label,
                          const std::string& text);
  void onRemoveStream(std::int32_t index);
  // The renderer bound to the remote content stream, which draws a remote-control session's
  // cursor; null without one.
  std::shared_ptr<WinKstRenderer> contentRenderer() const;
  void notify_call_status(std::int32_t status);

  // BoundPeerConnection: what a bound tile asks of its connection.
  bool withCallManager(const std::function<void(kst_loft::SipManager&)>& work) const override;

  // Called by the main script object when it goes: 0, or 4 without a call manager.
  std::int32_t close();

  // The TURN server list of a page's array of objects; throws FB::bad_variant_cast on a value
  // that does not convert.
  static std::vector<TurnServerInfo> parseTurnServers(const FB::VariantList& servers);

 private:
  struct PendingCall {
    std::string name;
    std::string uri;
    std::vector<TurnServerInfo> turnServers;
    bool forceRelay = false;
    FB::JSObjectPtr successCallback;
    FB::JSObjectPtr failureCallback;
  };

  std::int32_t startCall(std::vector<TurnServerInfo> servers, bool forceRelay, const std::string& name,
                         const std::string& uri, const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure);
  // Replaces the pending request; the caller holds m_callLock.
  void setPendingCall(std::vector<TurnServerInfo> servers, bool forceRelay, const std::string& name,
                      const std::string& uri, const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure);
  std::int32_t makeCallWithURI_internal(const PendingCall& call);
  // Wakes the queue thread with message 37 for this peer connection; false without a call manager.
  bool postQueueStep();
  // The queue step of continueMakeCallWithProxyAuth: the credentials are tried on the proxy.
  void continueWithCredentials();
  bool readIEProxyConfig();
  bool findProxyForHost(const std::string& uri);
  // Hands the request to the call manager; false without one.
  bool postMakeCall(const PendingCall& call, const std::string& uri);
  bool secureCall() const;
  bool hasCallManager() const;
  void detachTracks();
  void stopRendering();
  static void invoke(const FB::JSObjectPtr& callback, const FB::VariantList& args);

  FB::BrowserHostPtr m_host;
  std::weak_ptr<kstplugin> m_plugin;

  // Streams and page functions: the browser thread and the queue thread meet here.
  mutable std::mutex m_streamsLock;  // guards the members up to m_callManager
  std::shared_ptr<MediaStreamAPI> m_remoteContentStream;
  std::vector<std::shared_ptr<MediaStreamAPI>> m_localStreams;
  std::vector<std::shared_ptr<MediaStreamAPI>> m_remoteStreams;
  FB::JSObjectPtr m_onaddstream;
  FB::JSObjectPtr m_onremovestream;
  CallManagerAccess m_callManager;  // empty after close

  // The call request and the proxy state: written by the script methods, read by message 37.
  mutable std::mutex m_callLock;  // guards the members below
  PendingCall m_pendingCall;
  std::string m_lookupAddress;
  std::string m_proxyAddress;
  std::string m_proxyTags;
  std::string m_proxyCredentials;
  bool m_proxyAuthRequired = false;
  bool m_proxyProbePending = false;  // the browser named a proxy: the queue step asks it about auth
  bool m_credentialCheckPending = false;  // the page gave credentials: the queue step tries them
  std::int32_t m_credentialRetries = 0;
  FB::JSObjectPtr m_proxyCredCallback;
};
