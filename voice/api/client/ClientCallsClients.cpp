// The per-client calls: create, destroy, RTP audio, settings and queries, the SIP-mode entry
// points, and the machine identifier.
#include <cstdarg>
#include <cstring>
#include <string>

#include "voice/api/ApiCallLog.h"
#include "voice/api/ConfLib.h"
#include "voice/api/Texts.h"
#include "voice/api/client/ClientCallsImpl.h"
#include "voice/api/client/MachineIdentifier.h"
#include "voice/client/EventRecord.h"

namespace OVConferenceClient {

using Filum::Util::ScopedLock;

// Callers see only the ClientCalls interface. The library is passed by reference and kept that
// way, so it must outlive the returned object.
std::unique_ptr<ClientCalls> CreateClientCalls(ConfLib& library) {
  return std::make_unique<ClientCallsImpl>(library);
}

// An engine passed in replaces the shared OvclEngineAccess instance, and null selects that
// instance. The engine pointer is not owned. The tunnels receive the library's global log here,
// before any tunnel call can be made.
ClientCallsImpl::ClientCallsImpl(ConfLib& library, ClientEngine* engine)
    : library_(library),
      engine_(engine != nullptr ? engine : &OvclEngineAccess::Instance()),
      tunnels_(library.GlobalLogRef()) {
  // The preferred devices start with every byte 0xFF, a different pattern from the zeroed current
  // devices in ResetState, which repeats this fill. Change both places together.
  std::memset(&preferredInput_, 0xFF, sizeof(preferredInput_));
  std::memset(&preferredOutput_, 0xFF, sizeof(preferredOutput_));
}

// Drops pending tests and device requests before the members go, the same two steps ResetState
// takes.
ClientCallsImpl::~ClientCallsImpl() {
  ForgetTests();
  DropDeviceRequests();
}

// Debug lines carry an empty message id. The text is a printf format, so the arguments must match
// its placeholders; a std::string has to be passed through c_str().
void ClientCallsImpl::Debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  library_.Logger().LogV("", Filum::Util::DEBUG, format, args);
  va_end(args);
}

// The common path of most per-client calls: take the library lock, test the state if asked, find
// the client, run op on it and report its result through scope. The lock is held until op has
// returned, so another thread that needs the same lock cannot erase the client meanwhile. Scope is
// a template parameter because callers pass either ApiCallLog or QuietApiCallLog. lookupText is
// used as a format and must hold exactly one %s, for the handle.
template <typename Scope, typename F>
OVCCL_ErrorCode ClientCallsImpl::WithClient(Scope& scope, OVCCL_ClientHandle handle, bool stateTest,
                                            const char* lookupText, F&& op) {
  ScopedLock hold(library_.LibraryLock());
  // Tested before the lookup, so a library that is not initialized gives that error rather than an
  // invalid handle.
  if (stateTest && library_.State() != kInitialized) {
    Debug("OVCCL library not initialized");
    return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  }
  auto found = library_.Clients().find(handle);
  if (found == library_.Clients().end()) {
    Debug(lookupText, std::to_string(handle).c_str());
    return scope.ReturnResult(OVCCL_ERROR_INVALID_HANDLE);
  }
  // The reference handed to op is good only under the lock, so op must not store it. Since op
  // finishes before this returns, callers' lambdas can capture their arguments by reference.
  return scope.ReturnResult(op(*found->second));
}

// ---- Library life

int32_t ClientCallsImpl::InitializeTunnel(const OVCCL_Config& config) {
  // Everything but the platform pointer is kept.
  const int32_t r = tunnels_.Initialize(&config, offsetof(OVCCL_Config, platform_specific_config), &library_);
  // Result 1 is the code whose text says the call had no effect. It counts as success here, while
  // every other result goes through as it is.
  return r == 1 ? 0 : r;
}

// Unlike InitializeTunnel, passes the result on unmapped, so a 1 reaches the caller.
int32_t ClientCallsImpl::ShutdownTunnel() { return tunnels_.Shutdown(); }

// Brings the object back to its starting values without replacing it: client ids, test flags,
// pending requests, the device list and the current and preferred devices. A new member holding
// per-session state needs a line here as well.
void ClientCallsImpl::ResetState() {
  factory_.ResetClientIds();
  fakeAudioConnection_ = false;
  networkType_ = 0;
  audioLogging_ = false;
  audioTestState_ = 0;
  ForgetTests();
  DropDeviceRequests();
  devices_.clear();
  currentInput_ = {};
  currentOutput_ = {};
  std::memset(&preferredInput_, 0xFF, sizeof(preferredInput_));
  std::memset(&preferredOutput_, 0xFF, sizeof(preferredOutput_));
}

// ---- Clients

OVCCL_ErrorCode ClientCallsImpl::CreateClient(OVCCL_ClientHandle* handle) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_CreateClient", "handle:%s", PointerText(handle).c_str());
  // Tested before the lock and the library state, so a null handle pointer gives the
  // null-parameter error even when the library is not initialized.
  if (handle == nullptr) {
    Debug("handle is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() != kInitialized) {
    Debug("OVCCL library not initialized");
    return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  }
  // The client is given this object, through which it reaches the library's lock, timers and logs
  // and reports its events; see the methods at the end.
  std::unique_ptr<ConfClientInterface> client = factory_.CreateClient(this, library_.Config(), library_.Logger());
  if (!client) return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
  const int32_t id = client->GetId();
  // Claims the id with an empty entry first. If emplace fails, the new client is still owned by
  // the local pointer and the client already in the map is untouched.
  auto [entry, inserted] = library_.Clients().emplace(id, nullptr);
  if (!inserted) {
    library_.Logger().Log("OVCCLLB024", Filum::Util::WARNING,
                          "Internal error. Adding client (%lld) to internal map, but we already have a client with "
                          "that id in the map",
                          static_cast<long long>(id));
    // The new client is destroyed on this return, still under the library lock, because the local
    // pointer was declared after the lock holder and so goes first.
    return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
  }
  entry->second = std::move(client);
  Debug("CreateClient : Initializing client object with id: %lld", static_cast<long long>(id));
  // The client is in the map before it initializes, so a lookup by its id already succeeds during
  // this call.
  const int32_t r = entry->second->Initialize(library_.Config().logging.level);
  if (r != 0) {
    // Takes the half-started client out again, so a failed create leaves no entry behind. The
    // caller gets the client's own error code, and its handle is not written.
    library_.EraseClient(entry);
    return scope.ReturnResult(r);
  }
  *handle = id;
  return scope.ReturnResultWith(OVCCL_ERROR_OK, "handle:%s", HandleText(id).c_str());
}

// Does its own lookup instead of using WithClient, because EraseClient needs the map entry and
// WithClient hands out only the client.
OVCCL_ErrorCode ClientCallsImpl::DestroyClient(OVCCL_ClientHandle handle) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_DestroyClient", "handle:%s", HandleText(handle).c_str());
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() != kInitialized) {
    Debug("OVCCL library not initialized");
    return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  }
  auto found = library_.Clients().find(handle);
  if (found == library_.Clients().end()) {
    Debug("Handle: %s not found in set", std::to_string(handle).c_str());
    return scope.ReturnResult(OVCCL_ERROR_INVALID_HANDLE);
  }
  // Runs under the library lock, so no call that goes through WithClient can be using this client
  // at the same time.
  library_.EraseClient(found);
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

OVCCL_ErrorCode ClientCallsImpl::StartRtpAudioCommunication(OVCCL_ClientHandle handle, const OVCCL_RtpConfig* config) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_StartRtpAudioCommunication", "handle:%s", HandleText(handle).c_str());
  return WithClient(scope, handle, true, "Handle: %s not found in set", [&](ConfClientInterface& client) {
    // Both the configuration and its internal part may be null; the client creation pointer is
    // then passed as null. The settings are built from the configuration pointer as given.
    const OVCCL_RtpInternalConfig* internal = config != nullptr ? config->internal_config : nullptr;
    ProtocolSettings settings = ProtocolSettings::FromRtpConfig(config);
    return client.StartRtpAudioCommunication(settings, nullptr, internal != nullptr ? internal->client_creation : nullptr);
  });
}

OVCCL_ErrorCode ClientCallsImpl::StopRtpAudioCommunication(OVCCL_ClientHandle handle) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_StopRtpAudioCommunication", "handle:%s", HandleText(handle).c_str());
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [](ConfClientInterface& client) { return client.StopRtpAudioCommunication(); });
}

OVCCL_ErrorCode ClientCallsImpl::HandleRtpAudio(OVCCL_ClientHandle handle, const void* packet, int32_t size) {
  // The packet calls and the two queries for statistics and talking levels use QuietApiCallLog,
  // which is given just the call name and no argument text.
  QuietApiCallLog scope(library_.ApiLogger(), "OVCCL_HandleRtpAudio");
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.HandleRtpAudio(packet, size); });
}

OVCCL_ErrorCode ClientCallsImpl::GetNegotiatedProtocol(OVCCL_ClientHandle handle, int32_t* protocol) {
  // The API log shows this call as OVCCL_GetClientProtocol, not under the method's name; search
  // for that when tracing it.
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetClientProtocol", "handle:%s, protocol:%s",
                   HandleText(handle).c_str(), PointerText(protocol).c_str());
  if (protocol == nullptr) {
    Debug("protocol is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.GetNegotiatedProtocol(protocol); });
}

OVCCL_ErrorCode ClientCallsImpl::GetClientStats(OVCCL_ClientHandle handle, OVCCL_ClientStats* stats) {
  QuietApiCallLog scope(library_.ApiLogger(), "OVCCL_GetClientStats");
  // Has to come before the lookup, because the lambda dereferences the pointer to pass the
  // statistics by reference.
  if (stats == nullptr) {
    Debug("OVCCL_ClientStats struct is NULL");
    return OVCCL_ERROR_NULL_PARAMETER;
  }
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.GetClientStats(*stats); });
}

OVCCL_ErrorCode ClientCallsImpl::GetTalkingLevels(OVCCL_ClientHandle handle, OVCCL_TalkerLevel* talkers,
                                                  uint32_t* count) {
  QuietApiCallLog scope(library_.ApiLogger(), "OVCCL_GetTalkingLevels");
  // Both pointers go to the client as given, with no null test on this level, unlike the queries
  // that write their result here.
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.GetTalkingLevels(talkers, count); });
}

OVCCL_ErrorCode ClientCallsImpl::SetSystemInfoField(OVCCL_ClientHandle handle, const char* key, const char* value) {
  // The line is built before the null test, so StringText is needed to print a null key or value
  // as "(NULL)".
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetSystemInfoField", "handle:%s, key:%s value:%s",
                   HandleText(handle).c_str(), StringText(key).c_str(), StringText(value).c_str());
  if (key == nullptr || value == nullptr) {
    Debug("OVCCL_SetSystemInfoField(): null key or value");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.SetSystemInfoField(key, value); });
}

// The value is forwarded without a range test here; the client's result tells whether it was
// accepted. SetFecDelay works the same way.
OVCCL_ErrorCode ClientCallsImpl::SetFecBitrate(OVCCL_ClientHandle handle, int32_t bitrate) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetFecBitrate", "handle:%s, fec bitrate:%s",
                   HandleText(handle).c_str(), std::to_string(bitrate).c_str());
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.SetFecBitrate(bitrate); });
}

OVCCL_ErrorCode ClientCallsImpl::SetFecDelay(OVCCL_ClientHandle handle, int32_t delay) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetFecDelay", "handle:%s, fec delay:%s", HandleText(handle).c_str(),
                   std::to_string(delay).c_str());
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.SetFecDelay(delay); });
}

OVCCL_ErrorCode ClientCallsImpl::SetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t latency) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetDownlinkMinimumLatency", "handle: %s, latency: %d",
                   HandleText(handle).c_str(), latency);
  // Passes false for the state test, as does the matching getter. Before initialization, a handle
  // that is not in the map therefore gives the invalid-handle error instead of the not-initialized
  // one.
  return WithClient(scope, handle, false, "OVCCL_SetDownlinkMinimumLatency: Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.SetDownlinkMinimumLatency(latency); });
}

OVCCL_ErrorCode ClientCallsImpl::GetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t* latency) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetDownlinkMinimumLatency", "handle: %s, latency: %s",
                   HandleText(handle).c_str(), PointerText(latency).c_str());
  // The pointer is required, so a null one is refused before the lock is taken.
  if (latency == nullptr) {
    Debug("OVCCL_GetDownlinkMinimumLatency: the required latency pointer is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  return WithClient(scope, handle, false, "OVCCL_GetDownlinkMinimumLatency: Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.GetDownlinkMinimumLatency(latency); });
}

OVCCL_ErrorCode ClientCallsImpl::SetInputMute(OVCCL_ClientHandle handle, int32_t mute) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetInputMute", "handle:%s, mute:%s", HandleText(handle).c_str(),
                   std::to_string(mute).c_str());
  return WithClient(scope, handle, true, "Handle: %s not found in set", [&](ConfClientInterface& client) {
    // Any non-zero value mutes, so 2 acts like 1. The client answers with a bool, and false
    // becomes the internal error. SetOutputMute follows the same pattern with the client's output
    // call.
    return client.SetInputMute(mute != 0, kMuteByHost) ? OVCCL_ERROR_OK : OVCCL_ERROR_INTERNAL;
  });
}

OVCCL_ErrorCode ClientCallsImpl::SetOutputMute(OVCCL_ClientHandle handle, int32_t mute) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetOutputMute", "handle:%s, mute:%s", HandleText(handle).c_str(),
                   std::to_string(mute).c_str());
  return WithClient(scope, handle, true, "Handle: %s not found in set", [&](ConfClientInterface& client) {
    return client.SetOutputMute(mute != 0, kMuteByHost) ? OVCCL_ERROR_OK : OVCCL_ERROR_INTERNAL;
  });
}

OVCCL_ErrorCode ClientCallsImpl::GetInputMute(OVCCL_ClientHandle handle, int32_t* muted) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetInputMute", "handle: %s", HandleText(handle).c_str());
  // Refused here because the lambda writes through the pointer itself. On an error result the
  // caller's variable keeps its old value, since only a found client leads to the write.
  if (muted == nullptr) {
    Debug("muted is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  return WithClient(scope, handle, true, "Handle: %s not found in set", [&](ConfClientInterface& client) {
    *muted = client.GetInputMute() ? 1 : 0;
    return OVCCL_ERROR_OK;
  });
}

OVCCL_ErrorCode ClientCallsImpl::GetOutputMute(OVCCL_ClientHandle handle, int32_t* muted) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetOutputMute", "handle: %s", HandleText(handle).c_str());
  if (muted == nullptr) {
    Debug("muted is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  // Writes exactly 1 or 0, so callers may compare against either value.
  return WithClient(scope, handle, true, "Handle: %s not found in set", [&](ConfClientInterface& client) {
    *muted = client.GetOutputMute() ? 1 : 0;
    return OVCCL_ERROR_OK;
  });
}

OVCCL_ErrorCode ClientCallsImpl::SetOutputVolume(OVCCL_ClientHandle handle, float volume) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SetOutputVolume", "handle:%s, volume:%s", HandleText(handle).c_str(),
                   FloatText(volume).c_str());
  // The volume goes to the client as given, without clamping here; the client's result is
  // returned.
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.SetOutputVolume(volume); });
}

OVCCL_ErrorCode ClientCallsImpl::GetOutputVolume(OVCCL_ClientHandle handle, float* volume) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetOutputVolume", "handle: %s", HandleText(handle).c_str());
  // The client returns the volume by value and the lambda stores it, so a null pointer has to be
  // stopped before that.
  if (volume == nullptr) {
    Debug("volume is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  return WithClient(scope, handle, true, "Handle: %s not found in set", [&](ConfClientInterface& client) {
    *volume = client.GetOutputVolume();
    return OVCCL_ERROR_OK;
  });
}

OVCCL_ErrorCode ClientCallsImpl::UnitTest_SetFakeAudioConnection(int32_t on) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_UnitTest_SetFakeAudioConnection", "on:%s", std::to_string(on).c_str());
  // Concerns the whole library rather than one client, so it takes the lock and tests the state
  // itself, with no handle to look up.
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() != kInitialized) {
    Debug("OVCCL library not initialized");
    return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  }
  fakeAudioConnection_ = on != 0;
  // The warning is written each time the mode is requested, also when it is already on; switching
  // it off logs nothing. ResetState clears the flag too.
  if (on != 0) {
    library_.Logger().Log("OVCCLLB087", Filum::Util::WARNING, "Test mode enabled to fake connection to the audio server");
  }
  return scope.ReturnResult(OVCCL_ERROR_OK);
}

OVCCL_ErrorCode ClientCallsImpl::GetUMI(const char** umi) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetUMI");
  // Keeps exceptions from crossing the exported call: anything thrown while the identifier is made
  // or logged becomes the internal error. The call takes no library lock and does not test the
  // state, so it also works before initialization.
  try {
    // Fetched before the null test, so if this throws, the result is the internal error even for a
    // null umi.
    const char* identifier = MachineIdentifier();
    if (umi == nullptr) return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
    *umi = identifier;
    // The caller's pointer is already set at this point. It is the pointer MachineIdentifier
    // returned, not a copy, so the caller must not free it.
    library_.LibraryLogger().Log("SPL45", Filum::Util::INFO, "Universal machine identifier requested %s",
                                 OVCL::EventRecord::addField("UMI", identifier).c_str());
    return scope.ReturnResult(OVCCL_ERROR_OK);
  } catch (...) {
    return scope.ReturnResult(OVCCL_ERROR_INTERNAL);
  }
}

// ---- The library's own SIP mode

OVCCL_ErrorCode ClientCallsImpl::JoinConference(OVCCL_ClientHandle handle, const void* conferenceConfig) {
  // The configuration is an untyped pointer that is passed along without being read here; only its
  // address reaches the API log.
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_JoinConference", "handle:%s, conference_config:%s",
                   HandleText(handle).c_str(), PointerText(conferenceConfig).c_str());
  if (conferenceConfig == nullptr) {
    Debug("conference_config is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  return WithClient(scope, handle, true, "Handle: %s not found in set", [&](ConfClientInterface& client) {
    ConfClientState state;
    // A client in a failed state has to leave its old conference before it can be asked to join
    // another, so the status is read first.
    client.GetStatus(state);
    if (state.IsFailed()) {
      library_.Logger().Log("OVCCLLB093", Filum::Util::INFO,
                            "Conference in failed state, leaving conference before new join request");
      // A failed leave is logged and does not stop the join; the caller then sees the result of
      // the tunnel setup or of the join itself.
      const int32_t r = client.LeaveConference();
      if (r != 0) {
        library_.Logger().Log("OVCCLLB094", Filum::Util::WARNING, "Internal error. Unable to leave conference. Error: %d:%s",
                              r, ErrorText(r));
      }
    }
    // The tunnel is set up before the client joins. Results 0 and 1 both let the join go on, in
    // line with InitializeTunnel, which treats 1 as success; any other code is returned and the
    // client is not asked to join.
    const int32_t tunnel = tunnels_.SetUpTunnel(conferenceConfig);
    if (tunnel != 0 && tunnel != 1) return tunnel;
    return client.JoinConference(conferenceConfig);
  });
}

OVCCL_ErrorCode ClientCallsImpl::LeaveConference(OVCCL_ClientHandle handle) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_LeaveConference", "handle:%s", HandleText(handle).c_str());
  return WithClient(scope, handle, true, "Handle: %s not found in set", [&](ConfClientInterface& client) {
    // Logged before the client acts, so the log shows that the host asked for the leave even when
    // leaving fails. JoinConference calls the client directly, so its own leave does not write
    // this entry.
    library_.LibraryLogger().Log("SPL18", Filum::Util::INFO, "User-initiated leave conference.");
    Debug("Leaving the conference");
    return client.LeaveConference();
  });
}

OVCCL_ErrorCode ClientCallsImpl::AddSipCustomHeader(OVCCL_ClientHandle handle, const char* key, const char* value) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_AddSipCustomHeader", "handle:%s, key:%s, value:%s",
                   HandleText(handle).c_str(), StringText(key).c_str(), StringText(value).c_str());
  // Both parts are needed; an empty text is not refused here and goes on to the client.
  if (key == nullptr || value == nullptr) {
    Debug("OVCCL_AddSipCustomHeader(): null key or value");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.AddSipCustomHeader(key, value); });
}

// Takes no key: the client is asked to clear without naming a particular header.
OVCCL_ErrorCode ClientCallsImpl::ClearSipCustomHeader(OVCCL_ClientHandle handle) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_ClearSipCustomHeader", "handle:%s", HandleText(handle).c_str());
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [](ConfClientInterface& client) { return client.ClearSipCustomHeader(); });
}

namespace {
// Letters, digits, '-', '.', '/', '_'; at most one slash, neither first nor last.
bool ValidContentType(const char* text) {
  const size_t n = std::strlen(text);
  // An empty text must return here, because the last test reads text[n - 1].
  if (n == 0) return false;
  int slashes = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    // Plain ASCII ranges instead of isalnum, so the result does not depend on the locale. Spaces
    // and semicolons fail, which rules out parameters: "text/plain" passes, "text/plain;
    // charset=utf-8" does not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return false;
    if (c == '/') ++slashes;
  }
  // A slash is optional: "text" passes, while "/plain", "text/" and "a/b/c" are refused.
  return slashes <= 1 && text[0] != '/' && text[n - 1] != '/';
}

// Accepts digits, '#', '*' and the capital letters A to D: "12#A" passes and "12a" fails. An empty
// text passes too, so the caller has to test for it separately.
bool ValidDtmf(const char* codes) {
  for (const char* c = codes; *c != '\0'; ++c) {
    const bool ok = (*c >= '0' && *c <= '9') || *c == '#' || *c == '*' || (*c >= 'A' && *c <= 'D');
    if (!ok) return false;
  }
  return true;
}
}  // namespace

OVCCL_ErrorCode ClientCallsImpl::SendSipInfoRequest(OVCCL_ClientHandle handle, void** messageHandle,
                                                    const char** contentType, const char* body) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SendSipInfoRequest", "handle: %s", HandleText(handle).c_str());
  // The argument tests run without the lock and before the state test, so a bad argument is
  // reported first whatever state the library is in.
  if (messageHandle == nullptr) {
    Debug("OVCCL_SendSIpInfoRequest: message_handle is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  // A null content-type argument is refused like a null text behind it.
  if (contentType == nullptr || *contentType == nullptr) {
    Debug("OVCCL_SendSIpInfoRequest: content_type is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  if (body == nullptr) {
    Debug("OVCCL_SendSIpInfoRequest: message_body is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  // The helper calls strlen, so it may run only after both null tests on the content type.
  if (!ValidContentType(*contentType)) {
    Debug("OVCCL_SendSIpInfoRequest: content_type is invalid");
    return scope.ReturnResult(OVCCL_ERROR_INVALID_PARAMETER);
  }
  // Repeats the steps of WithClient by hand, which lets the not-initialized line carry the call's
  // name as well.
  ScopedLock hold(library_.LibraryLock());
  if (library_.State() != kInitialized) {
    Debug("OVCCL_SendSIpInfoRequest: OVCCL library not initialized");
    return scope.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  }
  auto found = library_.Clients().find(handle);
  if (found == library_.Clients().end()) {
    Debug("OVCCL_SendSIpInfoRequest: Handle: %s not found in set", std::to_string(handle).c_str());
    return scope.ReturnResult(OVCCL_ERROR_INVALID_HANDLE);
  }
  // Logged only after the arguments, state and handle have passed, so an entry here means the
  // request was handed to the client.
  library_.LibraryLogger().Log("SPL46", Filum::Util::INFO, "Send SIP info request with %s and %s",
                               OVCL::EventRecord::addField("ContentType", *contentType).c_str(),
                               OVCL::EventRecord::addField("MessageBody", body).c_str());
  // The content type goes on as the caller's double pointer, not as the text behind it.
  return scope.ReturnResult(found->second->SendSipInfoMessage(messageHandle, contentType, body));
}

OVCCL_ErrorCode ClientCallsImpl::SendOutOfBandDtmf(OVCCL_ClientHandle handle, const char* codes, uint32_t duration) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_SendOutOfBandDtmf", "handle: %s", HandleText(handle).c_str());
  if (codes == nullptr) {
    Debug("OVCCL_SendOutOfBandDtmf: codes is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  // ValidDtmf accepts an empty text, so this case is caught here and gets a debug line of its own.
  if (codes[0] == '\0') {
    Debug("OVCCL_SendOutOfBandDtmf: codes is empty");
    return scope.ReturnResult(OVCCL_ERROR_INVALID_PARAMETER);
  }
  if (!ValidDtmf(codes)) {
    Debug("OVCCL_SendOutOfBandDtmf: invalid DTMF codes");
    return scope.ReturnResult(OVCCL_ERROR_INVALID_PARAMETER);
  }
  return WithClient(scope, handle, true, "OVCCL_SendOutOfBandDtmf: Handle: %s not found in set",
                    [&](ConfClientInterface& client) {
                      // A duration of 0 selects the default: 0 becomes 200, while 50 stays 50. The
                      // log entry and the client both get the resulting value, so the log shows
                      // what was really requested.
                      const uint32_t ms = duration == 0 ? 200 : duration;
                      library_.LibraryLogger().Log("SPL47", Filum::Util::INFO, "Send out of band DTMF with %s and %s",
                                                   OVCL::EventRecord::addField("Codes", codes).c_str(),
                                                   OVCL::EventRecord::addField("Duration", std::to_string(ms)).c_str());
                      return client.SendOutOfBandDtmf(codes, ms);
                    });
}

OVCCL_ErrorCode ClientCallsImpl::GetConferenceUri(OVCCL_ClientHandle handle, char* buffer, uint32_t size) {
  ApiCallLog scope(library_.ApiLogger(), "OVCCL_GetConferenceUri", "handle:%s", HandleText(handle).c_str());
  // A buffer of size 0 is treated like a null buffer and gives the same null-parameter error, so
  // the client is called only with room for at least one character.
  if (buffer == nullptr || size == 0) {
    Debug("conference_uri is NULL");
    return scope.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  return WithClient(scope, handle, true, "Handle: %s not found in set",
                    [&](ConfClientInterface& client) { return client.GetConferenceUri(buffer, size); });
}

// ---- What the clients ask of the library

Filum::Util::Lockable& ClientCallsImpl::LibraryLock() { return *library_.LibraryLock(); }
// The timers belong to the library; clients get a plain pointer and must not delete it.
Filum::Util::TimerDriver* ClientCallsImpl::LibraryTimerDriver() { return &library_.Timers(); }
Filum::Util::LogRouter* ClientCallsImpl::LibraryLogRouter() { return library_.Router(); }
OVCL::GlobalLog* ClientCallsImpl::LibraryGlobalLog() { return &library_.GlobalLogRef(); }
int32_t ClientCallsImpl::LogLevelMask() { return library_.LevelMask(); }

// Adds the client's address, so that the library can tell which client a line came from. The texts
// are passed on as pointers, not copied here.
void ClientCallsImpl::OnClientLog(RtpClient& client, int32_t level, int64_t seconds, uint32_t microseconds,
                                  const char* source, const char* messageId, const char* text) {
  library_.OnClientLog(&client, level, seconds, microseconds, source, messageId, text);
}

// Passes both the new and the old state, so the library can see the change without keeping the
// previous state itself.
void ClientCallsImpl::OnClientStatusChanged(RtpClient& client, const ConfClientState& newStatus,
                                            const ConfClientState& oldStatus) {
  library_.OnConferenceStatusChanged(&client, newStatus, oldStatus);
}

// The client arrives as void*, so it must have been converted from an RtpClient pointer; a pointer
// to another base of the same object could give a wrong address after this cast. The numbers are
// cast to the exported enumerations without a range test.
void ClientCallsImpl::OnAlarmStatusChanged(void* client, uint32_t type, uint32_t severity) {
  library_.OnAlarmStatusChanged(static_cast<RtpClient*>(client), static_cast<OVCCL_AlarmType>(type),
                                static_cast<OVCCL_AlarmSeverity>(severity));
}

// The same rule for the void* holds here. The text handed on points into id and is good only while
// that string lives unchanged, so a receiver that needs it later must copy it.
void ClientCallsImpl::OnClientIdChanged(void* client, const std::string& id) {
  library_.OnClientIDChanged(static_cast<RtpClient*>(client), id.c_str());
}

}  // namespace OVConferenceClient
