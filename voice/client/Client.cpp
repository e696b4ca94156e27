/*
 * Carries one audio client from configuration to shutdown and keeps its statistics. Configure
 * checks the host's settings, then builds and registers the network module; Start arms the
 * handshake timer, and Stop ends the session and waits for the task queue. Received buffers come
 * as queued tasks, which ProcessTask hands to OnPacket and on to Dispatch, where the protocol
 * number decides the handler. OnStatsTimer turns the traffic counted by OnPacket and AccountSent
 * into rates, and GetStats and GetTotals merge in the engine's figures under statsLock_. Talker
 * maps are read under clientLock_, the external id under handshakeLock_.
 */
#include "voice/client/Client.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Filum/Util/Time.h"
#include "voice/client/OVCL_ApiLog.h"
#include "voice/client/OVCL_Codec.h"
#include "voice/client/OVCL_Text.h"
#include "voice/common/Exception.h"
#include "voice/common/HostResolver.h"
#include "voice/engine/param_access.h"
#include "voice/protocol/AudioPackets.h"
#include "voice/protocol/ControlPackets.h"
#include "voice/protocol/NatPackets.h"
#include "voice/protocol/TelemetryPackets.h"

namespace OVCL {

using Filum::Util::ApiCallLog;
using Filum::Util::DEBUG;
using Filum::Util::ERROR;
using Filum::Util::INFO;
using Filum::Util::NOTICE;
using Filum::Util::ScopedLock;
using Filum::Util::WARNING;

// Picks the first bucket whose bound is not below value, so bounds are inclusive and one extra
// bucket takes what exceeds them all. With delayRange_'s bounds, a 15 lands in bucket 1, a 16 in
// bucket 2 and a 1001 in bucket 9.
void PercentileRange::Add(uint32_t value) {
  size_t bucket = 0;
  while (bucket < bounds_.size() && bounds_[bucket] < value) ++bucket;
  // A 16-bit count would wrap to 0 on the next increment, so all buckets are halved first, which
  // roughly keeps their proportions: 65535 becomes 32767, then 32768 with this sample, while a 1
  // drops to 0. samples_ and sum_ are not scaled.
  if (counts_[bucket] == 65535) {
    for (uint16_t& count : counts_) count >>= 1;
  }
  ++counts_[bucket];
  sum_ += value;
  ++samples_;
}

void PercentileRange::Reset() {
  // One count more than there are bounds, for values above the last; the constructor relies on
  // this call to size counts_.
  counts_.assign(bounds_.size() + 1, 0);
  samples_ = sum_ = 0;
}

void SampleWindow::Push(uint32_t value) {
  // In a full window next points at the oldest sample, which is overwritten below; this decrement
  // and the later increment leave count at 10.
  if (count == samples.size()) --count;
  samples[next] = value;
  ++count;
  next = (next + 1) % samples.size();
}

uint32_t SampleWindow::Mean() const {
  if (count == 0) return 0;
  // The newest count samples end just before next.
  double sum = 0;
  // Adding the size before subtracting keeps the unsigned index from passing below zero: with next
  // 0 the newest sample is at (0 + 10 - 1 - 0) % 10 = 9. The double sum cannot wrap as a 32-bit
  // one could, and the return drops the fraction, so 1 and 2 average to 1.
  for (uint32_t i = 0; i < count; ++i) sum += samples[(next + samples.size() - 1 - i) % samples.size()];
  return static_cast<uint32_t>(sum / count);
}

// Walks the same slots as Mean; an empty window gives 0.
uint32_t SampleWindow::Max() const {
  uint32_t best = 0;
  for (uint32_t i = 0; i < count; ++i) best = std::max(best, samples[(next + samples.size() - 1 - i) % samples.size()]);
  return best;
}

Client::Client(DeviceManagerInterface* devices, Filum::Util::TimerDriver* timers, NetworkThread* network,
               Filum::Util::LogFrontend* log, Filum::Util::LogFrontend* apiLog, NTLManagerBase* ntl,
               const ProbingSettings* probing, std::optional<int64_t> thirdWindowSeconds)
    : RealtimeTaskQueue<ClientTask>(0xFFFFFFFFu),
      devices_(devices),
      timerDriver_(timers),
      network_(network),
      log_(log),
      apiLog_(apiLog),
      ntl_(ntl),
      talkerManager_(log, this),
      netStats_(thirdWindowSeconds) {
  config_.codec = OVCL_CODEC_OVC2_24;
  if (probing != nullptr) probing_ = *probing;
  int64_t now = NowUs();
  // Each timer calls back through the captured this, so none may outlive the client; the
  // destructor stops each one before releasing it. The first time is absolute on the NowUs clock,
  // and a period of 0 means no repeat.
  auto make = [&](auto member, int64_t first, int64_t period) {
    return std::make_unique<Filum::Util::TimerBase>(timers, [this, member] { (this->*member)(); }, first, period, 0,
                                                    false);
  };
  handshakeTimer_ = make(&Client::SendHandshake, now, kHandshakeUs);
  natTimer_ = make(&Client::OnNatTimer, now, kNatNormalUs);
  natReplyLostTimer_ = make(&Client::OnConnectionLost, now + kNatReplyLostUs, 0);
  noNatReplyTimer_ = make(&Client::OnNoConnectionResponse, now + kNoNatReplyUs, 0);
  statsTimer_ = make(&Client::OnStatsTimer, now, kSecondUs);
  dictSyncTimer_ = make(&Client::SendDictionarySync, now, kSecondUs);
  talkerExpiryTimer_ = make(&Client::ExpireTalkers, now + kTalkerExpiryUs, 0);
  telemetryTimer_ = make(&Client::SendTelemetry, now, kSecondUs);
  rtcpTimer_ = make(&Client::OnRtcpTimer, now, kRtcpUs);
  dtmfTimer_ = make(&Client::SendDtmfPackets, now, kDtmfUs);
  rtpSsrc_ = static_cast<uint32_t>(std::rand());
  // Must come after all ten timers exist: protocol_ is still 0 here, so the call goes through
  // every one of them.
  StopTimersAndDisconnect();
}

Client::~Client() {
  // The network thread was given raw pointers to the handler and the module, so both are taken off
  // it before the objects are destroyed.
  if (rtcp_ && network_ != nullptr) network_->RemoveRtcpHandler(rtcp_.get());
  DropNetworkModule();
  for (Timer* t : {&handshakeTimer_, &natTimer_, &natReplyLostTimer_, &noNatReplyTimer_, &statsTimer_, &dictSyncTimer_,
                   &talkerExpiryTimer_, &telemetryTimer_, &rtcpTimer_, &dtmfTimer_}) {
    (*t)->Stop();
    t->reset();
  }
  rtcp_.reset();  // sends the BYE
  // Packets still queued own their buffers, and no OnPacket will run to free them. Tasks without a
  // buffer have null data, for which delete[] does nothing.
  ClientTask task;
  while (TryPop(task, 0)) delete[] task.data;
}

int64_t Client::NowUs() { return Filum::Util::GetMonotonicUs(); }

void Client::DropNetworkModule() {
  // Unregisters before destroying, and only a module that AddModule accepted. A second call finds
  // nothing left to do.
  if (module_ && moduleRegistered_ && network_ != nullptr) network_->RemoveModule(module_.get());
  moduleRegistered_ = false;
  module_.reset();
}

void Client::OneShot(Timer& timer, int64_t delayUs) {
  timer->Configure(NowUs() + delayUs, 0, 0, true);
}

int64_t Client::natPeriodUs() { return natPeriod_.load(); }

// Takes at most one task per call and returns false when there was none. Kind 1, the default of
// ClientTask, does nothing but still counts as processed.
bool Client::ProcessTask() {
  ClientTask task;
  if (!TryPop(task, 0)) return false;
  switch (task.kind) {
    // OnPacket takes over the buffer here, so nothing else in this function may free it.
    case 0: OnPacket(task.data, task.size); break;
    case 2: AccountSent(task.count, task.size); break;
    // Tells the waiting Stop that the queue has reached this task.
    case 3:
      if (task.done) task.done->Set();
      break;
    case 4: Restart(); break;
    default: break;
  }
  return true;
}

// configured_ is set only at the very end, so after a failure Start still refuses and Configure
// can be tried again, though config_ may already hold the failed settings. Returns 6 when already
// configured, 15 for a null config or key, 20 for a log level without a mask and 14 for a value
// that is not accepted.
int32_t Client::Configure(const OVCL_ClientConfig* config, const void* internal) {
  std::ostringstream configText;
  printClientConfig(configText, config);
  ApiCallLog call(apiLog_, "OVCL::Client::Configure", "config: %s, internal_config: %s", configText.str().c_str(),
                  internal != nullptr ? "{}" : "(NULL)");
  if (configured_) return LogApiResult(call, 6);
  if (config == nullptr) return LogApiResult(call, 15);
  if (ClientLogging::LevelMask(config->logging.level) < 0) return LogApiResult(call, 20);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too; 0 and 4
  // are accepted.
  bool badGain = !(config->output_gain >= 0.0f && config->output_gain <= 4.0f);
  int32_t p = config->protocol;
  // Of the non-negative numbers this admits 0, 3 to 6 and 255.
  bool badProtocol = p == 1 || p == 2 || (p > 6 && p != 255);
  if (config->codec > 8 || badGain || badProtocol) return LogApiResult(call, 14);
  if (logging_ != nullptr) logging_->Configure(config->logging);
  config_ = *config;
  // The default is resolved first because the next check looks at the final codec: values from
  // OVCL_CODEC_G711A up are accepted with protocol 255 only.
  if (config_.codec == OVCL_CODEC_DEFAULT) config_.codec = p == 255 ? OVCL_CODEC_G711U : OVCL_CODEC_OVC2_24;
  if (p != 255 && config_.codec >= OVCL_CODEC_G711A) return LogApiResult(call, 14);
  clientId_ = config->client_id;
  protocol_ = p;
  // The suite and both keys are demanded before any network object is built, so a missing one
  // fails without opening a socket.
  if (config->enabled_srtp != 0) {
    if (config->crypto_suite == 0) {
      log_->Log("OVCL40", INFO, "Invalid RTP/RTCP security param: %s", "crypto suite");
      return LogApiResult(call, 14);
    }
    if (config->downlink_key.key == nullptr) {
      log_->Log("OVCL40", INFO, "Invalid RTP/RTCP security param: %s", "downlink key");
      return LogApiResult(call, 15);
    }
    if (config->uplink_key.key == nullptr) {
      log_->Log("OVCL40", INFO, "Invalid RTP/RTCP security param: %s", "uplink key");
      return LogApiResult(call, 15);
    }
  }
  unhandled_ = config->unhandled_packet_callback;
  context_ = config->context;
  // A module left registered by an earlier attempt goes first.
  if (rtcp_ && network_ != nullptr) network_->RemoveRtcpHandler(rtcp_.get());
  rtcp_.reset();
  DropNetworkModule();
  if (int32_t r = CreateNetworkModule(*config); r != 0) return LogApiResult(call, r);
  // Nothing is sent for silence; the next packet after it carries the marker.
  bool rtpOk = rtp_.SetSilenceMode(1) == 0 && rtp_.SetSamplesPerPacket(320) == 0 &&
               rtp_.SetPayloadMap({{RtpHelper::kOvc2Id, static_cast<uint8_t>(config->rtp_payload_type)},
                                   {RtpHelper::kDtmfId, static_cast<uint8_t>(config->dtmf_payload_type)}}) == 0 &&
               rtp_.SetOutgoingPayloadType(RtpHelper::kOvc2Id) == 0;
  // The chain above stops at the first step that fails, so the later settings may not have been
  // made.
  if (!rtpOk) {
    log_->Log("OVCL41", INFO, "Internal error. Failed to init SrtpHelper");
    DropNetworkModule();
    return LogApiResult(call, 33);
  }
  if (config->enabled_srtp != 0) {
    SrtpMasterKey down{config->downlink_key.key, config->downlink_key.length, config->downlink_key.srtp_lifetime,
                       config->downlink_key.srtcp_lifetime};
    SrtpMasterKey up{config->uplink_key.key, config->uplink_key.length, config->uplink_key.srtp_lifetime,
                     config->uplink_key.srtcp_lifetime};
    int32_t result = rtp_.InitTransformer(SrtpConfig{config->crypto_suite, &down, &up});
    if (result != 0) {
      log_->Log("OVCL39", INFO, "Internal error. Failed to enable RTP/RTCP security: %s", SrtpHelper::ResultName(result));
      DropNetworkModule();
      return LogApiResult(call, 30);
    }
  }
  // Registration waits until rtp_ is fully set up, because from then on the network thread can
  // work with the module. A refused module was never registered, so it is simply destroyed.
  if (network_ == nullptr || !network_->AddModule(module_.get())) {
    log_->Log("OVCL43", INFO, "Internal error. Failed to register network module");
    module_.reset();
    return LogApiResult(call, 24);
  }
  moduleRegistered_ = true;
  // Without an RTCP transport in the configuration rtcp_ stays null, which is why its other users
  // test it first.
  if (auto transport = RtcpTransport::FromConfig(*config)) {
    if (rtp_.EnableRtcp() != 0) return LogApiResult(call, 33);
    rtcp_ = std::make_unique<RtcpHandler>(log_, &rtp_, *transport);
    network_->AddRtcpHandler(rtcp_.get());
  }
  dtmf_ = std::make_unique<DtmfQueue>(&rtp_);
  outputMuted_ = config->output_mute != 0;
  inputMuted_ = config->input_mute != 0;
  // Kept in decibels: a gain of 2 becomes about 6.02, 1 becomes 0, and 0 becomes minus infinity,
  // which GetOutputVolume turns back into 0.
  outputGain_ = 20.0f * std::log10(config->output_gain);
  configured_ = true;
  log_->Log("OVCL01", INFO, "Client configured");
  return LogApiResult(call, 0);
}

// The event network when the host gives its receive event and function with a send
// callback, the host's transport with only a send callback, else a UDP socket of our own.
int32_t Client::CreateNetworkModule(const OVCL_ClientConfig& config) {
  if (config.event_receive_handle != nullptr && config.event_member_b != nullptr && config.callback != nullptr) {
    module_ = std::make_unique<EventNetwork>(static_cast<Filum::Util::Selectable*>(config.event_receive_handle),
                                             reinterpret_cast<EventNetwork::ReceiveFunction>(config.event_member_b),
                                             config.callback, config.context, &Client::OnTransportPacket, this);
    return 0;
  }
  if (config.callback != nullptr) {
    module_ = std::make_unique<EncapsulationNetwork>(config.callback, config.context, &Client::OnTransportPacket, this);
    return 0;
  }
  std::string host = config.server_address != nullptr ? config.server_address : "127.0.0.1";
  uint16_t port = config.server_port != 0 ? config.server_port : 30000;
  Filum::Util::SocketAddress server;
  // Only the first resolved address is used. A resolver exception may be swallowed because server
  // then stays as constructed, and the check below reports that and an empty result alike with 22.
  try {
    OVC::HostResolver resolver;
    std::vector<std::string> addresses = OVC::ResolveHost(resolver, host, OVC::HostResolver::kBoth);
    if (!addresses.empty()) server = Filum::Util::SocketAddress(addresses.front()).WithPort(port);
  } catch (const OVC::Exception&) {
  }
  if (!server.IsValid() || server.IsAny()) {
    log_->Log("OVCL02", ERROR, "Invalid address (%s) provided for audio server", host.c_str());
    return 22;
  }
  auto socket = std::make_unique<SocketNetwork>(&Client::OnServerDatagram, this);
  socket->serverAddress = server;
  serverAddress_ = server;
  config_.local_port = config.local_port;
  // The local wildcard address has to be of the server's family, or the socket could not reach it.
  const Filum::Util::SocketAddress& any = server.NativeFamily() == AF_INET6 ? Filum::Util::SocketAddress::IPV6_ANY
                                                                            : Filum::Util::SocketAddress::IPV4_ANY;
  Filum::Util::SocketAddress local = any.WithPort(config.local_port);
  if (!socket->socket.Open(local)) {
    log_->Log("OVCL03", ERROR, "Failed to bind local address (%s)", local.ToString().c_str());
    return 17;
  }
  // With local port 0 the system picks a free one, so the real port is read back from the socket
  // and published in the totals.
  std::vector<Filum::Util::SocketAddress> bound = socket->socket.GetLocalAddresses();
  if (!bound.empty()) config_.local_port = bound.front().GetPort();
  {
    ScopedLock guard(&statsLock_);
    totals_.local_port = config_.local_port;
  }
  module_ = std::move(socket);
  return 0;
}

int32_t Client::Start() {
  ApiCallLog call(apiLog_, "OVCL::Client::Start", "%s", "");
  if (!configured_) return LogApiResult(call, 4);
  if (started_) return LogApiResult(call, 7);
  // A first time of 0 lies in the past on the monotonic clock, so the handshake is due at once and
  // then every 200 ms.
  handshakeTimer_->Configure(0, kHandshakeUs, 0, true);
  started_ = true;
  log_->Log("OVCL04", INFO, "Client started");
  return LogApiResult(call, 0);
}

// Stopping a configured client that is not running succeeds with 0; a wait that times out gives
// 28, but the module is flushed all the same.
int32_t Client::Stop() {
  ApiCallLog call(apiLog_, "OVCL::Client::Stop");
  if (!configured_) return LogApiResult(call, 4);
  if (!started_) return LogApiResult(call, 0);
  StopTimersAndDisconnect();
  // Shared with the task so that the event still exists if the wait below times out and the task
  // is processed later.
  auto done = std::make_shared<Filum::Util::Event>();
  ClientTask task;
  task.kind = 3;
  task.name = "Stop";
  task.done = done;
  Push(task);
  int32_t result = 0;
  if (!done->Wait(5000)) {
    log_->Log("OVCL22", WARNING, "Internal erorr. Wait timed out while stopping client");
    result = 28;
  }
  if (module_) module_->Flush();
  log_->Log("OVCL05", INFO, "Client stopped");
  return LogApiResult(call, result);
}

void Client::StopTimersAndDisconnect() {
  if (protocol_ != 255) {
    for (Timer* t : {&handshakeTimer_, &natTimer_, &natReplyLostTimer_, &noNatReplyTimer_, &statsTimer_,
                     &dictSyncTimer_, &talkerExpiryTimer_, &telemetryTimer_, &rtcpTimer_, &dtmfTimer_}) {
      (*t)->Stop();
    }
  }
  SetConnected(false);
  // From here on OnPacket frees packets still in the queue without looking at them.
  started_ = false;
  handshaked_ = false;
}

void Client::OnPacket(uint8_t* data, uint64_t size) {
  // Takes ownership at once, so the buffer is freed on the early return, after a decoding error
  // and at the normal end alike.
  std::unique_ptr<uint8_t[]> owned(data);
  if (!started_) return;
  uint8_t type = Packet::FirstByte(data, size);
  try {
    Dispatch(data, size);
  } catch (const Packet::Exception& e) {
    // A packet that fails to decode is counted and logged, and still enters the byte and packet
    // totals below.
    ++undecodable_;
    log_->Log("OVCL16", NOTICE, "Exception (%s:%s) while decoding packet (%d)", e.Message().c_str(), e.Detail().c_str(),
              type);
  }
  // Taken only after Dispatch has returned, so packet handlers and the host's function do not run
  // under this lock and can take it themselves.
  ScopedLock guard(&statsLock_);
  secondCounters_[0] += size;
  secondCounters_[1] += 1;
  totals_.in_data_total += size;
  totals_.in_packets_total += 1;
}

void Client::Dispatch(const uint8_t* data, size_t size) {
  int32_t p = protocol_;
  // With protocol 255 nothing is dispatched or reported as unhandled, though OnPacket still counts
  // the packet.
  if (p == 255) return;
  uint8_t type = Packet::FirstByte(data, size);
  bool handled = true;
  // At protocol 0 only the handshake response is understood; any other type takes the unhandled
  // path.
  if (p == 0) {
    if (type == Packet::HandshakeResponse::kType) {
      OnHandshakeResponse(data, size);
    } else {
      handled = false;
    }
  } else {
    // A known type that belongs to a different protocol is treated like an unknown one and offered
    // to the host.
    switch (type) {
      case Packet::ClientTelemetryReply4::kType:
        // Protocols from 4 up use this reply and 3 uses the next one; the last argument tells the
        // shared handler which it has.
        if (p >= 4) OnTelemetryReply(data, size, true); else handled = false;
        break;
      case Packet::ClientTelemetryReply::kType:
        if (p == 3) OnTelemetryReply(data, size, false); else handled = false;
        break;
      case Packet::NatReply::kType: {
        // Built only for its decoding: if that throws, OnNatReply is not reached and the packet
        // does not count as a reply.
        Packet::NatReply reply(data, size);
        OnNatReply();
        break;
      }
      case Packet::DictionarySyncReply::kType: OnDictionarySyncReply(data, size); break;
      case Packet::AudioPos_3::kType:
        if (p <= 4) OnAudioPos3(data, size); else handled = false;
        break;
      case Packet::AudioPos_5::kType:
        if (p >= 5) OnAudioPos5(data, size); else handled = false;
        break;
      case Packet::Request::kType: OnRequest(data, size); break;
      case Packet::NameUpdate::kType:
        if (p <= 4) OnNameUpdate(data, size); else handled = false;
        break;
      default: handled = false;
    }
  }
  if (handled) return;
  if (unhandled_ != nullptr) {
    // The host only borrows data: OnPacket frees the buffer afterwards, so anything to be kept
    // must be copied during the call.
    unhandled_(data, static_cast<uint32_t>(size), context_);
  } else {
    log_->Log("OVCL15", NOTICE, "Unknown packet type (%d) received", type);
  }
}

void Client::AccountSent(uint64_t packets, uint64_t bytes) {
  ScopedLock guard(&statsLock_);
  secondCounters_[2] += bytes;
  secondCounters_[3] += packets;
  totals_.out_data_total += bytes;
  totals_.out_packets_total += packets;
  // The window is fed the low 32 bits of the running total, not the size of this batch; the
  // difference between totals gives the packets sent in the period.
  netStats_.AddCounterSample(static_cast<uint32_t>(totals_.out_packets_total));
  stats_.out_audio_packets_60s = netStats_.GetCounterDelta(1);
}

// Runs once a second, so each push holds one second's traffic and a window's mean is a rate per
// second. After three ticks of 40, 50 and 60 packets the rate is 50, since Mean divides by the
// samples present and not by ten.
void Client::OnStatsTimer() {
  ScopedLock guard(&statsLock_);
  for (int i = 0; i < 4; ++i) {
    rateWindows_[i].Push(static_cast<uint32_t>(secondCounters_[i]));
    secondCounters_[i] = 0;
  }
  totals_.avg_rtt_to_as = rttWindow_.Mean();
  totals_.max_rtt_to_as = rttWindow_.Max();
  stats_.in_data_rate = rateWindows_[0].Mean();
  stats_.in_packet_rate = rateWindows_[1].Mean();
  stats_.out_data_rate = rateWindows_[2].Mean();
  stats_.out_packet_rate = rateWindows_[3].Mean();
  const auto& counts = delayRange_.Counts();
  // Nine bounds give ten counts, so delay_percentile must have room for ten.
  std::copy(counts.begin(), counts.end(), totals_.delay_percentile);
}

void Client::refreshStatistics() {
  if (devices_ == nullptr) return;
  devices_->GetStats(&stats_.audio_stats);
  devices_->GetLevelStats(&totals_);
  EngineConferenceStats engine;
  // One read of the id serves the test and all later queries, so SetConference or ClearConference
  // on another thread cannot switch conferences midway.
  int32_t conference = conferenceId_;
  // The connected flag is read directly because connected() would take statsLock_, which the
  // caller already holds. The engine is asked last, and a failed query counts as not live.
  bool live = conference >= 0 && stats_.connected_to_server != 0 && handshaked_ &&
              devices_->GetConferenceStats(conference, &engine) == 0;
  if (live) {
    const uint32_t* c = engine.counters;
    totals_.audio_total = c[0];
    stats_.downlink_packet_played_count = c[0];
    totals_.conceals_total = c[1];
    totals_.downlink_counter_3 = c[2];
    totals_.downlink_counter_5 = c[4];
    totals_.downlink_counter_4 = c[3];
    totals_.downlink_counter_6 = c[5];
    bool three = protocol_ == 3;
    // Protocol 3 takes lost packets and loss events from counters 1 and 2, the others from 3 and
    // 4.
    stats_.downlink_packet_loss_count = three ? c[1] : c[3];
    stats_.downlink_packet_loss_event_count = three ? c[2] : c[4];
    std::copy(std::begin(engine.jitterPercentile), std::end(engine.jitterPercentile), totals_.jitter_percentile);
    std::copy(std::begin(engine.jitterRest), std::end(engine.jitterRest), totals_.jitter_rest);
    stats_.in_jitter = engine.jitter;
    stats_.in_latency = engine.latency;
    devices_->GetConferenceParamFloat(conference, kParamInLevel, &stats_.audio_stats.transmit_level);
    devices_->GetConferenceParamFloat(conference, kParamOutLevel, &stats_.audio_stats.output_level);
    if (netStats_.HasCalculator()) {
      // Counters are cut to 16 bits, so 65537 goes in as 1. GetStats and GetTotals both come
      // through here, so each such call on a live conference feeds one more sample.
      CounterSample local;
      local.counters = {static_cast<uint16_t>(c[0]), static_cast<uint16_t>(c[1]), 0, static_cast<uint16_t>(c[2]),
                        static_cast<uint16_t>(c[3]), static_cast<uint16_t>(c[4])};
      // Window 0 fills the plain fields, 1 the 60-second ones and 2 the responsive ones.
      const WindowResults& r = netStats_.OnLocalStats(local);
      // Kept as fractions, whatever the names say: the network alarms' thresholds are fractions.
      stats_.in_packet_loss_percent = r[0].lossRatio;
      stats_.in_packet_loss_burstiness = r[0].burstRatio;
      stats_.in_packet_loss_percent_responsive = r[2].lossRatio;
      stats_.in_packet_loss_burstiness_responsive = r[2].burstRatio;
      stats_.in_packet_loss_percent_60s = r[1].lossRatio;
      stats_.in_packet_loss_burstiness_60s = r[1].burstRatio;
      stats_.in_audio_packets_60s = static_cast<uint32_t>(r[1].goodPackets);
    }
    return;
  }
  // Not connected: nothing received counts; the responsive values keep their last reading.
  float min = 0, max = 0;
  // min and max are discarded; only the level written through the last pointer is kept.
  devices_->ConferenceParamRangeFloat(kParamInLevel, &min, &max, &stats_.audio_stats.transmit_level);
  devices_->ConferenceParamRangeFloat(kParamOutLevel, &min, &max, &stats_.audio_stats.output_level);
  totals_.audio_total = totals_.conceals_total = 0;
  totals_.downlink_counter_5 = totals_.downlink_counter_4 = 0;
  std::fill(std::begin(totals_.jitter_percentile), std::end(totals_.jitter_percentile), 0);
  std::fill(std::begin(totals_.jitter_rest), std::end(totals_.jitter_rest), 0);
  stats_.in_jitter = stats_.in_latency = 0;
  stats_.in_packet_loss_percent = stats_.in_packet_loss_burstiness = 0;
  stats_.in_packet_loss_percent_60s = stats_.in_packet_loss_burstiness_60s = 0;
  stats_.in_audio_packets_60s = 0;
  stats_.downlink_packet_loss_count = stats_.downlink_packet_loss_event_count = 0;
  stats_.downlink_packet_played_count = 0;
}

int32_t Client::GetStats(OVCL_ClientStats* out) {
  if (out == nullptr) return 15;
  if (!configured_) return 4;
  ScopedLock guard(&statsLock_);
  refreshStatistics();
  *out = stats_;
  return 0;
}

int32_t Client::GetTotals(OVCL_ClientTotals* out) {
  if (out == nullptr) return 15;
  if (!configured_) return 4;
  {
    ScopedLock guard(&statsLock_);
    refreshStatistics();
    *out = totals_;
  }
  // The external id has its own lock, taken after statsLock_ is released so that this method never
  // holds both. The copy must follow the assignment above, which overwrites the whole record.
  ScopedLock guard(&handshakeLock_);
  std::memcpy(out->external_id, externalId_, sizeof out->external_id);
  return 0;
}

// count is the capacity on entry and the number of entries on return. If the arrays are too small
// they stay untouched, count receives the size needed and the result is 16, so the host can
// enlarge them and ask again.
int32_t Client::GetTalkerLevels(uint64_t* ids, float* levels, uint32_t* count) {
  if (ids == nullptr || levels == nullptr || count == nullptr) return 15;
  ScopedLock guard(&clientLock_);
  if (!configured_) return 4;
  usingTalkingFlags_ = 1;
  if (*count < talkers34_.size()) {
    *count = static_cast<uint32_t>(talkers34_.size());
    return 16;
  }
  uint32_t i = 0;
  for (const auto& [id, level] : talkers34_) {
    ids[i] = id.number;
    levels[i++] = level;
  }
  *count = i;
  return 0;
}

int32_t Client::GetTalkers(OVCL_Talker* records, uint32_t* count) {
  if (records == nullptr || count == nullptr) return 15;
  // Without a connection the answer is an empty list rather than an error, even before Configure.
  if (!connected()) {
    *count = 0;
    return 0;
  }
  // Must stay ahead of clientLock_: talkerManager_ was given this client as its TalkerSource and
  // can call GetTalkerLevels, which takes that lock itself.
  if (protocol_ < 5) return talkerManager_.GetTalkers(records, count);
  ScopedLock guard(&clientLock_);
  if (!configured_) return 4;
  usingTalkingFlags_ = 1;
  if (*count < talkers56_.size()) {
    *count = static_cast<uint32_t>(talkers56_.size());
    return 16;
  }
  uint32_t i = 0;
  for (const auto& [name, level] : talkers56_) {
    OVCL_Talker& record = records[i++];
    // Zeroing first leaves the bytes after a short name at 0; names longer than 256 bytes are cut.
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.name, name.data(), std::min<size_t>(name.size(), 256));
    record.level = level;
  }
  *count = i;
  return 0;
}

int32_t Client::GetProtocol(int32_t* out) {
  if (out == nullptr) return 15;
  *out = protocol_;
  return 0;
}

// Reverses the conversion made in Configure: about 6.02 dB gives 2 and 0 dB gives 1.
int32_t Client::GetOutputVolume(float* out) {
  ApiCallLog call(apiLog_, "OVCL::Client::GetOutputVolume", "volume: %s", FormatLogValue(static_cast<const void*>(out)).c_str());
  if (out == nullptr) return LogApiResult(call, 15);
  if (!configured_) return LogApiResult(call, 4);
  *out = std::pow(10.0f, outputGain_.load() / 20.0f);
  return LogApiResult(call, 0);
}

int32_t Client::GetMuteMicHardware(bool* mute) {
  ApiCallLog call(apiLog_, "OVCL::Client::GetMuteMicHardware", "mute: %s",
                  FormatLogValue(static_cast<const void*>(mute)).c_str());
  if (mute == nullptr) return LogApiResult(call, 15);
  *mute = hwMicMuted_.load();
  return LogApiResult(call, 0);
}

int32_t Client::ConfigureLatencyDebugging(bool txEnable, int32_t history, int32_t logAtLevel) {
  ApiCallLog call(apiLog_, "OVCL::Client::ConfigureLatencyDebugging", "tx_enable: %s, history: %s, log_at_level: %s",
                  FormatLogValue(txEnable).c_str(), FormatLogValue(history).c_str(),
                  FormatLogValue(logAtLevel).c_str());
  return LogApiResult(call, 0);
}

// Results are written one by one, so a 28 from a later query leaves the earlier values already
// stored.
int32_t Client::GetDownlinkMinimumLatencyRange(int32_t* minimum, int32_t* maximum, int32_t* def) {
  int32_t value = 0;
  if (minimum != nullptr && cdsp_conf_param_min(kParamDownlinkMinLatency, &value) != 0) return 28;
  if (minimum != nullptr) *minimum = value;
  if (maximum != nullptr && cdsp_conf_param_max(kParamDownlinkMinLatency, &value) != 0) return 28;
  if (maximum != nullptr) *maximum = value;
  if (def != nullptr && cdsp_conf_param_default(kParamDownlinkMinLatency, &value) != 0) return 28;
  if (def != nullptr) *def = value;
  return 0;
}

// Builds the string under the lock, up to the first zero byte, so callers get their own copy and
// no pointer into externalId_.
std::string Client::externalId() {
  ScopedLock guard(&handshakeLock_);
  return externalId_;
}

// Takes statsLock_ itself, so code that already holds it reads the field directly, as
// refreshStatistics does.
bool Client::connected() {
  ScopedLock guard(&statsLock_);
  return stats_.connected_to_server != 0;
}

void Client::SetConference(int32_t id) {
  conferenceId_ = id;
  if (ntl_ != nullptr) ntl_->registerConference(id);
}

void Client::ClearConference() {
  if (ntl_ != nullptr) ntl_->collect();
  // -1 stands for no conference; refreshStatistics then stops querying the engine for one and
  // clears the receive figures.
  conferenceId_ = -1;
}

}  // namespace OVCL
