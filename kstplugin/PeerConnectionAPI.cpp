/*
 * Keeps a call's media streams and places the call, passing requests from page script to the call
 * manager. A stream is bound to a tile first, because addStream needs the tile's renderer, and is
 * removed or released later. A call goes through startCall, which stores it and posts a queue
 * step; there runPendingCall settles the proxy and posts the call, or leaves it waiting until
 * continueMakeCallWithProxyAuth brings credentials. m_streamsLock guards the streams, their
 * callbacks and the access to the call manager; m_callLock guards the pending call and the proxy
 * state.
 */
#include "PeerConnectionAPI.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <utility>

#include "PageText.h"
#include "WinKstRenderer.h"
#include "common/kstproxy.h"
#include "kstpluginslaveAPI.h"
#include "marrow/clientcore/callmanager/CallRequest.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/config_handler.h"
#include "talk/base/logging.h"

namespace {

// ApiErrorCode values the peer connection answers with.
constexpr std::int32_t kPassedStreamIsNull = 2;
constexpr std::int32_t kRenderingWindowIsNull = 3;
constexpr std::int32_t kSignallingChannelNotCreated = 4;
constexpr int kMaxCredentialRetries = 3;

// Raised as the last step of the constructor and lowered in the destructor, so a constructor that
// throws while registering leaves no count behind.
std::atomic<std::size_t> livePeerConnections{0};

bool isLocal(const std::string& label) { return label == "localMediaStream"; }
bool isRemote(const std::string& label) { return label == "remoteMediaStream" || label == "remoteContentStream"; }

// Stream and tile addresses go to the log in hexadecimal.
std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}
std::string hex(const void* address) { return hex(reinterpret_cast<std::uintptr_t>(address)); }

}  // namespace

PeerConnectionAPI::PeerConnectionAPI(const FB::BrowserHostPtr& host, std::weak_ptr<kstplugin> plugin,
                                     CallManagerAccess callManager)
    : m_host(host), m_plugin(std::move(plugin)), m_callManager(std::move(callManager)) {
  // The strings registered here are the names page script uses, so changing one breaks the pages
  // that call it.
  registerProperty("localStreams", FB::make_property(this, &PeerConnectionAPI::get_localStreams));
  registerProperty("remoteStreams", FB::make_property(this, &PeerConnectionAPI::get_remoteStreams));
  registerProperty("onaddstream", FB::make_property(this, &PeerConnectionAPI::get_onaddstream,
                                                    &PeerConnectionAPI::set_onaddstream));
  registerProperty("onremovestream", FB::make_property(this, &PeerConnectionAPI::get_onremovestream,
                                                       &PeerConnectionAPI::set_onremovestream));
  registerMethod("addStream", FB::make_method(this, &PeerConnectionAPI::addStream));
  registerMethod("removeStream", FB::make_method(this, &PeerConnectionAPI::removeStream));
  registerMethod("bindStreamtoSlave", FB::make_method(this, &PeerConnectionAPI::bindStreamtoSlave));
  registerMethod("bindSubStreamtoSlave", FB::make_method(this, &PeerConnectionAPI::bindSubStreamtoSlave));
  registerMethod("releaseStreamFromSlave", FB::make_method(this, &PeerConnectionAPI::releaseStreamFromSlave));
  registerMethod("makeCall", FB::make_method(this, &PeerConnectionAPI::makeCall));
  registerMethod("makeCallWithURI", FB::make_method(this, &PeerConnectionAPI::makeCallWithURI));
  registerMethod("makeCallWithURI2", FB::make_method(this, &PeerConnectionAPI::makeCallWithURI2));
  registerMethod("makeCallWithURI3", FB::make_method(this, &PeerConnectionAPI::makeCallWithURI3));
  registerMethod("registerGetProxyCred", FB::make_method(this, &PeerConnectionAPI::registerGetProxyCred));
  registerMethod("continueMakeCallWithProxyAuth",
                 FB::make_method(this, &PeerConnectionAPI::continueMakeCallWithProxyAuth));
  ++livePeerConnections;
}

std::size_t PeerConnectionAPI::liveCount() { return livePeerConnections.load(); }

PeerConnectionAPI::~PeerConnectionAPI() {
  LOG(LS_INFO) << "Destructing peerconnection";
  // Must run while the stream lists still exist, because the requests are made from their entries.
  // After close() it finds no call manager and does nothing.
  stopRendering();
  --livePeerConnections;
}

// An empty callback is ignored. The page function runs later and not inside this call, which is
// why callers may use this while they hold a lock.
void PeerConnectionAPI::invoke(const FB::JSObjectPtr& callback, const FB::VariantList& args) {
  if (callback) callback->InvokeAsync("", args);
}

// Running an empty request is the test: m_callManager can be set although the call manager behind
// it has already gone.
bool PeerConnectionAPI::hasCallManager() const {
  std::lock_guard lock(m_streamsLock);
  return m_callManager && m_callManager([](kst_loft::tamberSipManager&) {});
}

// `work` has finished when this returns, so values it stores by reference are ready to use. False
// means it did not run and those values keep their defaults.
bool PeerConnectionAPI::withCallManager(const std::function<void(kst_loft::SipManager&)>& work) const {
  std::lock_guard lock(m_streamsLock);
  return m_callManager && m_callManager([&](kst_loft::tamberSipManager& manager) { work(manager); });
}

// Answers false without a call manager too, in which case makeCall writes TCP into the address.
bool PeerConnectionAPI::secureCall() const {
  bool secure = false;
  std::lock_guard lock(m_streamsLock);
  if (m_callManager) m_callManager([&](kst_loft::tamberSipManager& manager) { secure = manager.secureCall(); });
  return secure;
}

// ---- properties ---------------------------------------------------------------------------

FB::VariantList PeerConnectionAPI::get_localStreams() const {
  LOG(LS_INFO) << "PeerConnectionAPI::get_localStreams";
  std::lock_guard lock(m_streamsLock);
  // The page gets a copy made under the lock, so streams added or removed later do not change a
  // list it already holds.
  return FB::VariantList(m_localStreams.begin(), m_localStreams.end());
}

FB::VariantList PeerConnectionAPI::get_remoteStreams() const {
  LOG(LS_INFO) << "PeerConnectionAPI::get_remoteStreams";
  std::lock_guard lock(m_streamsLock);
  return FB::VariantList(m_remoteStreams.begin(), m_remoteStreams.end());
}

FB::JSObjectPtr PeerConnectionAPI::get_onaddstream() const {
  LOG(LS_INFO) << "PeerConnectionAPI::get_onaddstream";
  std::lock_guard lock(m_streamsLock);
  return m_onaddstream;
}

void PeerConnectionAPI::set_onaddstream(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "PeerConnectionAPI::set_onaddstream";
  std::lock_guard lock(m_streamsLock);
  m_onaddstream = callback;
}

FB::JSObjectPtr PeerConnectionAPI::get_onremovestream() const {
  LOG(LS_INFO) << "PeerConnectionAPI::get_onremovestream";
  std::lock_guard lock(m_streamsLock);
  return m_onremovestream;
}

void PeerConnectionAPI::set_onremovestream(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "PeerConnectionAPI::set_onremovestream";
  std::lock_guard lock(m_streamsLock);
  m_onremovestream = callback;
}

// ---- streams ------------------------------------------------------------------------------

std::int32_t PeerConnectionAPI::addStream(const FB::JSAPIPtr& object) {
  // An object of another type, or none, gives a null pointer here and so the same error code.
  auto stream = std::dynamic_pointer_cast<MediaStreamAPI>(object);
  LOG(LS_INFO) << "PeerConnectionAPI::addStream" << " Stream Ptr: " << hex(stream.get());
  if (!stream) return kPassedStreamIsNull;
  // A copy, so that the renderer and the tile stay alive through this call even if the stream is
  // released meanwhile. The renderer is null until one of the bind methods has run.
  const MediaStreamAPI::TileBinding binding = stream->tileBinding();
  if (!binding.renderer) return kRenderingWindowIsNull;
  const std::string label = stream->get_label();

  // The renderer's set-up reads the call manager's state and configuration.
  bool showContent = false, hwColorConversion = false, useD3D = true;
  // The answers are collected into locals under the lock, and the renderer is set up after the
  // lock is released.
  const bool known = withCallManager([&](kst_loft::SipManager& manager) {
    showContent = label == "remoteContentStream" && manager.rdcMode.load() == kst_loft::RDC_OTHERS;
    hwColorConversion = manager.hasMeetingFeature("hw_cc_render_windows");
    // Direct3D stays on unless a configuration exists and switches it off.
    if (const ConfigHandler* config = manager.configHandler()) useD3D = config->d3d9;
  });
  if (known) {
    if (showContent) binding.renderer->enableCursorOverlay(true);
    if (hwColorConversion) binding.renderer->enableHwColorConversion();
    // The window the tile has now: the one recorded at binding time may have been detached since.
    if (FB::PluginWindow* window = binding.tile ? binding.tile->attachedWindow() : nullptr)
      binding.renderer->setUpLayer(window, useD3D);
  }

  std::lock_guard lock(m_streamsLock);
  if (isLocal(label)) {
    // Adding a local stream replaces the one before, so the list holds one at most. Remote streams
    // are appended without a check for duplicates.
    m_localStreams.assign(1, stream);
  } else if (isRemote(label)) {
    m_remoteStreams.push_back(stream);
  } else {
    // Another label is answered with success, but the stream is stored in no list and nothing is
    // posted for it.
    return 0;
  }
  // Success only when every request reached the SIP thread: a refused one shows nothing.
  bool posted = false;
  const bool reached = m_callManager && m_callManager([&](kst_loft::tamberSipManager& manager) {
    if (isLocal(label)) {
      // The second request is made only when the first was accepted.
      posted = manager.postTurnCapturerOn() &&
               manager.postSetLocalWindow(binding.renderer->externalRenderer());
    } else {
      // The renderer is put into the slot first, because the window request that follows names the
      // stream by its index alone.
      posted = manager.postSetRendererSlot(binding.renderer->externalRenderer(), stream->index()) &&
               manager.postSetRemoteWindow(stream->index());
    }
  });
  // The stream stays in its list even when this reports a failure, so removeStream can still find
  // it.
  return reached && posted ? 0 : kSignallingChannelNotCreated;
}

std::int32_t PeerConnectionAPI::removeStream(const FB::JSAPIPtr& object) {
  auto stream = std::dynamic_pointer_cast<MediaStreamAPI>(object);
  LOG(LS_INFO) << "PeerConnectionAPI::removeStream" << " Stream Ptr: " << hex(stream.get());
  if (!stream) return kPassedStreamIsNull;
  const std::string label = stream->get_label();
  std::lock_guard lock(m_streamsLock);
  // Goes to m_callManager directly, as this method already holds m_streamsLock.
  auto withManager = [&](const std::function<void(kst_loft::tamberSipManager&)>& request) {
    return m_callManager && m_callManager(request);
  };
  if (isLocal(label)) {
    if (m_localStreams.empty()) {
      // The capturer is told to stop even when no local stream is listed, though the page still
      // gets the error code.
      withManager([](kst_loft::tamberSipManager& manager) { manager.postTurnCapturerOff(); });
      return kPassedStreamIsNull;
    }
    auto found = std::find(m_localStreams.begin(), m_localStreams.end(), stream);
    if (found == m_localStreams.end()) return kPassedStreamIsNull;
    m_localStreams.erase(found);
    const bool posted = withManager([](kst_loft::tamberSipManager& manager) {
      // Undoes addStream in reverse: the window is cleared first, then the capturer is switched
      // off.
      manager.postClearLocalWindow();
      manager.postTurnCapturerOff();
    });
    // Success here means that the call manager was reached; the answers of the single requests are
    // not looked at, unlike in addStream.
    return posted ? 0 : kSignallingChannelNotCreated;
  }
  if (isRemote(label)) {
    if (m_remoteStreams.empty()) return kPassedStreamIsNull;
    if (label == "remoteContentStream") {
      // Done before the search, so contentRenderer stops answering with this stream's renderer
      // even when the page never added the stream itself.
      m_remoteContentStream.reset();
      if (const auto& renderer = stream->tileBinding().renderer) renderer->enableCursorOverlay(false);
    }
    auto found = std::find(m_remoteStreams.begin(), m_remoteStreams.end(), stream);
    if (found == m_remoteStreams.end()) return kPassedStreamIsNull;
    m_remoteStreams.erase(found);
    const bool posted =
        withManager([&](kst_loft::tamberSipManager& manager) { manager.postSetRemoteRenderer(stream->index()); });
    return posted ? 0 : kSignallingChannelNotCreated;
  }
  return 0;
}

void PeerConnectionAPI::bindStreamtoSlave(const FB::JSAPIPtr& object, std::uint64_t identity) {
  auto stream = std::dynamic_pointer_cast<MediaStreamAPI>(object);
  LOG(LS_INFO) << "PeerConnectionAPI::bindStreamtoSlave" << " Stream Ptr: " << hex(stream.get())
               << " Kst client: " << hex(identity);
  // The page names the tile by a number: only a live tile's own answer counts.
  auto tile = kstpluginslaveAPI::fromHandle(identity);
  if (!tile) {
    LOG(LS_WARNING) << "PeerConnectionAPI::bindStreamtoSlave: no tile " << hex(identity);
    return;
  }
  bool joinFlow3 = false;
  withCallManager([&](kst_loft::SipManager& manager) { joinFlow3 = manager.hasMeetingFeature("join_flow_3_widget"); });
  if (joinFlow3) tile->setJoinFlow3Widget(true);
  // Checked only now: the tile has received its join-flow flag by this point, even when the object
  // is not a stream.
  if (!stream) return;
  auto& binding = stream->tileBinding();
  binding.window = tile->window();
  binding.identity = identity;
  binding.tile = tile;
  binding.renderer = tile->mainRenderer();
  LOG(LS_INFO) << "Stream Ptr: label =  " << stream->get_label() << " Index: " << stream->index();
  // A tile may have no main renderer; the binding is stored all the same, and addStream then
  // answers that the rendering window is missing.
  if (binding.renderer) binding.renderer->EnableRenderStream(0, stream->get_label());
  // shared_from_this works only while a shared_ptr owns this object and throws otherwise. It
  // returns the base type, hence the cast.
  tile->setBoundPeerConnection(std::static_pointer_cast<PeerConnectionAPI>(shared_from_this()));
}

void PeerConnectionAPI::bindSubStreamtoSlave(const FB::JSAPIPtr& object, std::uint64_t identity) {
  auto stream = std::dynamic_pointer_cast<MediaStreamAPI>(object);
  LOG(LS_INFO) << "PeerConnectionAPI::bindSubStreamtoSlave" << " SubStream Ptr: " << hex(stream.get())
               << " Kst client: " << hex(identity);
  if (!stream) return;
  auto tile = kstpluginslaveAPI::fromHandle(identity);
  if (!tile) {
    LOG(LS_WARNING) << "PeerConnectionAPI::bindSubStreamtoSlave: no tile " << hex(identity);
    return;
  }
  auto& binding = stream->tileBinding();
  binding.window = tile->window();
  binding.identity = identity;
  binding.tile = tile;
  binding.renderer = tile->getSubStreamRenderer();
  // Passes 1 where bindStreamtoSlave passes 0 for the main renderer. The tile is not told of this
  // peer connection here.
  if (binding.renderer) binding.renderer->EnableRenderStream(1, stream->get_label());
}

void PeerConnectionAPI::releaseStreamFromSlave(const FB::JSAPIPtr& object) {
  auto stream = std::dynamic_pointer_cast<MediaStreamAPI>(object);
  LOG(LS_INFO) << "PeerConnectionAPI::releaseStreamFromSlave" << " Stream Ptr: " << hex(stream.get());
  if (!stream) return;
  auto& binding = stream->tileBinding();
  if (binding.tile) {
    binding.tile->setBoundPeerConnection({});
    // The renderer is told to stop while the binding still refers to it; the resets below may
    // destroy both the renderer and the tile.
    if (binding.renderer) binding.renderer->DisableRenderStream();
  }
  binding.window = nullptr;
  // From here addStream refuses the stream until it is bound again.
  binding.renderer.reset();
  binding.tile.reset();
}

// Builds a remote stream and only offers it to the page through onaddstream; it enters
// m_remoteStreams when the page calls addStream. The track labels are the ids in decimal, so a
// videoId of 12 gives "12", which isRemoteLabel recognises as a remote track.
void PeerConnectionAPI::CreateRemoteStream(std::int32_t audioId, std::int32_t videoId, std::int32_t index,
                                           const std::string& label, const std::string&) {
  LOG(LS_INFO) << "PeerConnectionAPI::CreateRemoteStream";
  auto stream = std::make_shared<MediaStreamAPI>(m_plugin);
  stream->setLabel(label);
  stream->setIndex(index);
  // Taken before the tracks are built, because each receives a copy of m_callManager, which
  // close() empties under this lock.
  std::lock_guard lock(m_streamsLock);
  stream->addTrack(std::make_shared<MediaStreamTrackAPI>(true, m_callManager, "video", std::to_string(videoId)));
  stream->addTrack(std::make_shared<MediaStreamTrackAPI>(true, m_callManager, "audio", std::to_string(audioId)));
  // Remembered at once, so that contentRenderer can find the stream before the page has added it
  // to the list.
  if (label == "remoteContentStream") m_remoteContentStream = stream;
  invoke(m_onaddstream, {FB::JSAPIPtr(stream)});
}

void PeerConnectionAPI::onRemoveStream(std::int32_t index) {
  LOG(LS_INFO) << "PeerConnectionAPI::onRemoveStream";
  std::lock_guard lock(m_streamsLock);
  auto found = std::find_if(m_remoteStreams.begin(), m_remoteStreams.end(),
                            [&](const auto& stream) { return stream->index() == index; });
  // A stream the page never added is not in the list, so no onremovestream is raised for it.
  if (found == m_remoteStreams.end()) return;
  // Must come before the erase, which makes `found` invalid.
  invoke(m_onremovestream, {FB::JSAPIPtr(*found)});
  m_remoteStreams.erase(found);
}

// Null without a content stream, and also while that stream is not bound to a tile.
std::shared_ptr<WinKstRenderer> PeerConnectionAPI::contentRenderer() const {
  std::lock_guard lock(m_streamsLock);
  return m_remoteContentStream ? m_remoteContentStream->tileBinding().renderer : nullptr;
}

void PeerConnectionAPI::notify_call_status(std::int32_t status) {
  LOG(LS_INFO) << "In Function: " << "PeerConnectionAPI::notify_call_status" << " " << status;
  // Both callbacks are copied under one lock, so they belong to the same call even if the page
  // starts another meanwhile.
  FB::JSObjectPtr success, failure;
  {
    std::lock_guard lock(m_callLock);
    success = m_pendingCall.successCallback;
    failure = m_pendingCall.failureCallback;
  }
  // An error status goes to the success callback when the page gave no failure callback: status 4
  // then arrives as success(4). The page must therefore look at the number and not only at which
  // function was called.
  if (status != 0 && failure) {
    invoke(failure, {status});
  } else if (success) {
    invoke(success, {status});
  } else {
    LOG(LS_INFO) << "No callback invoked for call status " << status;
  }
}

// The caller must hold m_streamsLock, because both lists are walked here without taking it.
void PeerConnectionAPI::detachTracks() {
  for (const auto* list : {&m_localStreams, &m_remoteStreams}) {
    for (const auto& stream : *list) {
      for (const auto& track : stream->tracks()) track->detachCallManager();
    }
  }
}

// Sends the same window and renderer requests as removeStream for each listed stream, but keeps
// the lists as they are and does not switch the capturer off.
void PeerConnectionAPI::stopRendering() {
  LOG(LS_INFO) << "PeerConnectionAPI::stopRendering";
  std::lock_guard lock(m_streamsLock);
  if (!m_callManager) return;
  m_callManager([&](kst_loft::tamberSipManager& manager) {
    for (std::size_t i = 0; i < m_localStreams.size(); ++i) manager.postClearLocalWindow();
    for (const auto& stream : m_remoteStreams) manager.postSetRemoteRenderer(stream->index());
  });
}

std::int32_t PeerConnectionAPI::close() {
  LOG(LS_INFO) << "PeerConnectionAPI::close";
  std::lock_guard lock(m_streamsLock);
  // A second close() ends here, since the first one empties m_callManager.
  if (!m_callManager) return kSignallingChannelNotCreated;
  // The tracks hold copies of the access, so emptying m_callManager alone would leave them able to
  // reach the call manager.
  detachTracks();
  const bool posted = m_callManager([](kst_loft::tamberSipManager& manager) {
    manager.postClose();
    manager.postExitSipUA();
  });
  // Emptied last, because the closing requests go through it. Later requests on this object behave
  // as if there were no call manager.
  m_callManager = nullptr;
  return posted ? 0 : kSignallingChannelNotCreated;
}

// ---- placing the call ---------------------------------------------------------------------

std::int32_t PeerConnectionAPI::makeCall(const std::string& name, const std::string& user, const std::string& suffix,
                                         const std::string& host, const FB::JSObjectPtr& success,
                                         const FB::JSObjectPtr& failure) {
  LOG(LS_INFO) << "PeerConnectionAPI::makeCall";
  for (const std::string* text : {&name, &user, &suffix, &host}) KST::requireLineText("Call address", *text);
  // User "room", suffix "7" and host "host" give "sip:room.7@host;transport=TLS" on a secure call;
  // with an empty suffix the part before the @ is just "room".
  std::string uri = "sip:" + user;
  if (!suffix.empty()) uri += "." + suffix;
  uri += "@" + host;
  uri += secureCall() ? ";transport=TLS" : ";transport=TCP";
  // The empty server name leaves the TURN list empty, so the ports do not matter.
  return makeCallWithURI(name, uri, "", 0, 0, "", "", "", success, failure);
}

std::int32_t PeerConnectionAPI::makeCallWithURI(const std::string& name, const std::string& uri,
                                                const std::string& turnServer, std::int32_t udpPort,
                                                std::int32_t tcpPort, const std::string& turnUser,
                                                const std::string& turnPassword, const std::string& turnHost,
                                                const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure) {
  LOG(LS_INFO) << "PeerConnectionAPI::makeCallWithURI";
  // The page can call this method directly, so the texts are checked here even though makeCall has
  // checked its own parts.
  KST::requireLineText("Display name", name);
  KST::requireLineText("Call address", uri);
  for (const std::string* text : {&turnServer, &turnUser, &turnPassword, &turnHost})
    KST::requireLineText("TURN server", *text);
  LOG(LS_INFO) << name << " " << uri << " trunserver=" << turnServer << ":" << udpPort << ":" << tcpPort << " "
               << turnUser << " " << kst_loft::maskSecret(turnPassword);
  std::vector<TurnServerInfo> servers;
  if (!turnServer.empty()) {
    TurnServerInfo server;
    server.address = turnServer;
    server.username = turnUser;
    server.password = turnPassword;
    server.hostname = turnHost;
    // One server gives an entry for each port above zero, UDP first. Ports 3478 and 443 give udp
    // 3478 and then tcp 443; with both at zero the server is left out altogether.
    if (udpPort > 0) {
      server.protocol = "udp";
      server.port = udpPort;
      // Copied and not moved, because the TCP entry below reuses the address and the credentials.
      servers.push_back(server);
    }
    if (tcpPort > 0) {
      server.protocol = "tcp";
      server.port = tcpPort;
      servers.push_back(server);
    }
  }
  return startCall(std::move(servers), false, name, uri, success, failure);
}

std::int32_t PeerConnectionAPI::makeCallWithURI2(const std::string& name, const std::string& uri,
                                                 const FB::VariantList& servers, const FB::JSObjectPtr& success,
                                                 const FB::JSObjectPtr& failure) {
  return makeCallWithURI3(name, uri, servers, false, success, failure);
}

std::vector<TurnServerInfo> PeerConnectionAPI::parseTurnServers(const FB::VariantList& servers) {
  std::vector<TurnServerInfo> out;
  // Caps only the memory set aside in advance; a longer list is still read to its end, with the
  // vector growing as needed.
  out.reserve(std::min<std::size_t>(servers.size(), FB::JSObject::kMaxArrayLength));
  for (const FB::variant& element : servers) {
    FB::JSObjectPtr object = element.convert_cast<FB::JSObjectPtr>();
    // A null object is handled like a failed conversion. The exception leaves makeCallWithURI3
    // before startCall has stored anything, so one bad entry refuses the whole call.
    if (!object) throw FB::bad_variant_cast(element.get_type_name(), "FB::JSObjectPtr");
    // A missing member reads as an empty value and gets a default, such as an empty text or port
    // 0. A member that is present but does not convert still throws, except for the three optional
    // ones handled below.
    auto read = [&](const char* key) { return object->HasProperty(key) ? object->GetProperty(key) : FB::variant(); };
    auto text = [&](const char* key) {
      FB::variant v = read(key);
      return v.empty() ? std::string() : v.convert_cast<std::string>();
    };
    TurnServerInfo server;
    server.address = text("address");
    server.protocol = text("protocol");
    server.username = text("username");
    server.password = text("password");
    for (const std::string* field : {&server.address, &server.protocol, &server.username, &server.password})
      KST::requireLineText("TURN server", *field);
    FB::variant port = read("port");
    server.port = port.empty() ? 0 : port.convert_cast<std::int32_t>();
    if (object->HasProperty("hostname")) {
      try {
        server.hostname = object->GetProperty("hostname").convert_cast<std::string>();
        KST::requireLineText("TURN server", server.hostname);
      } catch (const FB::bad_variant_cast&) {
        // This fallback is for a hostname of the wrong type only. When the member is missing,
        // hostname is not set here, and a control character in it still refuses the call.
        server.hostname = server.address;
        LOG(LS_INFO) << "FQDN not available. Falling back to IP " << server.hostname;
      }
    }
    if (object->HasProperty("priority")) {
      try {
        server.priority = object->GetProperty("priority").convert_cast<std::uint16_t>();
      } catch (const FB::bad_variant_cast&) {
        LOG(LS_INFO) << "Priority not available. Using default";
      }
    }
    if (object->HasProperty("browserbw")) {
      try {
        server.browserbw = object->GetProperty("browserbw").convert_cast<std::int32_t>();
      } catch (const FB::bad_variant_cast&) {
        LOG(LS_INFO) << "Turn Server bandwidth not available";
      }
    }
    LOG(LS_INFO) << "TurnServerInfo: address: " << server.address << " protocol: " << server.protocol
                 << " port: " << server.port << " username: " << server.username
                 << " password: " << kst_loft::maskSecret(server.password) << " fqdn: " << server.hostname
                 << " priority: " << server.priority;
    // Moved only after the log line above has read the fields.
    out.push_back(std::move(server));
  }
  return out;
}

std::int32_t PeerConnectionAPI::makeCallWithURI3(const std::string& name, const std::string& uri,
                                                 const FB::VariantList& servers, bool forceRelay,
                                                 const FB::JSObjectPtr& success, const FB::JSObjectPtr& failure) {
  LOG(LS_INFO) << "PeerConnectionAPI::makeCallWithURI3";
  KST::requireLineText("Display name", name);
  KST::requireLineText("Call address", uri);
  std::string target = uri;
  // Overwrites the last three characters whatever they are, so the address must end in its
  // transport name: "sip:room@host;transport=TLS" becomes "sip:room@host;transport=TCP". The
  // length test keeps size() - 3 from wrapping round on a shorter text.
  if (!secureCall() && target.size() >= 3) target.replace(target.size() - 3, 3, "TCP");
  LOG(LS_INFO) << "name: " << name << " uri: " << target;
  return startCall(parseTurnServers(servers), forceRelay, name, target, success, failure);
}

std::int32_t PeerConnectionAPI::startCall(std::vector<TurnServerInfo> servers, bool forceRelay, const std::string& name,
                                          const std::string& uri, const FB::JSObjectPtr& success,
                                          const FB::JSObjectPtr& failure) {
  {
    std::lock_guard lock(m_callLock);
    // Stored before the queue step is posted, because that step takes the call from m_pendingCall
    // and not from its message. A newer call replaces one that is still waiting.
    setPendingCall(std::move(servers), forceRelay, name, uri, success, failure);
    // Emptied so that the proxy of an earlier call is not used again: findProxyForHost looks one
    // up only when this is empty.
    m_proxyAddress.clear();
    // The browser host of the success callback is preferred; m_host is used when there is no such
    // callback or it has no host.
    FB::BrowserHostPtr host = success ? success->getHost() : m_host;
    // The proxy's answer to a tunnel request may take its whole connect limit: it is asked
    // in the queue step, never on the page thread.
    m_proxyProbePending = KST::detectProxySettingsFB(m_proxyCredentials, m_proxyAuthRequired, uri,
                                                     host ? host : m_host, m_proxyAddress, m_proxyTags, false);
    if (!m_proxyProbePending) LOG(LS_INFO) << "detectProxySettings firebreath failed ";
  }
  // Without a call manager the queue step never comes: the page hears of it at once.
  if (!postQueueStep()) invoke(failure, {kSignallingChannelNotCreated});
  // The answer is 0 even when posting failed, so the page learns of a failure through its callback
  // and not from this value.
  return 0;
}

void PeerConnectionAPI::setPendingCall(std::vector<TurnServerInfo> servers, bool forceRelay, const std::string& name,
                                       const std::string& uri, const FB::JSObjectPtr& success,
                                       const FB::JSObjectPtr& failure) {
  // The caller must hold m_callLock. The whole record is replaced, so no server or callback of an
  // earlier call is left in it.
  m_pendingCall = PendingCall{name, uri, std::move(servers), forceRelay, success, failure};
}

bool PeerConnectionAPI::postQueueStep() {
  // The queue step names this peer connection: one the page has replaced meanwhile
  // answers its failure there instead of placing nothing.
  std::weak_ptr<PeerConnectionAPI> self = std::static_pointer_cast<PeerConnectionAPI>(shared_from_this());
  std::lock_guard lock(m_streamsLock);
  return m_callManager && m_callManager([&self](kst_loft::tamberSipManager& manager) {
           if (talk_base::Thread* queue = manager.queueThread(); queue && manager.resultHandler()) {
             // The message carries a weak pointer, so a step still waiting in the queue does not
             // keep this peer connection alive.
             queue->Post(manager.resultHandler(), API_MSG_PLACE_PENDING_CALL,
                         new talk_base::TypedMessageData<std::weak_ptr<PeerConnectionAPI>>(self));
           }
         });
}

void PeerConnectionAPI::refusePendingCall() {
  FB::JSObjectPtr failure;
  {
    std::lock_guard lock(m_callLock);
    failure = m_pendingCall.failureCallback;
  }
  LOG(LS_WARNING) << "PeerConnectionAPI: a newer peer connection replaced this one; its call is not placed";
  // The same code as for a missing call manager, so the page cannot tell the two cases apart by
  // the number.
  invoke(failure, {kSignallingChannelNotCreated});
}

void PeerConnectionAPI::runPendingCall() {
  PendingCall call;
  bool continuing = false;
  {
    std::lock_guard lock(m_callLock);
    // A copy, so the page can store another call while this one waits for a proxy without the
    // lock.
    call = m_pendingCall;
    // Read and cleared in one step, so one answer from the page continues the call once. Without a
    // new answer the next queue step starts the stored call from the beginning.
    continuing = std::exchange(m_credentialCheckPending, false);
  }
  if (continuing)
    continueWithCredentials();
  else
    makeCallWithURI_internal(call);
}

std::int32_t PeerConnectionAPI::makeCallWithURI_internal(const PendingCall& call) {
  LOG(LS_INFO) << "PeerConnectionAPI::makeCallWithURI_internal";
  // Tested first, so that no proxy is contacted for a call that could not be posted.
  if (!hasCallManager()) {
    invoke(call.failureCallback, {kSignallingChannelNotCreated});
    return kSignallingChannelNotCreated;
  }
  std::string probeProxy;
  {
    std::lock_guard lock(m_callLock);
    // Each startCall allows one probe: the flag is cleared as it is read. probeProxy stays empty
    // when there is nothing to ask, and the probe is then skipped.
    if (std::exchange(m_proxyProbePending, false)) probeProxy = m_proxyAddress;
  }
  if (!probeProxy.empty()) {
    // Asked outside the lock, so the page's own calls on this object go on meanwhile.
    const bool required = KST::isProxyAuthRequired(KST::proxyDetectionAddress(call.uri), probeProxy);
    std::lock_guard lock(m_callLock);
    m_proxyAuthRequired = required;
    // Clearing credentials kept from before makes findProxyForHost ask the page for new ones.
    if (required) m_proxyCredentials.clear();
  }
  std::string uri = call.uri;
  {
    std::lock_guard lock(m_callLock);
    if (!readIEProxyConfig()) {
      LOG(LS_INFO) << "There is no Proxy setup";
      // Only the tags are dropped. A proxy address found by startCall stays and is still used
      // below.
      m_proxyTags.clear();
    }
    if (findProxyForHost(call.uri)) {
      // With the proxy "proxy:8080" the address ends in ";httpproxy=proxy:8080".
      uri += ";httpproxy=" + m_proxyAddress;
      // The call stops here without being posted. findProxyForHost has just asked the page for
      // credentials, and continueMakeCallWithProxyAuth takes the stored call up again.
      if (m_proxyAuthRequired && m_proxyCredentials.empty()) {
        LOG(LS_INFO) << "Proxy auth required but no credentials are available yet";
        // Rejections counted for an earlier call must not shorten this round of asking.
        m_credentialRetries = 0;
        return 0;
      }
    }
  }
  // Called after the block has ended, because postMakeCall takes m_callLock itself.
  postMakeCall(call, uri);
  return 0;
}

bool PeerConnectionAPI::readIEProxyConfig() { return KST::readUserProxyConfig(m_proxyTags); }

// The caller must hold m_callLock. True means that m_proxyAddress holds the one proxy to use,
// false that the call goes direct; in both cases a tag recording the outcome is appended to
// m_proxyTags.
bool PeerConnectionAPI::findProxyForHost(const std::string& uri) {
  // Kept in a member because continueWithCredentials later tests the page's credentials against
  // the same address.
  m_lookupAddress.clear();
  if (uri.find("sip") != std::string::npos) m_lookupAddress = KST::proxyDetectionAddress(uri);
  auto noProxy = [&] {
    m_proxyTags += "[proxy:0]/";
    LOG(LS_INFO) << "NO proxy server or DIRECT for host" << m_lookupAddress;
    return false;
  };
  if (m_lookupAddress.empty()) {
    m_proxyTags += "[proxy:0]/";
    return false;
  }
  LOG(LS_INFO) << "Finding proxy for host " << m_lookupAddress;
  // An address already found in startCall is used as it is; the system's settings are asked only
  // when there is none.
  if (m_proxyAddress.empty() && !KST::detectWinProxySettings(m_proxyAddress, m_lookupAddress)) return noProxy();
  // Keeps the first proxy of a list: "a:80;b:80" becomes "a:80". Without a semicolon find returns
  // npos and the whole text stays.
  m_proxyAddress = m_proxyAddress.substr(0, m_proxyAddress.find(';'));
  for (const char* direct : {"DIRECT", "direct", "Direct"}) {
    // The word counts wherever it stands in the text, but only in these three spellings.
    if (m_proxyAddress.find(direct) != std::string::npos) return noProxy();
  }
  LOG(LS_INFO) << "Proxy to use for host " << m_lookupAddress << " is " << m_proxyAddress
               << " and proxy auth required is " << (m_proxyAuthRequired ? "true" : "false");
  m_proxyTags += "[proxy:1]/";
  if (m_proxyAuthRequired) {
    m_proxyTags += "[auth:1]/";
    if (m_proxyCredentials.empty()) {
      if (m_proxyCredCallback) {
        invoke(m_proxyCredCallback, {});
      } else {
        // With no callback there is nobody to ask, so the call goes to the proxy without
        // credentials. If the flag stayed set, makeCallWithURI_internal would wait for an answer
        // that cannot come.
        m_proxyAuthRequired = false;
      }
    }
  }
  // True also while credentials are still missing; the caller tests for that before it posts the
  // call.
  return true;
}

bool PeerConnectionAPI::postMakeCall(const PendingCall& call, const std::string& uri) {
  std::string tags, credentials;
  {
    // The two locks are taken one after the other and not together, so this method sets no order
    // between them.
    std::lock_guard lock(m_callLock);
    tags = m_proxyTags;
    credentials = m_proxyCredentials;
  }
  std::lock_guard lock(m_streamsLock);
  return m_callManager && m_callManager([&](kst_loft::tamberSipManager& manager) {
           manager.postMakeCall(call.name, uri, call.turnServers, call.forceRelay, tags, credentials);
         });
}

void PeerConnectionAPI::registerGetProxyCred(const FB::JSObjectPtr& callback) {
  std::lock_guard lock(m_callLock);
  // Must be registered before the queue step runs, since findProxyForHost gives up on
  // authentication when it finds no callback. An empty one takes the registration back.
  m_proxyCredCallback = callback;
  LOG(LS_INFO) << "Registered getProxyCredentialsCallBack";
}

std::int32_t PeerConnectionAPI::continueMakeCallWithProxyAuth(const std::string& user, const std::string& password) {
  LOG(LS_INFO) << "PeerConnectionAPI::continueMakeCallWithProxyAuth";
  KST::requireLineText("Proxy credentials", user);
  KST::requireLineText("Proxy credentials", password);
  {
    std::lock_guard lock(m_callLock);
    m_proxyCredentials = user + ":" + password;
    // Makes the next queue step continue the stored call instead of starting it again. It is set
    // under the same lock as the credentials, so the step sees both or neither.
    m_credentialCheckPending = true;
  }
  // The proxy may take its whole connect limit to judge them: they are tried in the queue
  // step, never on the page thread. Without a call manager nothing is posted.
  postQueueStep();
  // Says only that the credentials were taken. If the proxy rejects them, the page hears of it
  // through another call of its credential callback.
  return 0;
}

void PeerConnectionAPI::continueWithCredentials() {
  std::string lookupAddress, proxyAddress, credentials;
  {
    std::lock_guard lock(m_callLock);
    // Copies for the check below, which runs without the lock while the page may change the
    // members.
    lookupAddress = m_lookupAddress;
    proxyAddress = m_proxyAddress;
    credentials = m_proxyCredentials;
  }
  // Asked outside the lock, so the page's own calls on this object go on meanwhile.
  const bool valid = KST::isProxyAuthCredentialsValid(lookupAddress, proxyAddress, credentials);
  PendingCall call;
  std::string uri;
  {
    std::lock_guard lock(m_callLock);
    if (!valid) {
      ++m_credentialRetries;
      // Counting from 0, the first two rejections make 1 and 2 and ask the page again. The third
      // makes 3, and the call is then posted with the rejected credentials; without a callback
      // this happens at the first rejection.
      if (m_credentialRetries < kMaxCredentialRetries && m_proxyCredCallback) {
        invoke(m_proxyCredCallback, {});
        return;
      }
    }
    // Read only after the check, so if the page stored a newer call meanwhile, that one is posted.
    call = m_pendingCall;
    // The continued call goes through the proxy too, as the direct hand-over does.
    uri = call.uri;
    // The address was cut to a single proxy by findProxyForHost before the page was asked.
    if (!m_proxyAddress.empty()) uri += ";httpproxy=" + m_proxyAddress;
  }
  postMakeCall(call, uri);
}
