// The client's packet flow and its exchange with the audio server.
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <sstream>

#include "voice/client/Client.h"
#include "voice/client/OVCL_ApiLog.h"
#include "voice/client/OVCL_Codec.h"
#include "voice/client/ProtocolCodec.h"
#include "voice/protocol/AudioPackets.h"
#include "voice/protocol/ControlPackets.h"
#include "voice/protocol/NatPackets.h"
#include "voice/protocol/SupportedVersions.h"
#include "voice/protocol/TelemetryPackets.h"

namespace OVCL {

using Filum::Util::ApiCallLog;
using Filum::Util::DEBUG;
using Filum::Util::INFO;
using Filum::Util::NOTICE;
using Filum::Util::ScopedLock;
using Filum::Util::WARNING;

namespace {

// Maps a level byte linearly so that 102 becomes 0.0 and 255 becomes 1.0. Bytes below 102 come out
// negative (0 gives about -0.67), and nothing here clamps them.
float TalkerLevel(uint8_t b) { return (static_cast<float>(b) - 102.0f) / 153.0f; }

// Keeps the audio bytes of the active payload kind.
class AudioPayloadDispatcher : public RtpHelper::PayloadDispatcher {
 public:
  // Swapping leaves the decoder's pointer holding whatever was here before, which is null on a
  // fresh dispatcher, so the audio outlives the Decode call without a copy.
  void OnAudio(std::unique_ptr<RtpHelper::AudioPayload>& payload) override { audio.swap(payload); }
  std::unique_ptr<RtpHelper::AudioPayload> audio;
};

}  // namespace

// ---- sending ----

void Client::SendPacket(Packet::Packet& packet) {
  // Packets are dropped silently until the client is started, so callers get no sign of it from
  // here.
  if (!started_) return;
  uint64_t size = 0;
  try {
    const Packet::Bytes& bytes = packet.Encode();
    size = bytes.size();
    // The bytes returned by Encode are copied to a heap block because the module is handed a raw
    // pointer. This function frees the block only when there is no module; after Send it must not
    // touch it again.
    auto* copy = new uint8_t[bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    if (module_) {
      module_->Send(copy, static_cast<int32_t>(bytes.size()));
    } else {
      delete[] copy;
    }
  } catch (const Packet::Exception& e) {
    log_->Log("OVCL17", NOTICE, "Exception (%s:%s) while encoding packet (%d)", e.Message().c_str(), e.Detail().c_str(),
              packet.GetType());
  } catch (...) {
    log_->Log("OVCL18", WARNING, "Unknown exception while encoding packet (%d)", packet.GetType());
  }
  // The traffic count is posted as a task instead of being added here, so this path does not take
  // the statistics lock on the sender's thread.
  ClientTask task;
  task.kind = 2;
  task.name = "Network out stats";
  task.count = 1;
  task.size = size;
  Push(task);
}

// True means that the RTP helper produced at least one packet, not that anything reached the
// network: SendPacket may still drop each one. SendPacketBuffer turns false into result 33.
bool Client::SendPackets(const Packet::Bytes& bytes) {
  RtpHelper::PacketList packets;
  rtp_.EncodePayload(packets, bytes);
  for (auto& packet : packets) SendPacket(*packet);
  return !packets.empty();
}

// Same contract as SendPackets, but the RTP timestamp and marker come from the caller, so the
// engine's media timing is kept on the wire.
bool Client::SendAudioPackets(const Packet::Bytes& bytes, uint32_t timestamp, bool marker) {
  RtpHelper::PacketList packets;
  rtp_.Encode(packets, bytes, timestamp, marker);
  for (auto& packet : packets) SendPacket(*packet);
  return !packets.empty();
}

int32_t Client::SendPacketBuffer(const uint8_t* data, uint32_t size) {
  // The argument checks come before the state check, so a null buffer gives 15 and an empty one 14
  // even on a client that was never configured.
  if (data == nullptr) return 15;
  if (size == 0) return 14;
  if (!configured_) return 4;
  return SendPackets(Packet::Bytes(data, data + size)) ? 0 : 33;
}

// Plain callback form of EngineFrame: the context pointer must be the Client itself, and a null
// context drops the frame.
void Client::OnEngineFrame(const uint8_t* data, uint32_t size, uint16_t sequence, uint32_t timestamp, bool marker,
                           void* client) {
  if (client != nullptr) static_cast<Client*>(client)->EngineFrame(data, size, sequence, timestamp, marker);
}

void Client::EngineFrame(const uint8_t* data, uint32_t size, uint16_t sequence, uint32_t timestamp, bool marker) {
  // One read of the protocol serves the whole frame, so a handshake or restart in the middle
  // cannot make the checks below disagree with each other.
  int32_t p = protocol_;
  if (p == 0) return;  // nothing before the handshake
  // Only 3 to 6 and 255 get past this test. For example 2, 7 and -1 are all logged and dropped.
  if (p == 1 || p == 2 || (p > 6 && p != 255) || p < 0) {
    log_->Log("OVCL23", WARNING, "Internal error. Unexpected client protocol (%u)", static_cast<uint32_t>(p));
    return;
  }
  if (data == nullptr || size == 0) return;
  if (p != 255) {
    // Protocols 3 to 6 send audio only once a keep-alive reply has marked the client connected.
    // The 255 path below has no such condition.
    if (!connected()) return;
    Packet::Audio_3 audio;
    audio.using_talking_flags = usingTalkingFlags_ != 0;
    if (audio.using_talking_flags) {
      // Only the low 8 bits of the version travel, so version 258 is sent as 2. Together with the
      // revert request this tells the server how far the talker dictionary has got, without
      // waiting for the next DictionarySync.
      audio.dictionary_sequence = static_cast<uint8_t>(dictionaryVersion_.load());
      audio.dictionary_revert_request = revertRequest_ != 0;
    }
    // The packet is pointed at the engine's buffer, so it has to be encoded before this callback
    // returns.
    audio.coded_data = data;
    audio.coded_data_len = size;
    try {
      Packet::Bytes encoded = audio.Encode();
      SendAudioPackets(encoded, timestamp, marker);
    } catch (const Packet::Exception& e) {
      log_->Log("OVCL17", NOTICE, "Exception (%s:%s) while encoding packet (%d)", e.Message().c_str(),
                e.Detail().c_str(), Packet::Audio_3::kType);
    }
    return;
  }
  static const uint8_t kTypes[] = {5, 5, 5, 5, 5, 0, 1, 2, 6};
  // The codec indexes kTypes directly. The bound must stay equal to the last index of the table,
  // now 8 for nine entries, or the lookup would read past its end.
  if (config_.codec > 8) {
    log_->Log("OVCL24", WARNING, "Internal error. Unexpected codec when sending NAT (%u)", config_.codec);
    return;
  }
  // Here the frame becomes a complete RTP packet of its own, which SendAudioPackets then wraps as
  // the payload of another. The inner header carries the engine's sequence number and this
  // client's rtpSsrc_; FastPath unwraps the same layout on receipt.
  Packet::RTP inner;
  inner.payloadType = kTypes[config_.codec];
  inner.marker = marker;
  inner.sequenceNumber = sequence;
  inner.timestamp = timestamp;
  inner.ssrc = rtpSsrc_;
  inner.payload.assign(data, data + size);
  SendAudioPackets(inner.Encode(), timestamp, marker);
}

// ---- receiving ----

int32_t Client::ReceiveCapsule(const uint8_t* data, uint32_t size) {
  if (data == nullptr) return 15;
  if (size == 0) return 14;
  if (!configured_) return 4;
  // The cast yields null both when there is no module and when the module is of another kind, so
  // both cases end in result 21.
  auto* module = dynamic_cast<EncapsulationNetwork*>(module_.get());
  if (module == nullptr) {
    log_->Log("OVCL11", WARNING, "Receive capsule failed because the client is not configured for encapsulation");
    return 21;
  }
  // The capsule is queued, not handled on the spot, so it needs its own copy; the caller may reuse
  // its buffer as soon as this returns.
  auto* copy = new uint8_t[size];
  std::memcpy(copy, data, size);
  module->QueueCapsule(copy, static_cast<int32_t>(size));
  return 0;
}

uint64_t Client::capsulesHandled() {
  std::lock_guard<std::mutex> guard(capsuleLock_);
  return capsules_;
}

// The argument is a running total, not a number of further buffers. If capsulesHandled() returned
// 5 and two more are queued, wait for 7. There is no timeout, so a total that is never reached
// blocks forever.
void Client::WaitForCapsules(uint64_t count) {
  std::unique_lock<std::mutex> guard(capsuleLock_);
  capsuleSeen_.wait(guard, [&] { return capsules_ >= count; });
}

void Client::FlushNetwork() {
  if (module_) module_->Flush();
}

namespace {
// Counts a received buffer as handled when the network thread is done with it.
struct Counted {
  std::mutex& lock;
  std::condition_variable& seen;
  uint64_t& count;
  // Counting in the destructor covers every way out of the receive callbacks, including early
  // returns for empty or undecodable input. Without that, WaitForCapsules could hang on a bad
  // packet. The notification comes after the lock is released, so a woken waiter can take it at
  // once.
  ~Counted() {
    {
      std::lock_guard<std::mutex> guard(lock);
      ++count;
    }
    seen.notify_all();
  }
};
}  // namespace

// Takes over the buffer at once, so every early return frees it. The count rises after
// HandleReceived has pushed its task, which means a waiter knows the packet was queued, not that
// the task has run.
void Client::OnTransportPacket(uint8_t* data, int32_t size, void* context) {
  auto* self = static_cast<Client*>(context);
  std::unique_ptr<uint8_t[]> owned(data);
  Counted counted{self->capsuleLock_, self->capsuleSeen_, self->capsules_};
  if (size <= 0) return;
  AudioPayloadDispatcher dispatcher;
  int32_t result = self->rtp_.Decode(data, static_cast<size_t>(size), dispatcher);
  Packet::Bytes payload;
  // Packets that arrive out of order are still used. Any other result, or a packet without audio
  // payload, leaves the payload empty and the buffer is dropped as handled.
  if ((result == RtpHelper::kSuccess || result == RtpHelper::kOutOfOrder) && dispatcher.audio) {
    payload = std::move(dispatcher.audio->bytes);
  }
  if (payload.empty()) return;
  self->HandleReceived(std::move(owned), payload);
}

// Counterpart of OnTransportPacket for data that carries no RTP wrapping: the whole datagram is
// the payload. Ownership and counting work the same way.
void Client::OnServerDatagram(uint8_t* data, int32_t size, void* context) {
  auto* self = static_cast<Client*>(context);
  std::unique_ptr<uint8_t[]> owned(data);
  Counted counted{self->capsuleLock_, self->capsuleSeen_, self->capsules_};
  if (size <= 0) return;
  self->HandleReceived(std::move(owned), Packet::Bytes(data, data + size));
}

void Client::HandleReceived(std::unique_ptr<uint8_t[]> buffer, const Packet::Bytes& payload) {
  // Audio goes to the engine here, ahead of the task queue, so playback does not wait for tasks
  // already pending. The task then gets the same payload for the remaining work. The payload must
  // not be empty, because FastPath reads its first byte, and must fit in the received buffer,
  // because it is copied back into it.
  FastPath(payload);
  // The payload goes back over the start of the received buffer for the task.
  std::memcpy(buffer.get(), payload.data(), payload.size());
  ClientTask task;
  task.kind = 0;
  task.name = "Network traffic";
  // From here the task carries the raw buffer, and its size is that of the payload, not of the
  // datagram as received.
  task.data = buffer.release();
  task.size = payload.size();
  Push(task);
}

void Client::PushToEngine(const uint8_t* data, uint32_t size, uint16_t sequence, uint32_t timestamp, bool marker) {
  // A negative conference id means the client has no conference in the engine yet, so early audio
  // is discarded.
  int32_t conference = conferenceId_;
  if (conference < 0 || devices_ == nullptr) return;
  devices_->PushPacket(conference, data, size, sequence, timestamp, marker);
}

void Client::FastPath(const Packet::Bytes& payload) {
  int32_t p = protocol_;
  try {
    // The same kind of packet has two layouts, chosen by the agreed protocol: AudioPos_3 for 3 and
    // 4, AudioPos_5 for 5 and 6. Neither branch has a sequence number or timestamp to give, so the
    // engine gets zeros.
    if ((p == 3 || p == 4) && payload[0] == Packet::AudioPos_3::kType) {
      Packet::AudioPos_3 pos(payload.data(), payload.size());
      PushToEngine(pos.coded_data, pos.coded_data_len, 0, 0, false);
    } else if ((p == 5 || p == 6) && payload[0] == Packet::AudioPos_5::kType) {
      Packet::AudioPos_5 pos(payload.data(), payload.size());
      PushToEngine(pos.coded_data, pos.coded_data_len, 0, 0, false);
    } else if (p == 255) {
      Packet::RTP inner(payload.data(), payload.size());
      // A peer using our own SSRC would make the two streams indistinguishable in RTP, so ours is
      // replaced. EngineFrame uses the new value from the next frame on.
      if (inner.ssrc == rtpSsrc_) rtpSsrc_ = static_cast<uint32_t>(std::rand());
      PushToEngine(inner.payload.data(), static_cast<uint32_t>(inner.payload.size()), inner.sequenceNumber,
                   inner.timestamp, inner.marker);
    }
  } catch (const Packet::Exception&) {
    // The dispatcher reports what it cannot decode.
  }
}

// ---- handshake ----

void Client::SendHandshake() {
  Packet::Handshake handshake;
  // The client offers everything it supports, and the server's choice comes back as the protocol
  // of the HandshakeResponse.
  handshake.fields[Packet::kSupportedProtocolsField] = SupportedVersions().ToString();
  log_->Log("OVCL37", INFO, "Sending message: %s", handshake.Describe().c_str());
  SendPackets(handshake.Encode());
}

void Client::OnHandshakeResponse(const uint8_t* data, size_t size) {
  // Parsing happens before the lock and before any member changes, so a response that throws
  // leaves the client as it was.
  Packet::HandshakeResponse response(data, size);
  Packet::HandshakeResponseRecord record = response.Read();
  ScopedLock guard(&handshakeLock_);
  log_->Log("OVCL38", INFO, "Received message: %s", response.Print().c_str());
  handshakeTimer_->Stop();
  // A repeated response only stops the retry timer. Going on would add the client to the engine a
  // second time.
  if (handshaked_) return;
  std::memset(externalId_, 0, sizeof externalId_);
  std::memcpy(externalId_, record.externalId.data(), std::min<size_t>(record.externalId.size(), 256));
  // The protocol must be stored before SetID, which reads it to decide whether the keep-alive
  // timer runs.
  protocol_ = record.protocol;
  SetID(record.internalId);
  // After a restart the id is often the same, which SetID leaves alone; the keep-alive that
  // the disconnect stopped must run again or the client never reconnects.
  if (protocol_ != 255 && clientId_ != kNoId && !natTimer_->IsRunning()) {
    natPeriod_ = kNatFastUs;
    natTimer_->Configure(0, kNatFastUs, 0, true);
  }
  int32_t result = devices_ != nullptr ? devices_->AddClient(this) : 28;
  lastError_ = result;
  // When the engine refuses the client, handshaked_ stays false and no setting is applied; the
  // reason is kept in lastError_.
  if (result != 0) return;
  // Set before the settings are applied, because the setters below check it: CheckRunning would
  // return 5, and the mute and gain setters would store their value without passing it to the
  // engine.
  handshaked_ = true;
  // Undoes the half-finished set-up: the client counts as neither started nor handshaked, and the
  // engine lets go of it again.
  auto fail = [&](int32_t r) {
    lastError_ = r;
    started_ = false;
    handshaked_ = false;
    devices_->RemoveClient(this);
  };
  if (config_.fec_delay != 0 || config_.fec_bitrate != 0) {
    int32_t r = applyFec();
    // Here -1 is applyFec's mark for a refused delay, which is tolerated. Any other non-zero
    // result ends the set-up.
    if (r != 0 && r != -1) return fail(r);
  }
  // A negative value means no minimum latency was ever set, so the engine keeps its own.
  if (downlinkMinLatency_ >= 0) {
    int32_t r = SetDownlinkMinimumLatency(downlinkMinLatency_);
    if (r != 0) return fail(r);
  }
  // All three calls run, in this order, while the list is being built; the loop only looks at the
  // results. A failed gain therefore does not prevent the mutes from being applied, and the first
  // error is the one reported. These calls push values that were stored before the handshake.
  for (int32_t r : {applyOutputGain(outputGain_), Mute(outputMuted_), MuteMic(inputMuted_)}) {
    if (r != 0) return fail(r);
  }
  {
    ScopedLock stats(&statsLock_);
    netStats_.SetProtocol(protocol_);
  }
  // The periodic work starts last, once every setting has been accepted, so a failed set-up has
  // none of these timers to stop. The RTCP timer has its own period and the other two run once a
  // second.
  for (Timer* t : {&telemetryTimer_, &statsTimer_, &rtcpTimer_}) (*t)->Configure(0, (*t == rtcpTimer_ ? kRtcpUs : kSecondUs), 0, true);
  if (dtmf_) dtmfTimer_->Configure(0, kDtmfUs, 0, true);
}

// FEC: a failing delay leaves the bitrate alone; a failing bitrate ends the set-up.
int32_t Client::applyFec() {
  // With protocol 255 SetFecDelay returns 21, which becomes -1 here, so a configured FEC does not
  // make the handshake fail there; the bitrate is then not tried at all.
  if (SetFecDelay(config_.fec_delay) != 0) return -1;
  return SetFecBitrate(config_.fec_bitrate);
}

// ---- NAT and the connected state ----

int32_t Client::SetID(uint64_t id) {
  ApiCallLog call(apiLog_, "OVCL::Client::SetID", "id: %s", FormatLogValue(id).c_str());
  if (!configured_) return LogApiResult(call, 4);
  // The same id again is a no-op that leaves the connection up. A new id drops the connection and
  // starts keep-alives at the fast rate until the server answers.
  if (clientId_ == id) return LogApiResult(call, 0);
  clientId_ = id;
  SetConnected(false);
  natPeriod_ = kNatFastUs;
  if (protocol_ != 255) natTimer_->Configure(0, kNatFastUs, 0, true);
  return LogApiResult(call, 0);
}

void Client::OnNatTimer() {
  if (clientId_ == kNoId) return;
  uint32_t codec = config_.codec;
  if (codec > 4) {
    log_->Log("OVCL24", WARNING, "Internal error. Unexpected codec when sending NAT (%u)", codec);
    return;
  }
  Packet::Nat nat;
  nat.id = Packet::LongId(0, clientId_);
  // Codec 0 is announced as 4, while 1 to 4 are sent unchanged.
  nat.codec_prefer = codec == 0 ? 4 : codec;
  // Armed before the packet goes out, so that a very quick reply finds the timer running and can
  // stop it.
  OneShot(natReplyLostTimer_, kNatReplyLostUs);
  SendPackets(nat.Encode());
}

// Each reply cancels the short reply-lost timer and, through SetConnected, restarts the longer
// no-reply timer. Only the first reply after a fast phase changes the sending rate.
void Client::OnNatReply() {
  natReplyLostTimer_->Stop();
  if (natPeriod_ != kNatNormalUs) {
    log_->Log("OVCL14", NOTICE, "Connection response from audio server, sending connections at normal rate");
    natPeriod_ = kNatNormalUs;
    natTimer_->SetPeriod(kNatNormalUs, 0);
  }
  SetConnected(true);
}

// First stage of losing the server: keep-alives speed up but the client still counts as connected.
// The check on the period avoids logging and resetting the timer again for every further lost
// reply.
void Client::OnConnectionLost() {
  if (!connected() || natPeriod_ == kNatFastUs) return;
  log_->Log("OVCL13", NOTICE, "Lost connection response from audio server, sending connections faster");
  natPeriod_ = kNatFastUs;
  natTimer_->SetPeriod(kNatFastUs, 0);
}

// Second stage: the client gives up the connection and returns to the normal rate. The keep-alives
// go on, so a later reply reconnects through OnNatReply.
void Client::OnNoConnectionResponse() {
  natPeriod_ = kNatNormalUs;
  natTimer_->SetPeriod(kNatNormalUs, 0);
  log_->Log("OVCL12", WARNING, "No connection response from server. Disconnecting");
  SetConnected(false);
}

void Client::SetConnected(bool connect) {
  ScopedLock guard(&statsLock_);
  bool was = stats_.connected_to_server != 0;
  if (connect) {
    if (!was) log_->Log("OVCL19", INFO, "Client connected to audio server");
    if (protocol_ != 255) {
      // Re-armed on every call with true, not just on the change to connected. It therefore fires
      // only after replies have been absent for the whole period.
      OneShot(noNatReplyTimer_, kNoNatReplyUs);
      dictSyncTimer_->Configure(0, kSecondUs, 0, true);
    }
  } else if (was) {
    log_->Log("OVCL20", INFO, "Client disconnected from audio server");
    if (protocol_ != 255) {
      noNatReplyTimer_->Stop();
      dictSyncTimer_->Stop();
    }
    // Round-trip figures belong to the connection that just ended, so they are cleared to keep
    // them out of the averages of the next one.
    totals_.last_rtt_to_as = 0;
    rttWindow_.Clear();
    delayRange_.Reset();
  }
  // The flag and the engine parameter are written even when the state did not change, so a
  // conference that appeared since the last call learns the current state.
  stats_.connected_to_server = connect ? 1 : 0;
  int32_t conference = conferenceId_;
  if (conference >= 0 && devices_ != nullptr) devices_->SetConferenceParam(conference, kParamConnected, connect ? 1 : 0);
}

// ---- telemetry ----

void Client::SendTelemetry() {
  if (!connected()) return;
  int32_t p = protocol_;
  if (p < 3 || p > 6) return;
  ScopedLock guard(&statsLock_);
  // The refresh fills the totals and jitter read below, so it has to come first, under the same
  // lock that keeps the report consistent.
  refreshStatistics();
  std::unique_ptr<Packet::ClientTelemetry> report;
  if (p == 3) {
    report = std::make_unique<Packet::ClientTelemetry>();
  } else {
    // The engine's downlink counters as the refresh copied them: disruptions and their events
    // are the fourth and fifth.
    auto four = std::make_unique<Packet::ClientTelemetry4>();
    four->disruptions = static_cast<uint16_t>(totals_.downlink_counter_4);
    four->disruption_events = static_cast<uint16_t>(totals_.downlink_counter_5);
    report = std::move(four);
  }
  // The sequence is issued by netStats_, which also receives the reply and yields the round trip,
  // so a report must not be numbered from anywhere else.
  report->timestamp_sequence = netStats_.NextSequence();
  report->jitter = static_cast<uint16_t>(stats_.in_jitter);
  // The packet fields hold 16 bits, so running counts wrap: an integer count of 65537 goes out as
  // 1.
  report->normal_packets = static_cast<uint16_t>(stats_.downlink_packet_played_count);
  report->concealed_packets = static_cast<uint16_t>(totals_.conceals_total);
  report->conceal_events = static_cast<uint16_t>(totals_.downlink_counter_3);
  report->delay_average = static_cast<uint16_t>(rttWindow_.Mean());
  report->request_ntl = true;
  report->last_ntl_sequence = ntl_ != nullptr ? ntl_->lastSequenceOf(conferenceId_) : 0;
  if (p != 3) log_->Log("OVCL35", DEBUG, "ClientTelemetry4 values:%s", static_cast<Packet::ClientTelemetry4&>(*report).Values().c_str());
  SendPackets(report->Encode());
}

void Client::OnTelemetryReply(const uint8_t* data, size_t size, bool four) {
  std::unique_ptr<Packet::ClientTelemetryReply> reply;
  if (four) {
    reply = std::make_unique<Packet::ClientTelemetryReply4>(data, size);
  } else {
    reply = std::make_unique<Packet::ClientTelemetryReply>(data, size);
  }
  ScopedLock guard(&statsLock_);
  // Without a calculator (no audio-server protocol agreed) nothing is computed.
  if (!netStats_.HasCalculator()) return;
  // The cast relies on the same flag that chose the type of the reply above. The results must be
  // read after this call, as must the round trip and the delta further down.
  const WindowResults& results =
      four ? netStats_.OnReply4(static_cast<Packet::ClientTelemetryReply4&>(*reply)) : netStats_.OnReply(*reply);
  if (ntl_ != nullptr && conferenceId_ >= 0) {
    ntl_->takeServerRecords(conferenceId_, protocolIdConvert(protocol_, config_.codec), reply->ntl);
  }
  int32_t delay = netStats_.GetRoundTrip();
  lastDelay_ = delay;
  totals_.last_rtt_to_as = static_cast<uint32_t>(delay);
  rttWindow_.Push(static_cast<uint32_t>(delay));
  delayRange_.Add(static_cast<uint32_t>(delay));
  stats_.out_jitter = reply->jitter;
  stats_.out_latency = reply->jitter_buffer_size;
  // Fractions, like the downlink's (Client::refreshStatistics).
  stats_.out_packet_loss_percent = results[0].lossRatio;
  stats_.out_packet_loss_burstiness = results[0].burstRatio;
  // The window indices do not follow the order of the fields: 0 feeds the plain figures, 2 the
  // responsive ones and 1 the 60s ones.
  stats_.out_packet_loss_percent_responsive = results[2].lossRatio;
  stats_.out_packet_loss_burstiness_responsive = results[2].burstRatio;
  stats_.out_packet_loss_percent_60s = results[1].lossRatio;
  stats_.out_packet_loss_burstiness_60s = results[1].burstRatio;
  stats_.out_correction_rate_60s = results[1].correctedRatio;
  const CounterSample& delta = netStats_.GetLastDelta();
  // These totals grow by what the latest reply added: deltas of 48 and then 50 make 98. The delta
  // must be added once per reply, or packets would be counted twice.
  stats_.uplink_packet_played_count += delta.counters[0];
  stats_.uplink_packet_loss_count += delta.counters[1];
  stats_.uplink_packet_corrected_count += delta.counters[2];
  stats_.uplink_packet_loss_event_count += delta.counters[3];
  if (four) {
    log_->Log("OVCL36", DEBUG, "ClientTelemetryReply4 values:%s",
              static_cast<Packet::ClientTelemetryReply4&>(*reply).Values().c_str());
  }
}

// ---- talkers ----

void Client::SendDictionarySync() {
  if (usingTalkingFlags_ == 0 || !connected()) return;
  Packet::DictionarySync sync;
  sync.ID = Packet::LongId(0, clientId_);
  sync.using_talking_flags = true;
  sync.dictionary_sequence = static_cast<uint8_t>(dictionaryVersion_.load());
  sync.dictionary_revert_request = revertRequest_ != 0;
  SendPackets(sync.Encode());
}

void Client::OnAudioPos3(const uint8_t* data, size_t size) {
  Packet::AudioPos_3 pos(data, size);
  // Without dictionary fields the packet says nothing about talkers, so the current list and its
  // expiry timer are left alone.
  if (!pos.using_dict_fields) return;
  std::map<Packet::LongId, float> current;
  {
    ScopedLock guard(&clientLock_);
    // The order matters: first the sequence is checked, then the changes are applied, and only
    // then are short ids looked up. A talker introduced by this packet is thus already known when
    // its level is read.
    dictionary34_.OnPeerSequence(pos.dictionary_sequence, !pos.talkerdictchanges.empty());
    dictionaryVersion_ = dictionary34_.NextSequence();
    for (const auto& change : pos.talkerdictchanges) dictionary34_.ApplyTalker(change.shortId, change.longId);
    for (const auto& talker : pos.talkers) {
      // A short id the dictionary cannot resolve is skipped, so it does not appear in the talker
      // list.
      if (auto id = dictionary34_.LookupShortId(talker.shortId)) current[*id] = TalkerLevel(talker.level);
    }
    // The request is not sent here; it travels with the next outgoing audio packet or
    // DictionarySync.
    revertRequest_ = dictionary34_.revertNeeded ? 1 : 0;
    // The new map replaces the old one entirely, so whoever is absent from this packet stops being
    // listed. If no more such packets come, the timer armed below empties the list through
    // ExpireTalkers.
    talkers34_.swap(current);
  }
  OneShot(talkerExpiryTimer_, kTalkerExpiryUs);
}

void Client::OnAudioPos5(const uint8_t* data, size_t size) {
  Packet::AudioPos_5 pos(data, size);
  if (!pos.using_dict_fields) return;
  std::map<std::string, float> current;
  {
    ScopedLock guard(&clientLock_);
    bool changes = false;
    // The dictionary takes one sequence for the whole packet, so it must be known whether any
    // stream brings changes before OnPeerSequence is called.
    for (const auto& stream : pos.streams_talking_info) changes |= !stream.updates.empty();
    dictionary56_.OnPeerSequence(pos.dictionary_sequence, changes);
    dictionaryVersion_ = dictionary56_.NextSequence();
    // Updates of all streams are applied before any talker is resolved, because a talker in one
    // stream may rely on a name that a later stream brings.
    for (const auto& stream : pos.streams_talking_info) {
      for (const auto& update : stream.updates) dictionary56_.ApplyTalker(update.shortId, update.name);
    }
    for (const auto& stream : pos.streams_talking_info) {
      for (const auto& talker : stream.talkers) {
        if (auto name = dictionary56_.LookupShortId(talker.shortId)) current[*name] = TalkerLevel(talker.level);
      }
    }
    revertRequest_ = dictionary56_.revertNeeded ? 1 : 0;
    talkers56_.swap(current);
  }
  OneShot(talkerExpiryTimer_, kTalkerExpiryUs);
}

void Client::ExpireTalkers() {
  ScopedLock guard(&clientLock_);
  talkers34_.clear();
  talkers56_.clear();
}

void Client::OnDictionarySyncReply(const uint8_t* data, size_t size) {
  Packet::DictionarySyncReply reply(data, size);
  ScopedLock guard(&clientLock_);
  if (protocol_ >= 5) {
    // A reply carries a sequence but no changes, hence false. It moves the version and may raise
    // or clear the revert request, while the talker list stays as it is.
    dictionary56_.OnPeerSequence(reply.dictionary_sequence, false);
    dictionaryVersion_ = dictionary56_.NextSequence();
    revertRequest_ = dictionary56_.revertNeeded ? 1 : 0;
  } else {
    dictionary34_.OnPeerSequence(reply.dictionary_sequence, false);
    dictionaryVersion_ = dictionary34_.NextSequence();
    revertRequest_ = dictionary34_.revertNeeded ? 1 : 0;
  }
}

void Client::OnNameUpdate(const uint8_t* data, size_t size) {
  Packet::NameUpdate update(data, size);
  for (const auto& [id, name] : update.names) talkerManager_.AddIdMapping(id, name);
}

// ---- restart and DTMF ----

void Client::OnRequest(const uint8_t* data, size_t size) {
  Packet::Request request(data, size);
  request.Command();
  log_->Log("OVCL38", INFO, "Received message: %s", request.Print().c_str());
  // The timers stop and the connection drops right away, while the restart itself is left to a
  // queued task and so does not run inside this packet's handling.
  StopTimersAndDisconnect();
  ClientTask task;
  task.kind = 4;
  task.name = "Restart Task";
  Push(task);
}

void Client::Restart() {
  if (module_) module_->Flush();
  if (devices_ != nullptr) devices_->RemoveClient(this);
  // Protocol 0 makes EngineFrame discard frames until a new handshake has agreed on a protocol.
  protocol_ = 0;
  Start();
}

void Client::SendDtmfPackets() {
  if (!dtmf_ || dtmf_->IsEmpty()) return;
  // At most one packet goes out per call, so the timer's period sets the pace of the DTMF events.
  if (auto packet = dtmf_->NextPacket()) SendPacket(*packet);
}

void Client::OnRtcpTimer() {
  if (rtcp_) rtcp_->SendReports();
}

int32_t Client::SendOutOfBandDtmf(const char* codes, uint32_t durationMs) {
  ApiCallLog call(apiLog_, "OVCL::Client::SendOutOfBandDtmf", "codes: %s, duration: %u", codes != nullptr ? codes : "(NULL)",
                  durationMs);
  if (codes == nullptr) return LogApiResult(call, 15);
  if (int32_t r = CheckRunning(); r != 0) return LogApiResult(call, r);
  std::string text(codes);
  if (durationMs == 0 || text.empty()) return LogApiResult(call, 14);
  // The whole string is checked before anything is queued, so an unsupported character never
  // leaves half a sequence behind. A refusal by the queue in the second loop is different: digits
  // queued before it stay queued.
  for (char c : text) {
    if (DtmfQueue::EventCode(c) == 255) return LogApiResult(call, 14);
  }
  for (char c : text) {
    if (!dtmf_ || !dtmf_->QueueDigit(c, durationMs)) return LogApiResult(call, 28);
  }
  return LogApiResult(call, 0);
}

int32_t Client::SendInbandDTMF(const uint32_t* tones, uint32_t count) {
  ApiCallLog call(apiLog_, "OVCL::Client::SendInbandDTMF", "tones: %s %s",
                  FormatLogValue(static_cast<const void*>(tones)).c_str(), FormatLogValue(count).c_str());
  if (tones == nullptr) return LogApiResult(call, 15);
  if (int32_t r = CheckRunning(); r != 0) return LogApiResult(call, r);
  for (uint32_t i = 0; i < count; ++i) {
    // Tones must be 0 to 15, and one bad entry rejects the whole array before the engine sees any
    // of it.
    if (tones[i] > 15) return LogApiResult(call, 14);
  }
  devices_->SendDtmf(conferenceId_, tones, count);
  return LogApiResult(call, 0);
}

int32_t Client::CancelInbandDTMF() {
  ApiCallLog call(apiLog_, "OVCL::Client::CancelInbandDTMF", "%s", "");
  if (int32_t r = CheckRunning(); r != 0) return LogApiResult(call, r);
  devices_->CancelDtmf(conferenceId_);
  return LogApiResult(call, 0);
}

// ---- bridging ----

int32_t Client::StartBridging(Client* other) {
  ApiCallLog call(apiLog_, "OVCL::Client::StartBridging", "client: %s",
                  FormatLogValue(static_cast<const void*>(other)).c_str());
  if (other == nullptr) return LogApiResult(call, 15);
  if (!configured_) return LogApiResult(call, 4);
  // Both clients must be started, but only this one is checked for a finished handshake. The state
  // checks precede the comparison with itself, so a client that is still shaking hands gets 5, not
  // 14, when passed to itself.
  if (!started_ || !other->started()) return LogApiResult(call, 8);
  if (!handshaked_) return LogApiResult(call, 5);
  if (other == this) return LogApiResult(call, 14);
  int32_t mine = conferenceId_, theirs = other->conferenceId();
  int32_t result = devices_->StartBridge(mine, theirs);
  // Known engine errors become specific results, -22 to 21 and -23 to 26; anything else is logged
  // and reported as 28.
  if (result == -22) return LogApiResult(call, 21);
  if (result == -23) return LogApiResult(call, 26);
  if (result != 0) {
    log_->Log("OVCL25", WARNING,
              "Internal erorr. Failed to start bridge between conference (%d) and conference (%d). Error: %d", mine,
              theirs, result);
    return LogApiResult(call, 28);
  }
  for (Client* c : {this, other}) {
    c->log_->Log("OVCL27", INFO, "Bridge between conference (%d) and conference (%d) started", mine, theirs);
  }
  return LogApiResult(call, 0);
}

int32_t Client::StopBridging(Client* other) {
  ApiCallLog call(apiLog_, "OVCL::Client::StopBridging", "client: %s",
                  FormatLogValue(static_cast<const void*>(other)).c_str());
  if (other == nullptr) return LogApiResult(call, 15);
  if (!configured_) return LogApiResult(call, 4);
  if (!started_ || !other->started()) return LogApiResult(call, 8);
  if (!handshaked_) return LogApiResult(call, 5);
  int32_t mine = conferenceId_, theirs = other->conferenceId();
  int32_t result = devices_->StopBridge(mine, theirs);
  if (result == -25) return LogApiResult(call, 27);
  if (result != 0) {
    log_->Log("OVCL26", WARNING,
              "Internal erorr. Failed to stop bridge between conference (%d) and conference (%d). Error: %d", mine,
              theirs, result);
    return LogApiResult(call, 28);
  }
  for (Client* c : {this, other}) {
    c->log_->Log("OVCL28", INFO, "Bridge between conference (%d) and conference (%d) stopped", mine, theirs);
  }
  return LogApiResult(call, 0);
}

// ---- per-call controls ----

int32_t Client::CheckRunning() {
  // The order decides which result a caller sees: not configured, then not started, then not
  // handshaked. A pass also implies that devices_ is set, since the handshake is only accepted
  // with one, which is why callers use it without a test.
  if (!configured_) return 4;
  if (!started_) return 8;
  if (!handshaked_) return 5;
  return 0;
}

// The two texts take their values in different orders: the failure text gets conference, value and
// error, the success text gets value and then conference. Engine result -8 means a rejected value
// and becomes 14 without a log line.
int32_t Client::SetEngineParam(uint32_t param, int32_t value, const char* failId, const char* failText,
                               const char* okId, const char* okText) {
  int32_t conference = conferenceId_;
  int32_t result = devices_->SetConferenceParam(conference, param, value);
  if (result == -8) return 14;
  if (result != 0) {
    log_->Log(failId, WARNING, failText, conference, value, result);
    return 28;
  }
  log_->Log(okId, INFO, okText, value, conference);
  return 0;
}

int32_t Client::SetFecDelay(int32_t value) {
  ApiCallLog call(apiLog_, "OVCL::Client::SetFecDelay", "FEC delay: %d", value);
  if (int32_t r = CheckRunning(); r != 0) return LogApiResult(call, r);
  if (protocol_ == 255) return LogApiResult(call, 21);
  return LogApiResult(call, SetEngineParam(kParamFecDelayBlocks, value, "OVCL31",
                                           "Internal erorr. Failed to set FEC delay for conference (%d). Requested FEC "
                                           "delay is (%d). Error: %d",
                                           "OVCL30", "FEC delay set to value (%d) for conference with id (%d)"));
}

int32_t Client::SetFecBitrate(int32_t value) {
  ApiCallLog call(apiLog_, "OVCL::Client::SetFecBitrate", "FEC bitrate: %d", value);
  if (int32_t r = CheckRunning(); r != 0) return LogApiResult(call, r);
  if (protocol_ == 255) return LogApiResult(call, 21);
  return LogApiResult(call, SetEngineParam(kParamFecBitrate, value, "OVCL33",
                                           "Internal erorr. Failed to set FEC bitrate for conference (%d). Requested "
                                           "FEC bitrate is (%d)kbps. Error: %d",
                                           "OVCL32", "FEC bitrate set to value (%d)kbps for conference with id (%d)"));
}

int32_t Client::SetMaxSilenceDuration(int32_t seconds) {
  ApiCallLog call(apiLog_, "OVCL::Client::SetMaxSilenceDuration", "Maximum silence duration: %d[s]", seconds);
  if (int32_t r = CheckRunning(); r != 0) return LogApiResult(call, r);
  return LogApiResult(call, SetEngineParam(kParamMaxSilenceDuration, seconds, "OVCL47",
                                           "Internal erorr. Failed to set maximum silence duration for conference (%d). "
                                           "Requested duration is (%d)s. Error: %d",
                                           "OVCL46", "Maximum silence duration set to value (%d)s for conference with id (%d)"));
}

int32_t Client::SetMinProbeDuration(int32_t ms) {
  ApiCallLog call(apiLog_, "OVCL::Client::SetMinProbeDuration", "Minimum probing duration: %d[ms]", ms);
  if (int32_t r = CheckRunning(); r != 0) return LogApiResult(call, r);
  return LogApiResult(call, SetEngineParam(kParamMinProbeDuration, ms, "OVCL45",
                                           "Internal erorr. Failed to set minimum duration of a network probing for "
                                           "conference (%d). Requested duration is (%d)ms. Error: %d",
                                           "OVCL44", "Minimum duration of a network probing set to value (%d)ms for "
                                                     "conference with id (%d)"));
}

int32_t Client::Mute(bool mute) {
  ApiCallLog call(apiLog_, "OVCL::Client::Mute", "mute: %s", FormatLogValue(mute).c_str());
  if (!configured_) return LogApiResult(call, 4);
  // Stored before the running check, so a mute requested early returns 0 and takes effect when
  // OnHandshakeResponse applies it.
  outputMuted_ = mute;
  if (!handshaked_ || !started_) return LogApiResult(call, 0);
  if (devices_->SetConferenceParam(conferenceId_, kParamOutMute, mute ? 1 : 0) != 0) {
    log_->Log("OVCL08", WARNING, "Internal error. Failed to set output mute (%d)", mute ? 1 : 0);
    return LogApiResult(call, 28);
  }
  return LogApiResult(call, 0);
}

int32_t Client::MuteMic(bool mute) {
  ApiCallLog call(apiLog_, "OVCL::Client::MuteMic", "mute: %s", FormatLogValue(mute).c_str());
  if (!configured_) return LogApiResult(call, 4);
  // Besides being applied at the handshake, this flag is read by UpdateNetworkProbing when it
  // decides whether normal probing may resume.
  inputMuted_ = mute;
  if (!handshaked_ || !started_) return LogApiResult(call, 0);
  if (devices_->SetConferenceParam(conferenceId_, kParamInMute, mute ? 1 : 0) != 0) {
    log_->Log("OVCL09", WARNING, "Internal error. Failed to set input mute (%d)", mute ? 1 : 0);
    return LogApiResult(call, 28);
  }
  return LogApiResult(call, 0);
}

int32_t Client::SetDownlinkMinimumLatency(int32_t ms) {
  ApiCallLog call(apiLog_, "OVCL::Client::SetDownlinkMinimumLatency", "Downlink min latency: %d", ms);
  int32_t min = 0, max = 0, def = 0;
  if (devices_->ConferenceParamRange(kParamDownlinkMinLatency, &min, &max, &def) != 0) return LogApiResult(call, 28);
  if (ms < min || ms > max) return LogApiResult(call, 14);
  int32_t conference = conferenceId_;
  // Without a conference the value is only range-checked and stored for the handshake to apply.
  // With one, it is stored only after the engine accepted it, so a failure keeps the previous
  // setting.
  if (conference >= 0) {
    int32_t result = devices_->SetConferenceParam(conference, kParamDownlinkMinLatency, ms);
    if (result != 0) {
      log_->Log("OVCL48", WARNING,
                "Internal erorr. Failed to set downlink min latency for conference (%d). Requested latency is (%d). "
                "Error: %d",
                conference, ms, result);
      return LogApiResult(call, 28);
    }
    log_->Log("OVCL48", INFO, "Downlink minimum latency set to value (%d) for conference with id (%d)", ms, conference);
  }
  downlinkMinLatency_ = ms;
  return LogApiResult(call, 0);
}

int32_t Client::SetOutputVolume(float volume) {
  ApiCallLog call(apiLog_, "OVCL::Client::SetOutputVolume", "volume: %s", FormatLogValue(volume).c_str());
  if (!configured_) return LogApiResult(call, 4);
  // Written as a negated range so that NaN, which fails every comparison, is rejected too.
  if (!(volume >= 0.0f && volume <= 4.0f)) return LogApiResult(call, 14);
  // Converts a linear factor to decibels: 1.0 gives 0 dB, 2.0 about 6 dB and 4.0 about 12 dB. Zero
  // gives minus infinity, which applyOutputGain raises to the engine's minimum.
  return LogApiResult(call, applyOutputGain(20.0f * std::log10(volume)));
}

int32_t Client::applyOutputGain(float dB) {
  if (!configured_) return 4;
  float min = 0, max = 0, def = 0;
  if (devices_->ConferenceParamRangeFloat(kParamOutGain, &min, &max, &def) == 0) {
    // NaN is handled apart because min and max compare values and would not bring it into range
    // reliably.
    dB = std::isnan(dB) ? min : std::min(std::max(dB, min), max);
  }
  // The clamped gain is what gets remembered, so the handshake later applies the same value that
  // would be used now.
  outputGain_ = dB;
  if (!started_ || !handshaked_) return 0;
  if (devices_->SetConferenceParamFloat(conferenceId_, kParamOutGain, dB) != 0) {
    log_->Log("OVCL06", WARNING, "Internal error. Failed to set output gain (%f)", static_cast<double>(dB));
    return 28;
  }
  return 0;
}

int32_t Client::SetRotation(int32_t degrees) {
  ApiCallLog call(apiLog_, "OVCL::Client::SetRotation", "rotation: %d", degrees);
  if (!configured_) return LogApiResult(call, 4);
  if (degrees < -1 || degrees > 359) {
    log_->Log("OVCL10", WARNING, "Internal error. Failed to set rotation (%d)", degrees);
    return LogApiResult(call, 14);
  }
  rotation_ = degrees;
  return LogApiResult(call, 0);
}

void Client::SetHardwareMicMute(bool muted) {
  // UpdateNetworkProbing takes this lock again on the same thread, so the lock has to be
  // re-entrant. The flag is set first because the event's decision reads it.
  ScopedLock guard(&probingLock_);
  hwMicMuted_ = muted;
  UpdateNetworkProbing(muted ? 3 : 2);
}

int32_t Client::ApplyProbingPair(int pair) {
  // The values lie in pairs of silence duration and probe duration: pair 1 uses entries 2 and 3.
  // If the second call fails, the first value stays in the engine, but the caller does not advance
  // its state.
  int32_t r = SetMaxSilenceDuration(probing_.values[2 * pair]);
  if (r != 0) return r;
  return SetMinProbeDuration(probing_.values[2 * pair + 1]);
}

int32_t Client::UpdateNetworkProbing(int32_t event) {
  ApiCallLog call(apiLog_, "OVCL::Client::UpdateNetworkProbing", "Network Probing Event: %d[s]", event);
  ScopedLock guard(&probingLock_);
  // State 0 holds until a first pair is applied; 1 follows the normal settings, 2 the muted ones
  // and 3 event 4. For example, a hardware mute (event 3) in state 1 applies pair 1 and moves to
  // 2, and the same event in state 2 or 3 does nothing.
  int32_t s = probingState_;
  bool app = inputMuted_, hw = hwMicMuted_;
  enum Action { kNone, kMuted, kNormal, kEvent4 } action = kNone;
  switch (event) {
    // Choosing kNormal is only a proposal, since the switch below still holds it back while a mute
    // is on. An unmute in state 2 with the other mute still set therefore stays in state 2.
    case 0: action = s == 2 ? kNormal : (hw ? kMuted : kNormal); break;
    case 1: action = s == 2 ? kNone : kMuted; break;
    case 2: action = s == 3 ? kNone : (s == 2 ? kNormal : (app ? kMuted : kNormal)); break;
    case 3: action = s <= 1 ? kMuted : kNone; break;
    case 4: action = s == 3 ? kNone : kEvent4; break;
    default: break;
  }
  int32_t result = 0;
  switch (action) {
    case kNone: break;
    case kMuted:
      result = ApplyProbingPair(1);
      if (result == 0) probingState_ = 2;
      break;
    case kEvent4:
      result = ApplyProbingPair(2);
      if (result == 0) probingState_ = 3;
      break;
    case kNormal:
      // Either mute blocks the return to normal, except from state 0, where some pair has to be
      // applied for the first time.
      if ((app || hw) && s != 0) break;
      // Leaving state 3 sets both durations to 0 instead of using pair 0. From state 1 neither
      // branch runs, so a repeated event makes no engine call.
      if (s == 3) {
        result = SetMaxSilenceDuration(0);
        if (result == 0) result = SetMinProbeDuration(0);
      } else if (s == 0 || s == 2) {
        result = ApplyProbingPair(0);
      }
      // As in the other cases, the state moves only on success, so the same event can be sent
      // again after a failure.
      if (result == 0) probingState_ = 1;
      break;
  }
  return LogApiResult(call, result);
}

}  // namespace OVCL
