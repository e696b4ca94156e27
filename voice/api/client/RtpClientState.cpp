/*
 * Moves an RTP client between its states by swapping objects inside Machine, which owns the
 * current one. A state answers a call through the engine or asks the machine for a transition;
 * that builds the next state with an owner hook, installs it and destroys the state that asked, so
 * such a method must not touch its members afterwards. Ticks go from TickTimer through
 * DeliverTick, tagged with the state that armed them, and drive connecting, reconnecting and the
 * time-out. Each state copies the StateContext, whose pointers lead to the same log, cache and
 * engine client.
 */
#include "voice/api/client/RtpClientState.h"

#include <cstring>

#include "voice/api/CustomClientLogging.h"
#include "voice/api/DeviceDetails.h"
#include "voice/api/client/OvclEngineAccess.h"
#include "voice/client/OVCL.h"

namespace OVConferenceClient::RtpClientState {
namespace {

using Filum::Util::LogFrontend;

constexpr int64_t kTickPeriodUs = 100000;

}  // namespace

void TracePacket(LogFrontend* log, const char* direction, Packet::Packet& packet) {
  if (log == nullptr) return;
  const int32_t mask = log->GetLevelMask();
  if (mask & Filum::Util::DEBUG2) {
    log->Log("", Filum::Util::DEBUG2, "%s internal packet: %s", direction, packet.Print().c_str());
  } else if (mask & Filum::Util::DEBUG1) {
    log->Log("", Filum::Util::DEBUG1, "%s internal packet: %s", direction, packet.Describe().c_str());
  }
}

// ---- State: what a state does unless it says otherwise.

std::ostream& State::Dump(std::ostream& out, const std::string&, const std::string&) { return out; }

int32_t State::GetProtocol(int32_t& protocol) {
  protocol = 0;
  return 0;
}

// Asks for audio levels without a client handle and overwrites output_level with -100 whatever was
// measured. When GetStats fails, the cache is left untouched.
bool State::UpdateStatistics(ClientStatisticsCache& cache) {
  OVCL_AudioStats levels{};
  if (OvclEngineAccess::Instance().GetStats(&levels) != 0) return false;
  levels.output_level = -100.0f;
  return cache.ApplyAudioLevels(levels);
}

bool State::OnMessage(uint8_t, const std::string&) { return false; }
// 34 is the answer for an operation the state does not take; Connected returns the same code for
// engine errors it has no case for.
int32_t State::SetFecDelay(int32_t) { return 34; }
int32_t State::SetFecBitrate(int32_t) { return 34; }
int32_t State::UpdateNetworkProbing(int32_t) { return 34; }
int32_t State::Start() { return 34; }
int32_t State::Stop() { return 34; }
int32_t State::SendDtmf(const char*, int32_t) { return 18; }

// ---- Pending

Pending::Pending(const StateContext& context) : context_(context) {
  context_.log->Log("RTPCLPE17", Filum::Util::DEBUG, "Created RtpClientState::Pending");
}
Pending::~Pending() { context_.log->Log("RTPCLPE22", Filum::Util::DEBUG, "Destroyed RtpClientState::Pending"); }

int32_t Pending::Start() {
  context_.machine->OnConnect();
  return 0;
}

// ---- TickTimer

TickTimer::TickTimer(Machine& machine, State* token, uint32_t maxFires)
    : machine_(machine), token_(token), maxFires_(maxFires) {
  timer_ = std::make_unique<Filum::Util::TimerBase>(machine.GetTimerDriver(), [this] { OnFire(); }, 0,
                                                    kTickPeriodUs, maxFires, true);
}

TickTimer::~TickTimer() { timer_.reset(); }

void TickTimer::OnFire() {
  // A limit of 0, as Connected passes, never times out. With a limit of 50, timeout turns true
  // once CurrentFires() reaches 50.
  const bool timeout = maxFires_ != 0 && timer_->CurrentFires() >= maxFires_;
  machine_.DeliverTick(token_, timeout);
}

std::ostream& TickTimer::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  return timer_->Dump(out, prefix, indent);
}

// ---- ConnectingAudio

ConnectingAudio::ConnectingAudio(const StateContext& context, int64_t timeoutUs) : context_(context) {
  // The division drops the remainder: 5000000 us gives 50 fires, 250000 us gives 2. A limit under
  // 100000 us gives 0, which TickTimer takes as no limit.
  timer_ = std::make_unique<TickTimer>(*context_.machine, this, static_cast<uint32_t>(timeoutUs / kTickPeriodUs));
  // Throwing here makes Transition install Unknown instead. The timer already built is released
  // with the other members, since the destructor body does not run for a half-built object.
  if (context_.engineClient == nullptr) throw EnterStateException("Internal error. Invalid OVCL library handle.");
  context_.log->Log("RTPCLCA35", Filum::Util::DEBUG, "Created RtpClientState::ConnectingAudio");
}

ConnectingAudio::~ConnectingAudio() {
  timer_.reset();
  context_.log->Log("RTPCLCA43", Filum::Util::DEBUG, "Destroyed RtpClientState::ConnectingAudio");
}

std::ostream& ConnectingAudio::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  out << prefix << "timer: \n";
  return timer_->Dump(out, prefix + indent, indent);
}

bool ConnectingAudio::UpdateStatistics(ClientStatisticsCache& cache) { return cache.Refresh(context_.engineClient); }

void ConnectingAudio::OnTick() {
  OVCL_ClientStats stats{};
  int32_t r = context_.machine->GetEngine()->GetClientStats(context_.engineClient, &stats);
  if (r != 0) {
    context_.log->Log("RTPCLCA99", Filum::Util::WARNING, "Failed getting statistics. Error: %s", OVCL_ErrorToString(r));
    return;
  }
  if (stats.connected_to_server != 0) context_.machine->OnConnected();
}

void ConnectingAudio::OnTimeout() {
  context_.log->Log("RTPCLCA88", Filum::Util::WARNING, "Timeout connecting to audio server");
  context_.machine->OnFailed(26);
}

int32_t ConnectingAudio::Stop() {
  // The cached id is cleared first because Reset destroys this state and its context_.
  context_.cache->SetClientId("");
  context_.machine->Reset();
  return 0;
}

// ---- Connected

ClientEngine& Connected::Engine() { return *context_.machine->GetEngine(); }

// The cache hears of every alarm, the monitor only of types 3 and 4: type 4 at severity 2 becomes
// OnNetworkAlarm(0, 2).
void Connected::AlarmForwarder::OnAlarm(uint32_t type, uint32_t severity) {
  cache_->OnAlarmChanged(type, severity);
  // Network alarms feed the degradation history: 3 uplink, 4 downlink.
  if (type == 3) monitor_->OnNetworkAlarm(1, severity);
  if (type == 4) monitor_->OnNetworkAlarm(0, severity);
}

Connected::Connected(const StateContext& context, uint32_t downlinkAction, uint32_t uplinkAction,
                     const QualityConfiguration* configuration)
    : context_(context) {
  Machine& machine = *context_.machine;
  // The timer is created before the rest is built, yet no tick is delivered here early:
  // DeliverTick serves only the state in current_, and Install stores that after the constructor
  // has returned.
  timer_ = std::make_unique<TickTimer>(machine, this, 0);
  logSender_ = std::make_unique<CustomClientLogSender>(machine.GetPacketSender());
  DegradationParameters parameters;
  if (configuration != nullptr) {
    const uint32_t* d = configuration->degradation;
    parameters = {d[0], d[1], d[2], d[3], d[4], d[5]};
  }
  monitor_ = std::make_unique<NetworkDegradationMonitor>(context_.engineClient, machine.GetEngine(),
                                                         machine.GetAudioManager(), downlinkAction, uplinkAction,
                                                         this, parameters);
  // The forwarder and the event sender are handed raw pointers to objects built before them, so
  // this order matters and the destructor undoes it.
  forwarder_ = std::make_unique<AlarmForwarder>(context_.cache, monitor_.get());
  events_ = std::make_unique<QualityEventSender>(
      context_.log, context_.eventLog, context_.cache, forwarder_.get(), logSender_.get(), configuration,
      std::make_unique<DefaultDeviceDetailsProvider>(machine.GetEngine()), machine.GetEngine());
  substate_ = std::make_unique<Normal>();
  if (context_.engineClient == nullptr) throw EnterStateException("Internal error. Invalid OVCL library handle.");
  machine.StopLibraryAudioTests();
  events_->ResetCalculators();
  logSender_->Clear();
  events_->SetEnabled(true);
  events_->RefreshDevices();
  context_.log->Log("RTPCLCO83", Filum::Util::DEBUG, "Created RtpClientState::Connected");
}

Connected::~Connected() {
  // In a transition the next state is already constructed when the shared totals go to zero here.
  OVCL_ClientTotals zero;
  std::memset(&zero, 0, sizeof(zero));
  context_.cache->ApplyTotals(zero);
  if (events_) events_->SetEnabled(false);
  // The timer ends before the objects a tick would use, and events_ before the forwarder and log
  // sender it points to; the forwarder likewise goes before monitor_.
  timer_.reset();
  context_.log->Log("RTPCLCO96", Filum::Util::DEBUG, "Destroyed RtpClientState::Connected");
  substate_.reset();
  events_.reset();
  forwarder_.reset();
  monitor_.reset();
  logSender_.reset();
}

std::ostream& Connected::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  out << prefix << "timer: \n";
  timer_->Dump(out, prefix + indent, indent);
  out << prefix << "quality_event_sender: \n";
  events_->Dump(out, "", "\t");
  return out;
}

int32_t Connected::GetProtocol(int32_t& protocol) {
  int32_t value = 0;
  // On an engine error the caller's value stays as it was, whereas State::GetProtocol sets it to
  // 0.
  if (Engine().GetClientProtocol(context_.engineClient, &value) != 0) return 34;
  protocol = value;
  return 0;
}

bool Connected::UpdateStatistics(ClientStatisticsCache& cache) { return cache.Refresh(context_.engineClient); }

bool Connected::OnMessage(uint8_t type, const std::string& body) {
  if (type != Packet::ConferenceClient::CustomClientLoggingResponse::kType) {
    context_.log->Log("RTPCLCO149", Filum::Util::WARNING, "Unexpected message of type %d", type);
    return false;
  }
  // body still holds the type byte, as DeliverServerMessage passes the whole packet. A decoding
  // exception leaves this method and is caught there.
  Packet::ConferenceClient::CustomClientLoggingResponse response(reinterpret_cast<const uint8_t*>(body.data()),
                                                                 body.size());
  TracePacket(context_.log, "RX", response);
  logSender_->OnResponse(response.serial_no);
  return true;
}

void Connected::OnTick() {
  OVCL_ClientStats stats{};
  int32_t r = context_.machine->GetEngine()->GetClientStats(context_.engineClient, &stats);
  if (r != 0) {
    context_.log->Log("RTPCLCO134", Filum::Util::WARNING, "Failed getting statistics. Error: %s", OVCL_ErrorToString(r));
    return;
  }
  if (stats.connected_to_server == 0) context_.machine->OnReconnect();
}

void Connected::OnQualityAlarmTick() {
  // The order matters: statistics are refreshed first, then the event sender runs, so that alarms
  // it raises have reached monitor_ through the forwarder before the evaluation.
  UpdateStatistics(*context_.cache);
  events_->Tick();
  monitor_->Evaluate();
}

void Connected::OnDeviceRoutingChange() { events_->RefreshDevices(); }

int32_t Connected::SetFecDelay(int32_t delay) {
  // Engine codes are translated for the caller: 14 becomes 6, 21 becomes 38 and whatever is not
  // listed becomes 34. The two setters below and SendDtmf work the same way with their own cases.
  switch (Engine().SetFecDelay(context_.engineClient, delay)) {
    case 0: return 0;
    case 14:
      context_.log->Log("RTPCLCO176", Filum::Util::DEBUG, "FEC delay parameter has invalid value: %d", delay);
      return 6;
    case 21:
      context_.log->Log("RTPCLCO181", Filum::Util::DEBUG, "Server communication doesn't have FEC support");
      return 38;
    default: return 34;
  }
}

int32_t Connected::SetFecBitrate(int32_t bitRate) {
  switch (Engine().SetFecBitrate(context_.engineClient, bitRate)) {
    case 0: return 0;
    case 14:
      context_.log->Log("RTPCLCO198", Filum::Util::DEBUG, "FEC bitrate parameter has invalid value: %d", bitRate);
      return 6;
    default: return 34;
  }
}

int32_t Connected::UpdateNetworkProbing(int32_t probingCase) {
  switch (Engine().UpdateNetworkProbing(context_.engineClient, probingCase)) {
    case 0: return 0;
    case 14:
      context_.log->Log("RTPCLCO214", Filum::Util::DEBUG, "event parameter has invalid value: %d", probingCase);
      return 6;
    default: return 34;
  }
}

int32_t Connected::Stop() {
  context_.machine->Reset();
  return 0;
}

int32_t Connected::SendDtmf(const char* codes, int32_t duration) {
  switch (Engine().SendOutOfBandDtmf(context_.engineClient, codes, static_cast<uint32_t>(duration))) {
    case 0: return 0;
    case 15:
      context_.log->Log("RTPCLCO241", Filum::Util::DEBUG, "Pointer to DTMF codes is NULL");
      return 5;
    case 14:
      context_.log->Log("RTPCLCO246", Filum::Util::DEBUG, "Invalid DTMF code");
      return 6;
    default: return 34;
  }
}

void Connected::OnDegradationChanged(uint32_t direction, uint32_t restored) {
  // Next returns the current substate itself when nothing changes, otherwise a new object that
  // this method must take ownership of.
  ConnectionState* next = substate_->Next(direction, restored);
  if (next == substate_.get()) return;
  std::unique_ptr<ConnectionState> owned(next);
  // Sent before the swap, so both statuses can still be read and GetStatus() answers with the old
  // one during the callback.
  context_.machine->NotifySubstateChange(next->GetStatus(), substate_->GetStatus());
  substate_ = std::move(owned);
}

// ---- Failed

Failed::Failed(const StateContext& context, int32_t error) : context_(context), error_(error) {
  context_.log->Log("RTPCLFA19", Filum::Util::DEBUG, "Created RtpClientState::Failed");
}
Failed::~Failed() { context_.log->Log("RTPCLFA24", Filum::Util::DEBUG, "Destroyed RtpClientState::Failed"); }

int32_t Failed::Stop() {
  context_.machine->Reset();
  return 0;
}

bool DeliverServerMessage(State& state, const std::string& bytes, Filum::Util::LogFrontend* log) {
  const uint8_t type = bytes.empty() ? 255 : static_cast<uint8_t>(bytes[0]);
  try {
    return state.OnMessage(type, bytes);
  } catch (const Packet::Exception& e) {
    log->Log("RTPCL778", Filum::Util::NOTICE, "Exception (%s: %s) while decoding packet (%u)", e.Message().c_str(),
             e.Detail().c_str(), static_cast<unsigned>(type));
  } catch (...) {
    log->Log("RTPCL783", Filum::Util::WARNING, "Unknown exception while decoding packet (%u)",
             static_cast<unsigned>(type));
  }
  return false;
}

// ---- Machine

Machine::~Machine() = default;

// Takes ownership of state, which may be null; Current() then answers with unknown_. The old state
// outlives the store to current_, so its late ticks already fail IsCurrent when its destructor
// runs.
void Machine::Install(State* state) {
  std::unique_ptr<State> old = std::move(state_);
  state_.reset(state);
  current_.store(state);
  old.reset();
}

template <typename Create>
void Machine::Transition(Create create) {
  // An installation into an empty machine, such as the first one, is not announced to the owner.
  const bool hadState = state_ != nullptr;
  ConfClientState oldStatus = Current().GetStatus();
  try {
    // create() runs while the old state is still installed. If it throws, the old state goes all
    // the same: EnterStateException puts in Unknown, anything else leaves the machine empty, and
    // either way the status reported is FailedUnknown.
    Install(create());
  } catch (const EnterStateException&) {
    Install(new Unknown);
  } catch (...) {
    Install(nullptr);
  }
  if (hadState) OnStateChanged(Current().GetStatus(), oldStatus);
}

void Machine::Reset() { Transition([this] { return CreatePendingState(); }); }
void Machine::OnConnect() { Transition([this] { return CreateConnectingAudioState(); }); }
void Machine::OnReconnect() { Transition([this] { return CreateReconnectingAudioState(); }); }
void Machine::OnConnected() { Transition([this] { return CreateConnectedState(); }); }
void Machine::OnFailed(int32_t error) { Transition([this, error] { return CreateFailedState(error); }); }

// Unlike the transitions above, this tells the owner nothing. The Unknown it installs counts as a
// state, so the next transition is announced.
void Machine::ResetToUnknown() { Install(new Unknown); }

}  // namespace OVConferenceClient::RtpClientState
