/*
 * Runs an RTP session whose packets the host carries. A start builds the configuration, creates
 * the engine client and then starts the state machine; a stop takes the engine client away first
 * and then tells the state. Outgoing packets come from the engine through OnTransport to the
 * host's binder, incoming ones go from HandleRtpAudio into the engine, and those it does not
 * handle come back through OnServerPacket to the current state. The atomic engineClient_ marks
 * whether a session exists, and engine and timer threads poll the library lock instead of blocking
 * on it.
 */
#include "voice/api/client/RtpClient.h"

#include <sched.h>

#include <cstring>
#include <vector>

#include "voice/client/Client.h"
#include "voice/client/OVCL.h"
#include "voice/protocol/Packet.h"

namespace OVConferenceClient {

namespace {

using Filum::Util::DEBUG;
using Filum::Util::DEBUG2;
using Filum::Util::INFO;
using Filum::Util::NOTICE;
using Filum::Util::WARNING;

// Layout of one entry in the host's array: the name at byte 0, the level at byte 260, and the next
// entry 264 bytes on. Bytes 256 to 259 are not written.
constexpr size_t kTalkerEntrySize = 264;
constexpr size_t kTalkerNameSize = 256;
constexpr size_t kTalkerLevelOffset = 260;

// FEC delay and bit rate of a protocol's FEC mode: 1 disables it, 2 is the low rate.
int32_t FecDelayOf(uint32_t mode) { return mode == 1 ? 0 : 2; }
// Any mode other than 1 and 2 gets the high rate, so mode 0 or 3 means delay 2 and 16000.
int32_t FecBitRateOf(uint32_t mode) {
  if (mode == 1) return 0;
  return mode == 2 ? 8000 : 16000;
}

}  // namespace

// The logger receives this while the client is still being built; its callback OnLoggerRecord
// reads library_, which is already set by then. No state is entered here: Initialize does that
// through Reset().
RtpClient::RtpClient(RtpAudioCallbackBinder binder, int32_t id, RtpClientLibrary& library)
    : library_(library),
      lock_(library.LibraryLock()),
      logger_(std::make_unique<DefaultClientLogger>(library.LibraryLogRouter(), id, library.LibraryGlobalLog(),
                                                    library.ClientLogTargets(), &RtpClient::OnLoggerRecord, this,
                                                    library.LogLevelMask())),
      log_(logger_->GetFrontend()),
      id_(id),
      cache_(log_, logger_->GetEventFrontend(), library.Engine(), {this, library.LibraryClientListener()},
             {this, library.LibraryClientListener()}),
      audio_(std::make_unique<DefaultAudioManager>()),
      binder_(binder) {}

// The state is left in the body, while the log, the cache and the logger its context points to
// still exist. The engine client is not stopped here, so Shutdown or a stop has to come first.
RtpClient::~RtpClient() {
  internalAudioSettings_.reset();
  creationRecord_.reset();
  audio_.reset();
  ResetToUnknown();
}

int32_t RtpClient::Initialize(int32_t logLevel) {
  Reset();
  logger_->SetLogLevel(logLevel);
  return 0;
}

int32_t RtpClient::Shutdown() {
  // The result is ignored, because 1 merely says that no session was running.
  StopRtpAudioCommunication();
  ResetToUnknown();
  return 0;
}

// ---- Start and stop

int32_t RtpClient::StartRtpAudioCommunication(const ProtocolSettings& settings, const void* internalAudioSettings,
                                              const void* creationRecord) {
  // A second start during a session changes nothing and returns 1.
  if (engineClient_.load() != nullptr) return 1;
  if (internalAudioSettings != nullptr) {
    auto* p = static_cast<const uint8_t*>(internalAudioSettings);
    // The caller must supply at least 216 bytes. They are copied because CreateConnectedState
    // reads them later, possibly many times, after this call has returned.
    internalAudioSettings_.emplace(p, p + 216);
  } else {
    internalAudioSettings_.reset();
  }
  if (creationRecord != nullptr) {
    auto* p = static_cast<const uint8_t*>(creationRecord);
    // Likewise 24 bytes, which CreateAndStartEngineClient copies into the probing settings.
    creationRecord_.emplace(p, p + 24);
  } else {
    creationRecord_.reset();
  }

  OVCL_ClientConfig config;
  std::memset(&config, 0, sizeof(config));
  config.protocol = 0;
  config.callback = &RtpClient::OnTransport;
  config.unhandled_packet_callback = &RtpClient::OnServerPacket;
  // The static callbacks get the client back from this pointer, so the client must outlive the
  // engine client.
  config.context = this;
  config.logging.level = static_cast<uint32_t>(logger_->GetLogLevel());
  config.logging.callback = &RtpClient::OnInnerLog;
  config.logging.context = this;
  config.client_id = static_cast<uint64_t>(-1);
  config.codec = kCodec;
  config.rtp_payload_type = static_cast<int8_t>(settings.rtp_payload_type());
  config.dtmf_payload_type = static_cast<int8_t>(settings.dtmf_payload_type());
  config.fec_delay = FecDelayOf(settings.fec_mode());
  config.fec_bitrate = FecBitRateOf(settings.fec_mode());

  // The new manager takes over the mute reasons and volume set before the session, so that the
  // engine client starts with them. It replaces audio_ only after the start has succeeded.
  auto manager = std::make_unique<NotifyingAudioManager>(audio_->InputReasons(), audio_->OutputReasons(),
                                                         audio_->GetOutputVolume());
  config.output_gain = manager->GetOutputVolume();
  config.output_mute = manager->GetOutputMute() ? 1 : 0;
  config.input_mute = manager->GetInputMute() ? 1 : 0;
  config.enabled_srtp = settings.enable_srtp() ? 1 : 0;
  lastConfiguration_ = config;

  if (CreateAndStartEngineClient(config) != 0) return 34;

  manager->SetEngineClient(engineClient_.load());
  audio_ = std::move(manager);

  collectors_.received.Reset();
  collectors_.sent.Reset();
  settings_ = settings;
  // The cache gets the values the engine client was configured with: mode 2, for example, is
  // recorded as delay 2 and 8000.
  cache_.SetFecDetails(FecDelayOf(settings.fec_mode()), FecBitRateOf(settings.fec_mode()));
  // A latency chosen before the session was only range-checked and stored; now there is an engine
  // client to apply it to. The initial -1 skips this.
  if (downlinkMinimumLatency_ >= 0) SetDownlinkMinimumLatency(downlinkMinimumLatency_);
  log_->Log("RTPCL630", INFO, "Starting RTP communication using payload %u",
            static_cast<unsigned>(static_cast<int32_t>(static_cast<int8_t>(settings.rtp_payload_type()))));
  // Comes last because the states created from here on read settings_, the cache and the engine
  // handle set above.
  return Current().Start();
}

// Returns 33 when no client could be created, otherwise the engine's code; the caller reports any
// nonzero value as 34.
int32_t RtpClient::CreateAndStartEngineClient(const OVCL_ClientConfig& config) {
  OVCL_Handle handle;
  if (internalAudioSettings_ || creationRecord_) {
    OVCL::ProbingSettings probing;
    if (creationRecord_) std::memcpy(probing.values, creationRecord_->data(), sizeof(probing.values));
    // Internal settings alone also lead here, then with a null probing argument.
    handle = OVCL_CreateClientInternal(creationRecord_ ? &probing : nullptr, nullptr);
  } else {
    handle = OVCL_CreateClient();
  }
  if (handle == nullptr) return 33;
  // Stored before the client starts, because DecodeServerPacket takes a null handle as the sign of
  // a stop and would drop early packets, and SendPacket needs the handle too.
  engineClient_.store(handle);
  int32_t r = OVCL_Configure(handle, &config);
  if (r != 0) return r;
  return OVCL_StartClient(handle);
}

int32_t RtpClient::StopRtpAudioCommunication() {
  // The exchange hands the handle to one caller only, so two overlapping stops cannot both destroy
  // it; the other gets 1.
  OVCL_Handle handle = engineClient_.exchange(nullptr);
  if (handle == nullptr) return 1;
  StopAndDestroyEngineClient(handle);
  // The session's manager was tied to the handle just destroyed. The plain one keeps reasons and
  // volume, so a mute set during the session still holds at the next start.
  audio_ = std::make_unique<DefaultAudioManager>(audio_->InputReasons(), audio_->OutputReasons(),
                                                 audio_->GetOutputVolume());
  log_->Log("RTPCL650", INFO, "Stopping RTP communication");
  return Current().Stop();
}

void RtpClient::StopAndDestroyEngineClient(OVCL_Handle handle) {
  OVCL_StopClient(handle);
  OVCL_DestroyClient(handle);
}

// ---- Packets

int32_t RtpClient::HandleRtpAudio(const void* data, int32_t size) {
  if (data == nullptr) return 5;
  // A negative size would be taken as a huge count by the hand-in's copy.
  if (size <= 0) return 6;
  log_->Log("", DEBUG2, "RX RTP packet (size: %zu)", static_cast<size_t>(size));
  // Counted before the session check, so packets refused with 18 are included until the next start
  // resets the counters.
  collectors_.received.Count(static_cast<uint64_t>(size));
  OVCL_Handle handle = engineClient_.load();
  if (handle == nullptr) return 18;
  // Engine code 15 gives the host the same 18 as a missing session; every other failure becomes
  // 34.
  switch (OVCL_ReceiveCapsule(handle, data, size)) {
    case 0: return 0;
    case 15: return 18;
    default: return 34;
  }
}

bool RtpClient::SendRtp(const void* data, uint32_t size) {
  log_->Log("", DEBUG2, "TX RTP packet (size: %zu)", static_cast<size_t>(size));
  collectors_.sent.Count(size);
  // The binder's outcome is not examined, so true means handed over, not delivered.
  binder_(id_, data, size);
  return true;
}

void RtpClient::OnTransport(const void* data, uint32_t size, void* context) {
  auto* self = static_cast<RtpClient*>(context);
  // The binder is given a copy, not the engine's own buffer.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  self->SendBytes(copy.data(), copy.size());
}

void RtpClient::OnServerPacket(const void* data, uint32_t size, void* context) {
  auto* self = static_cast<RtpClient*>(context);
  self->DecodeServerPacket(std::string(static_cast<const char*>(data), size));
}

bool RtpClient::DecodeServerPacket(const std::string& bytes) {
  // The task thread must not block on the library lock: a stop holds it while it waits for
  // the engine client, so give up as soon as the engine client is gone.
  while (!lock_.TryLock()) {
    if (engineClient_.load() == nullptr) return false;
    sched_yield();
  }
  // Delivered under the library lock, so that the current state is not replaced by another holder
  // of the lock while it handles the message.
  const bool handled = RtpClientState::DeliverServerMessage(Current(), bytes, log_);
  lock_.Unlock();
  return handled;
}

// Encoding errors are logged and turned into false, so no exception reaches the calling state.
// True means the engine accepted the bytes.
bool RtpClient::SendPacket(Packet::Packet& packet) {
  RtpClientState::TracePacket(log_, "TX", packet);
  const Packet::Bytes* encoded = nullptr;
  try {
    encoded = &packet.Encode();
  } catch (const Packet::Exception& e) {
    log_->Log("RTPCL46", WARNING, "Exception (%s: %s) while encoding RTP packet (%s)", e.Message().c_str(),
              e.Detail().c_str(), packet.GetName());
    return false;
  } catch (...) {
    log_->Log("RTPCL50", WARNING, "Unknown exception while encoding RTP packet (%s)", packet.GetName());
    return false;
  }
  return OVCL_SendPackets(engineClient_.load(), encoded->data(), static_cast<int32_t>(encoded->size())) == 0;
}

// ---- Queries

int32_t RtpClient::GetClientStats(OVCCL_ClientStats& stats) {
  // The outcome is ignored: if the state cannot update, the host still gets what the cache holds.
  RefreshStatistics();
  return cache_.GetClientStats(stats) ? 0 : 34;
}

int32_t RtpClient::GetNegotiatedProtocol(int32_t* protocol) {
  if (protocol == nullptr) return 5;
  return Current().GetProtocol(*protocol);
}

// Brings the cache up to date in order: mute state, packet counts and codec first, then whatever
// the current state adds. The collectors must take their snapshots before the cache reads them.
bool RtpClient::RefreshStatistics() {
  cache_.SetMuteState(*this);
  collectors_.received.Snapshot();
  collectors_.sent.Snapshot();
  cache_.CollectPacketCounts(collectors_.received, collectors_.sent);
  cache_.SetCodecId(kCodec);
  return Current().UpdateStatistics(cache_);
}

// On entry count is the capacity of entries, on return the number filled in.
int32_t RtpClient::GetTalkingLevels(OVCCL_TalkerLevel* entries, uint32_t* count) {
  if (entries == nullptr || count == nullptr) return 5;
  OVCL_Handle handle = engineClient_.load();
  if (handle == nullptr) {
    *count = 0;
    return 0;
  }
  std::vector<OVCL_Talker> talkers(*count);
  switch (OVCL_GetTalkers(handle, talkers.data(), count)) {
    case 0: break;
    case 15: return 5;
    case 16: return 23;
    default: return 34;
  }
  auto* out = reinterpret_cast<uint8_t*>(entries);
  for (uint32_t i = 0; i < *count; ++i) {
    uint8_t* entry = out + i * kTalkerEntrySize;
    // A shorter name gets a terminator, but one that fills all 256 bytes is copied without one.
    // For the second talker, "Ann" goes to bytes 264 to 266, the terminator to 267 and the level
    // to 524.
    const size_t length = strnlen(talkers[i].name, kTalkerNameSize);
    std::memcpy(entry, talkers[i].name, length);
    if (length < kTalkerNameSize) entry[length] = 0;
    const int32_t level = static_cast<int32_t>(talkers[i].level);
    std::memcpy(entry + kTalkerLevelOffset, &level, sizeof(level));
  }
  return 0;
}

int32_t RtpClient::SetDownlinkMinimumLatency(int32_t value) {
  if (value < 0) return 6;
  // With a session the engine judges the value, and its code 14 means out of range. Without one
  // the range is checked here, so the host gets 6 in both cases. A refused value is never stored.
  if (OVCL_Handle handle = engineClient_.load()) {
    switch (OVCL_SetDownlinkMinimumLatency(handle, value)) {
      case 0: break;
      case 14: return 6;
      default: return 34;
    }
  } else {
    int32_t minimum = 0, maximum = 0;
    if (OVCL_GetDownlinkMinimumLatencyRange(&minimum, &maximum, nullptr) != 0) return 34;
    if (value < minimum || value > maximum) return 6;
  }
  downlinkMinimumLatency_ = value;
  return 0;
}

int32_t RtpClient::GetDownlinkMinimumLatency(int32_t* value) {
  if (value == nullptr) return 5;
  if (downlinkMinimumLatency_ > 0) {
    *value = downlinkMinimumLatency_;
    return 0;
  }
  // Preset to -1 so that a call that succeeds without setting a default is still reported as 34.
  int32_t def = -1;
  if (OVCL_GetDownlinkMinimumLatencyRange(nullptr, nullptr, &def) != 0 || def < 0) return 34;
  *value = def;
  return 0;
}

std::ostream& RtpClient::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  out << prefix << "audio_manager: \n";
  audio_->Dump(out, prefix + indent, indent);
  out << prefix << "id: " << id_ << "\n";
  out << prefix << "state: ";
  Print(out, GetStatus()) << "\n";
  Current().Dump(out, prefix + indent, indent);
  return out;
}

// ---- Audio manager facet

bool RtpClient::GetInputMute() {
  // A mute set through this client wins; otherwise the microphone's hardware mute is asked for.
  // Without a session, or if that query fails, the input counts as not muted.
  if (audio_->GetInputMute()) return true;
  bool hardware = false;
  if (OVCL_Handle handle = engineClient_.load(); handle != nullptr && OVCL_GetMuteMicHardware(handle, &hardware) == 0)
    return hardware;
  return false;
}

bool RtpClient::SetInputMute(bool mute, uint32_t reasons) {
  const bool done = audio_->SetInputMute(mute, reasons);
  // The probing case depends on the input mute, so it is worked out again after each successful
  // change.
  if (done) UpdateNetworkProbingForStatus(GetStatus());
  return done;
}

// ---- Machine facet

RtpClientState::StateContext RtpClient::StateContextFor() {
  // The handle is read when a state is created, so a state made before a start carries null;
  // states needing the engine must be created after engineClient_ is set.
  return {log_, logger_->GetEventFrontend(), this, engineClient_.load(), &cache_};
}

RtpClientState::State* RtpClient::CreatePendingState() { return new RtpClientState::Pending(StateContextFor()); }

RtpClientState::State* RtpClient::CreateConnectingAudioState() {
  return new RtpClientState::ConnectingAudio(StateContextFor(), kConnectTimeoutUs);
}

RtpClientState::State* RtpClient::CreateReconnectingAudioState() {
  // The same state class as for a first connection, but with 30 seconds instead of 15 to succeed.
  return new RtpClientState::ConnectingAudio(StateContextFor(), kReconnectTimeoutUs);
}

RtpClientState::State* RtpClient::CreateConnectedState() {
  // Points into the client's own copy, which stays until the next start or the destructor replaces
  // or drops it.
  const auto* configuration =
      internalAudioSettings_ ? reinterpret_cast<const QualityConfiguration*>(internalAudioSettings_->data()) : nullptr;
  return new RtpClientState::Connected(StateContextFor(), settings_.degraded_downlink_mute(),
                                       settings_.degraded_uplink_mute(), configuration);
}

RtpClientState::State* RtpClient::CreateFailedState(int32_t error) {
  return new RtpClientState::Failed(StateContextFor(), error);
}

// The cache has the new status before the library hears of it, so statistics read in response
// already match.
void RtpClient::OnStateChanged(ConfClientState newStatus, ConfClientState oldStatus) {
  UpdateNetworkProbingForStatus(newStatus);
  cache_.SetStatus(newStatus.ToStatus());
  library_.OnClientStatusChanged(*this, newStatus, oldStatus);
}

void RtpClient::UpdateNetworkProbingForStatus(const ConfClientState& status) {
  int32_t probingCase = 0;
  if (status == ConfClientState::DegradedUplink() || status == ConfClientState::DegradedNetwork()) {
    probingCase = 4;
  } else if (status == ConfClientState::Connected()) {
    // Looks at the mute held by audio_, not at the hardware mute that GetInputMute() adds. A
    // connected client is case 1 when muted and 0 when not; statuses not named here are also case
    // 0.
    probingCase = audio_->GetInputMute() ? 1 : 0;
  }
  log_->Log("", DEBUG2, "Update network probing parameters, case = %i", probingCase);
  Current().UpdateNetworkProbing(probingCase);
}

void RtpClient::DeliverTick(RtpClientState::State* token, bool timeout) {
  // Never wait for the lock: a transition under the lock may be destroying this very timer.
  while (!lock_.TryLock()) {
    if (!IsCurrent(token)) return;
    sched_yield();
  }
  // The state may have changed between the tick and getting the lock, so the token is checked
  // again; a tick from a replaced state is dropped.
  if (IsCurrent(token)) {
    if (timeout) {
      Current().OnTimeout();
    } else {
      Current().OnTick();
    }
  }
  lock_.Unlock();
}

// ---- Logging

void RtpClient::OnInnerLog(void* context, int32_t level, const char* messageId, const char* text) {
  auto* self = static_cast<RtpClient*>(context);
  // The text is passed as an argument, not as the format, so percent signs in it are printed as
  // they are.
  self->log_->Log(messageId != nullptr ? messageId : "", level, "%s", text != nullptr ? text : "");
}

void RtpClient::OnLoggerRecord(int32_t level, int64_t seconds, uint32_t microseconds, const char* source,
                               const char* messageId, const char* text, void* context) {
  auto* self = static_cast<RtpClient*>(context);
  self->library_.OnClientLog(*self, level, seconds, microseconds, source, messageId, text);
}

}  // namespace OVConferenceClient
