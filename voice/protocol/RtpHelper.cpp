/*
 * Builds outgoing RTP, DTMF and RTCP packets and takes incoming ones apart for a dispatcher. The
 * Encode methods run under senderMutex_ and meet in MakeRtpPacket, which stamps SSRC, timestamp
 * and sequence number and counts the packet, before TransformRtp gets its turn. Decode runs under
 * receiverMutex_, follows one sequence line to find gaps, and keeps loss and jitter figures per
 * source once EnableRtcp was called. BuildReport turns those figures and the sender's counters
 * into a compound packet, while ProcessRtcp feeds the peer's report times back into the sources.
 * An SSRC given up after a collision waits in a list until a BYE carries it.
 */
#include "voice/protocol/RtpHelper.h"

#include <ctime>
#include <sstream>

#include "Filum/Util/Time.h"

using Filum::Util::ScopedLock;
using Packet::Bytes;

namespace {
// The voice product's name as the default CNAME.
constexpr char kDefaultSdesName[] = "OV Conference Client";
constexpr uint32_t kDtmfPacketMs = 20;
constexpr uint16_t kDtmfSamplesPerPacket = 160;  // 20 ms of the 8 kHz event clock
// The event's volume field has six bits, so 63 is the largest value that fits; larger requests are
// clamped instead of being cut by the mask in Write.
constexpr uint8_t kMaxDtmfVolume = 63;
// Decode takes a sequence jump of more than 50 in either direction for a restarted stream, not for
// loss or reordering.
constexpr int kResyncDistance = 50;
// The largest positive value of the signed 24-bit loss field in an RTCP report block.
constexpr uint32_t kMaxCumulativeLost = 0x7FFFFF;
constexpr uint8_t kMuLawSilence = 0xFF, kALawSilence = 0x55;
constexpr size_t kSilenceBytes = 160;

bool IsAudioId(uint32_t id) { return id <= 6 && id != RtpHelper::kNoPayloadId; }
// The middle 32 bits of an NTP time: 16 bits of seconds and 16 bits of fraction, the form RTCP
// uses for LSR and DLSR. One unit is 1/65536 second.
uint32_t Middle32(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }
}  // namespace

const char* RtpHelper::ResultName(int32_t code) {
  // The result code is the index, so the order of these texts has to follow the numbering of the
  // codes.
  static const char* const kNames[] = {
      "Call was successful",
      "The payload ID was not valid for the operation",
      "An invalid silence mode was supplied",
      "An internal payload type was not recognised",
      "The sample count provided was invalid",
      "This function is not supported",
      "Invalid RTP packet received",
      "Error while encoding RTP packet",
      "A null parameter was passed",
      "Packet received out of order",
      "RTCP must be enabled for this operation",
      "No last packet type available as no packets have been processed",
  };
  if (code < 0 || code >= static_cast<int32_t>(std::size(kNames))) return "An unknown error occurred";
  return kNames[code];
}

// Fills the four bytes of a telephone event; the caller provides the room. Code 5, end set, volume
// 10 and duration 800 give 05 8A 03 20. The reserved bit 0x40 is written as zero and ignored by
// Read.
void RtpHelper::DtmfEvent::Write(uint8_t* out) const {
  out[0] = code;
  out[1] = static_cast<uint8_t>((end ? 0x80 : 0) | (volume & 0x3F));
  out[2] = static_cast<uint8_t>(duration >> 8);
  out[3] = static_cast<uint8_t>(duration);
}

RtpHelper::DtmfEvent RtpHelper::DtmfEvent::Read(const uint8_t* in) {
  DtmfEvent event;
  event.code = in[0];
  event.end = (in[1] & 0x80) != 0;
  event.volume = in[1] & 0x3F;
  event.duration = static_cast<uint16_t>((in[2] << 8) | in[3]);
  return event;
}

std::string RtpHelper::DtmfEvent::ToString() const {
  std::ostringstream text;
  text << "DTMF Code: " << unsigned{code} << " duration " << duration << " volume ";
  Packet::PrintCharField(text, volume);
  text << (end ? " ended" : " continuing");
  return text.str();
}

RtpHelper::RtpHelper() : RtpHelper(static_cast<uint32_t>(std::time(nullptr))) {}

RtpHelper::RtpHelper(uint32_t seedSeconds) : sdesName_(kDefaultSdesName), generator_(seedSeconds) {
  ssrc_ = Draw15();
  nextSequence_ = static_cast<uint16_t>(Draw15());
  timestampBase_ = Draw15();
  reportTimestampBase_ = timestampBase_;
  reportTimestampOffset_ = 0;
  for (auto [id, type] : {std::pair<uint32_t, uint8_t>{0, 8}, {1, 0}, {2, 9}, {4, 18}, {5, 97}, {6, 98}, {8, 252},
                          {7, 101}})
    idToType_[id] = type;
  // The reverse map is derived from the forward one, so Decode accepts exactly the types that can
  // be sent.
  for (auto [id, type] : idToType_) typeToId_[type] = id;
}

// ---- configuration ----

int32_t RtpHelper::EnableRtcp() {
  rtcpEnabled_ = true;
  return kSuccess;
}

// Replaces both directions at once. If two pairs share an external type, the later one decides
// which id Decode sees.
int32_t RtpHelper::SetPayloadMap(const std::vector<std::pair<uint32_t, uint8_t>>& pairs) {
  idToType_.clear();
  typeToId_.clear();
  for (auto [id, type] : pairs) {
    idToType_[id] = type;
    typeToId_[type] = id;
  }
  // The cached outgoing type came from the old map and has to be looked up again; it becomes
  // kNoType if the new map lacks the outgoing id.
  outgoingType_ = ToExternalPayloadType(outgoingId_);
  return kSuccess;
}

int32_t RtpHelper::SetOutgoingPayloadType(uint32_t id) {
  uint8_t type = ToExternalPayloadType(id);
  // Checked before anything is stored, so a refused id leaves the previous outgoing type in force.
  if (id == kNoType || type == kNoType) return kUnknownPayloadType;
  outgoingId_ = id;
  outgoingType_ = type;
  return kSuccess;
}

int32_t RtpHelper::SetSamplesPerPacket(uint32_t count) {
  samplesPerPacket_ = count;
  return kSuccess;
}

int32_t RtpHelper::SetSilenceMode(uint32_t mode) {
  silenceMode_ = mode;
  return kSuccess;
}

int32_t RtpHelper::SetSdesName(const std::string& text) {
  sdesName_ = text;
  return kSuccess;
}

uint8_t RtpHelper::ToExternalPayloadType(uint32_t id) const {
  auto found = idToType_.find(id);
  return found == idToType_.end() ? kNoType : found->second;
}

RtpHelper::Statistics RtpHelper::GetStatistics() const {
  return {receivedPackets_.load(), receivedOctets_.load(), sentPackets_.load(), sentOctets_.load()};
}

// Starts a new stream identity and forgets the receive state and the report counters. The totals
// returned by GetStatistics, the payload map, the silence mode and the packet size are left as
// they are.
int32_t RtpHelper::Reset() {
  silent_ = true;
  ssrc_ = Draw15();
  nextSequence_ = static_cast<uint16_t>(Draw15());
  timestampBase_ = Draw15();
  timestampOffset_ = 0;
  reportTimestampBase_ = timestampBase_;
  reportTimestampOffset_ = 0;
  sources_.clear();
  givenUpSsrcs_.clear();
  reportPacketCount_ = 0;
  reportOctetCount_ = 0;
  started_ = processed_ = lastPacketValid_ = false;
  lastSequence_ = 0;
  expectedTimestamp_ = 0;
  lastPayloadType_ = 0;
  return kSuccess;
}

// ---- sending ----

void RtpHelper::RefreshReportTimestamp() {
  if (!rtcpEnabled_) return;
  reportTimestampBase_ = timestampBase_;
  reportTimestampOffset_ = timestampOffset_;
}

// Returns the full RTP timestamp, base plus offset, whereas AdvanceTimestamp returns the offset
// alone. The sum wraps at 32 bits, as RTP timestamps do.
uint32_t RtpHelper::SetTimestampOffset(uint32_t value) {
  timestampOffset_ = value;
  RefreshReportTimestamp();
  return timestampBase_ + timestampOffset_;
}

uint32_t RtpHelper::AdvanceTimestamp(uint32_t count) {
  timestampOffset_ += count;
  RefreshReportTimestamp();
  return timestampOffset_;
}

// Keeps two sets of counters: the running totals for GetStatistics, and the report counters, which
// start over in Reset and grow only while RTCP is on. The length is that of the payload, without
// the RTP header.
void RtpHelper::CountSent(size_t length) {
  sentPackets_ += 1;
  sentOctets_ += length;
  if (rtcpEnabled_) {
    reportOctetCount_ += static_cast<uint32_t>(length);
    reportPacketCount_ += 1;
  }
}

void RtpHelper::CountReceived(size_t length) {
  receivedPackets_ += 1;
  receivedOctets_ += length;
}

// The sequence number is taken and the packet counted here, before any transform. If TransformRtp
// then yields nothing, that number is already spent and the receiver sees a gap. Callers hold
// senderMutex_.
std::unique_ptr<Packet::RTP> RtpHelper::MakeRtpPacket(const Bytes& payload, uint8_t type, bool marker) {
  auto packet = std::make_unique<Packet::RTP>();
  packet->ssrc = ssrc_;
  packet->payload = payload;
  packet->payloadType = type;
  packet->marker = marker;
  packet->timestamp = timestampBase_ + timestampOffset_;
  packet->sequenceNumber = nextSequence_++;
  CountSent(payload.size());
  return packet;
}

std::unique_ptr<Packet::RTP> RtpHelper::BuildRtpPacket(const Bytes& payload, uint8_t type, bool marker) {
  return TransformRtp(MakeRtpPacket(payload, type, marker));
}

int32_t RtpHelper::AppendPacket(PacketList& out, const Bytes& payload, uint8_t type, bool marker) {
  std::unique_ptr<Packet::RTP> packet = BuildRtpPacket(payload, type, marker);
  if (!packet) return kEncodeFailed;
  out.push_back(std::move(packet));
  return kSuccess;
}

// Sends one payload at a timestamp offset given by the caller. With an explicit id the marker is
// used exactly as passed; without one it is also set when the stream was silent.
int32_t RtpHelper::Encode(PacketList& out, const Bytes& payload, uint32_t timestampOffset, bool marker,
                          std::optional<uint32_t> id) {
  ScopedLock lock(&senderMutex_);
  SetTimestampOffset(timestampOffset);
  uint8_t type = outgoingType_;
  if (id) {
    type = ToExternalPayloadType(*id);
  } else {
    // The first packet after a silence carries the marker.
    marker = marker || silent_;
  }
  if (AppendPacket(out, payload, type, marker) != kSuccess) return kEncodeFailed;
  // Cleared only after the packet was built, so after a failure the next attempt still carries the
  // marker.
  silent_ = false;
  return kSuccess;
}

// Unlike Encode, this leaves the timestamp and the silence state alone and sets no marker, so the
// packet shares the timestamp of the one before it unless something else moved the offset.
int32_t RtpHelper::EncodePayload(PacketList& out, const Bytes& payload, std::optional<uint32_t> id) {
  ScopedLock lock(&senderMutex_);
  return AppendPacket(out, payload, id ? ToExternalPayloadType(*id) : outgoingType_, false);
}

int32_t RtpHelper::EncodeData(PacketList& out, const Bytes& data) {
  ScopedLock lock(&senderMutex_);
  uint8_t type = ToExternalPayloadType(kDataId);
  if (type == kNoType) return kInvalidPayloadId;
  return AppendPacket(out, data, type, false);
}

int32_t RtpHelper::EncodeSilence(PacketList& out, std::optional<uint32_t> id) {
  ScopedLock lock(&senderMutex_);
  uint32_t internal = id ? *id : outgoingId_;
  uint8_t type = id ? ToExternalPayloadType(*id) : outgoingType_;
  if (internal != kPcmaId && internal != kPcmuId) return kUnknownPayloadType;
  // Mode 1 sends nothing and only notes the silence, which makes the next Encode without an id set
  // the marker. In the other modes a packet of G.711 silence goes out and the clock moves on by
  // one packet.
  if (silenceMode_ == 1) {
    silent_ = true;
    return kSuccess;
  }
  AdvanceTimestamp(samplesPerPacket_);
  Bytes silence(kSilenceBytes, internal == kPcmuId ? kMuLawSilence : kALawSilence);
  return AppendPacket(out, silence, type, false);
}

// Builds one packet of an event, for a caller that paces them itself by counting index up from 0
// until out.end tells it the closing packets have begun.
int32_t RtpHelper::EncodeDtmfPacket(DtmfPacket& out, uint8_t code, uint32_t durationMs, uint8_t volume,
                                    uint32_t index) {
  ScopedLock lock(&senderMutex_);
  uint8_t type = ToExternalPayloadType(kDtmfId);
  if (type == kNoType) return kNotSupported;
  // The last three packets of an event are its end packets.
  uint32_t count = durationMs / kDtmfPacketMs + (durationMs % kDtmfPacketMs != 0 ? 3 : 2);
  if (index >= count) return kInvalidSampleCount;

  DtmfEvent event;
  event.code = code;
  event.volume = std::min(volume, kMaxDtmfVolume);
  event.end = index + 3 >= count;
  event.duration = event.end ? static_cast<uint16_t>(durationMs * 8) : static_cast<uint16_t>((index + 1) * kDtmfSamplesPerPacket);
  Bytes payload(DtmfEvent::kSize);
  event.Write(payload.data());

  std::unique_ptr<Packet::RTP> packet = MakeRtpPacket(payload, type, index == 0);
  if (index == 0) {
    uint32_t t = packet->timestamp;
    // Two events started without media between them would get the same timestamp, and a receiver
    // would take the second for a repeat of the first. Moving the clock by one packet keeps them
    // apart.
    if (t == lastDtmfTimestamp_) {
      AdvanceTimestamp(samplesPerPacket_);
      t = timestampBase_ + timestampOffset_;
    }
    lastDtmfTimestamp_ = currentDtmfTimestamp_ = t;
  }
  // Every packet carries the event's start; set before protection so the tag covers it.
  packet->timestamp = currentDtmfTimestamp_;
  packet = TransformRtp(std::move(packet));
  if (!packet) return kEncodeFailed;
  if (event.end) {
    CountSent(payload.size());
    CountSent(payload.size());
  }
  out.packet = std::move(packet);
  out.end = event.end;
  return kSuccess;
}

// Builds the whole event in one call. The offset does not move inside the loop, so all packets
// share the start timestamp, as telephone events require. A duration of 0 adds no packet and still
// returns kSuccess; packets added before a failure stay in the list.
int32_t RtpHelper::EncodeDtmfEvent(PacketList& out, uint8_t code, uint32_t durationMs, uint8_t volume) {
  ScopedLock lock(&senderMutex_);
  uint8_t type = ToExternalPayloadType(kDtmfId);
  if (type == kNoType) return kNotSupported;
  uint32_t count = durationMs / kDtmfPacketMs + (durationMs % kDtmfPacketMs != 0 ? 1 : 0);
  uint32_t samplesPerMs = samplesPerPacket_ / kDtmfPacketMs;
  uint32_t remaining = durationMs;
  for (uint32_t i = 1; i <= count; ++i) {
    DtmfEvent event;
    event.code = code;
    // With 160 samples per packet, 50 ms gives three steps with durations 160, 320 and 50 * 8 =
    // 400; the last step is partial, so it uses the exact length.
    event.duration = static_cast<uint16_t>(remaining >= kDtmfPacketMs ? samplesPerPacket_ * i : durationMs * samplesPerMs);
    event.volume = std::min(volume, kMaxDtmfVolume);
    event.end = i == count;
    remaining = remaining >= kDtmfPacketMs ? remaining - kDtmfPacketMs : 0;
    Bytes payload(DtmfEvent::kSize);
    event.Write(payload.data());
    // The end packet goes out three times, each copy with its own sequence number, so that losing
    // one does not leave the tone running. The marker is set on the very first packet only.
    for (int copy = 0; copy < (event.end ? 3 : 1); ++copy) {
      if (AppendPacket(out, payload, type, i == 1 && copy == 0) != kSuccess) return kEncodeFailed;
    }
  }
  return kSuccess;
}

// ---- receiving ----

int32_t RtpHelper::ParseRtp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTP>& out) {
  try {
    out = std::make_unique<Packet::RTP>(data, size);
  } catch (const Packet::Exception&) {
    out.reset();
    return kInvalidPacket;
  }
  return kSuccess;
}

int32_t RtpHelper::ParseRtcp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTCP>& out) {
  try {
    out = std::make_unique<Packet::RTCP>(data, size);
  } catch (...) {
    out.reset();
    return kInvalidPacket;
  }
  return kSuccess;
}

// Called when a received packet carries our own SSRC. The old id is queued for a BYE, and the
// added 1 makes the new id differ even when the draw is 0.
uint32_t RtpHelper::ChangeSsrc() {
  uint32_t old = ssrc_;
  givenUpSsrcs_.push_back(old);
  ssrc_ = old + 1 + Draw15();
  return ssrc_;
}

uint8_t RtpHelper::LastPayloadType() {
  ScopedLock lock(&receiverMutex_);
  if (!processed_) return kLastTypeNone;
  if (!lastPacketValid_) return kLastTypeInvalid;
  return lastPayloadType_;
}

// Returns null while RTCP is off, so callers have to test the result. New sources go to the front
// and lookups do not reorder, so a full list drops the source that was added first. The pointer
// holds only until the list changes.
RtpHelper::Source* RtpHelper::FindOrAddSource(uint32_t ssrc) {
  if (!rtcpEnabled_) return nullptr;
  for (Source& source : sources_)
    if (source.ssrc == ssrc) return &source;
  if (sources_.size() >= kMaxSources) sources_.pop_back();
  Source& added = sources_.emplace_front();
  added.ssrc = ssrc;
  return &added;
}

// Keeps the interarrival jitter of RFC 3550 in timestamp units, scaled by 16 so that the integer
// steps keep their fraction; BuildReport shifts the scale out again.
void RtpHelper::UpdateJitter(Source& source, uint32_t timestamp) {
  int64_t now = Filum::Util::GetUtcTimeMs();
  if (source.waitingFirstArrival) {
    source.firstArrivalMs = now;
    source.waitingFirstArrival = false;
    // The first transit is the reference of the next difference, as RFC 3550 A.8 keeps it.
    source.previousTransit = 0u - timestamp;
    return;
  }
  uint64_t elapsed = static_cast<uint64_t>(now - source.firstArrivalMs);
  // With 160 samples per packet one millisecond is 8 units. If the first packet had timestamp 1000
  // and the next, 1160, arrives 25 ms later, transit goes from -1000 to 200 - 1160 = -960, a
  // difference of 40. Unsigned wraparound keeps the difference right when the timestamp itself
  // wraps.
  uint32_t transit = static_cast<uint32_t>(elapsed * samplesPerPacket_ / kDtmfPacketMs) - timestamp;
  int32_t difference = static_cast<int32_t>(transit - source.previousTransit);
  uint32_t d = difference < 0 ? 0u - static_cast<uint32_t>(difference) : static_cast<uint32_t>(difference);
  source.previousTransit = transit;
  source.jitter += d - ((source.jitter + 8) >> 4);
}

// Parses one packet, places it in the sequence, and hands its payload to the dispatcher, followed
// by OnLoss with lost frames and lost packets. The dispatcher is called with receiverMutex_ held,
// so a slow handler also delays BuildReport and ProcessRtcp.
int32_t RtpHelper::Decode(const uint8_t* data, size_t size, PayloadDispatcher& dispatcher) {
  ScopedLock lock(&receiverMutex_);
  processed_ = true;
  std::unique_ptr<Packet::RTP> packet;
  if (ParseRtp(data, size, packet) != kSuccess || !packet) {
    lastPacketValid_ = false;
    return kInvalidPacket;
  }
  lastPacketValid_ = true;
  lastPayloadType_ = packet->payloadType;
  auto mapped = typeToId_.find(packet->payloadType);
  if (mapped == typeToId_.end()) return kInvalidPayloadId;
  const uint32_t id = mapped->second;
  if (packet->ssrc == ssrc_) ChangeSsrc();

  const uint16_t sequence = packet->sequenceNumber;
  // Pretending that the number before this one was the last seen makes the first packet arrive in
  // order, with delta 1 and no loss.
  if (!started_) {
    lastSequence_ = static_cast<uint16_t>(sequence - 1);
    expectedTimestamp_ = packet->timestamp;
  }
  Source* source = FindOrAddSource(packet->ssrc);
  if (source != nullptr) {
    source->received += 1;
    source->active = true;
    if (!source->initialised) {
      source->initialised = true;
      source->highestSequence = static_cast<uint16_t>(sequence - 1);
    }
  }
  // The signed 16-bit difference survives the wrap: from 65535 to 2 is a delta of 3, which means
  // two packets are missing. A late packet comes out negative and a duplicate as 0.
  int32_t delta = static_cast<int16_t>(static_cast<uint16_t>(sequence - lastSequence_));
  if (delta > kResyncDistance || delta < -kResyncDistance) {
    lastSequence_ = static_cast<uint16_t>(sequence - 1);
    expectedTimestamp_ = packet->timestamp;
    delta = 1;
  }
  int32_t result = kSuccess;
  bool gap = false;
  if (delta > 0) {
    lastSequence_ = sequence;
    if (source != nullptr) source->highestSequence = sequence;
    gap = delta > 1;
  } else if (delta < 0 || started_) {
    result = kOutOfOrder;
  }
  started_ = true;

  int32_t lostFrames = 0;
  if (id > kDataId) {
    dispatcher.OnLoss(0, delta - 1);
    return kUnknownError;
  }
  if (id == kDtmfId) {
    auto dtmf = std::make_unique<DtmfPayload>();
    dtmf->timestamp = packet->timestamp;
    dtmf->sequence = sequence;
    dtmf->ssrc = packet->ssrc;
    // A payload may hold several events back to back; the bound leaves out a trailing piece
    // shorter than one event, so Read does not run past the payload.
    for (size_t at = 0; at + DtmfEvent::kSize <= packet->payload.size(); at += DtmfEvent::kSize)
      dtmf->events.push_back(DtmfEvent::Read(packet->payload.data() + at));
    CountReceived(dtmf->Size());
    dispatcher.OnDtmf(dtmf);
  } else if (id == kDataId) {
    auto dataPayload = std::make_unique<DataPayload>();
    dataPayload->bytes = std::move(packet->payload);
    CountReceived(dataPayload->Size());
    dispatcher.OnData(dataPayload);
  } else if (IsAudioId(id)) {
    int32_t tsDelta = static_cast<int16_t>(static_cast<uint16_t>(packet->timestamp - expectedTimestamp_));
    if (packet->payload.empty()) {
      dispatcher.OnLoss(0, delta - 1);
      return kInvalidPacket;
    }
    // A marker means talk resumes after silence, so the timestamp jump is not lost audio.
    // Otherwise, with 160 samples per packet, an expected timestamp of 1160 and an actual one of
    // 1480 give 320 / 160 = 2 lost frames.
    if (gap && !packet->marker) {
      // Without a frame length a gap counts as one frame either way.
      lostFrames = samplesPerPacket_ != 0 ? tsDelta / static_cast<int32_t>(samplesPerPacket_) : 0;
      if (lostFrames == 0 && tsDelta != 0) lostFrames = tsDelta > 0 ? 1 : -1;
    }
    auto audio = std::make_unique<AudioPayload>();
    audio->id = id;
    audio->timestamp = packet->timestamp;
    audio->sequence = sequence;
    audio->ssrc = packet->ssrc;
    audio->samplesPerPacket = samplesPerPacket_;
    audio->marker = packet->marker;
    audio->bytes = std::move(packet->payload);
    expectedTimestamp_ = packet->timestamp + samplesPerPacket_;
    if (source != nullptr) UpdateJitter(*source, packet->timestamp);
    CountReceived(audio->Size());
    dispatcher.OnAudio(audio);
  }
  // Only forward gaps add to the loss, so a delta of 4 adds 3. A packet that turns up late does
  // not take its share back.
  if (delta > 1 && source != nullptr) source->cumulativeLost += static_cast<uint32_t>(delta - 1);
  dispatcher.OnLoss(lostFrames, delta - 1);
  return result;
}

// ---- RTCP ----

uint64_t RtpHelper::NtpTime(int64_t utcMs) {
  // Moves the epoch from 1970 to 1900, as NTP counts.
  uint32_t seconds = static_cast<uint32_t>(utcMs / 1000 + 2208988800ll);
  // One millisecond is about 2^32 / 1000 units. 500 ms gives 2147483500, just under half a second,
  // and 999 ms still fits in 32 bits.
  uint32_t fraction = static_cast<uint32_t>(utcMs % 1000) * 4294967u;
  return (uint64_t{seconds} << 32) | fraction;
}

uint64_t RtpHelper::NtpNow() { return NtpTime(Filum::Util::GetUtcTimeMs()); }

int32_t RtpHelper::BuildReport(PacketList& out) {
  ScopedLock lock(&receiverMutex_);
  if (!rtcpEnabled_) return kRtcpDisabled;
  using namespace Packet::RTCPElements;
  auto rtcp = std::make_unique<Packet::RTCP>(ssrc_.load());

  // RFC 3550 §6.1: a compound starts with its report; a BYE ends it.
  auto report = std::make_unique<ServerReport>();
  report->senderSsrc = ssrc_;
  uint64_t now = NtpNow();
  report->ntpTimestamp = now;
  report->rtpTimestamp = reportTimestampBase_ + reportTimestampOffset_;
  report->packetCount = reportPacketCount_;
  report->octetCount = reportOctetCount_;
  for (auto it = sources_.begin(); it != sources_.end();) {
    // A source not heard since it was last reported is dropped here, which also ends its loss and
    // jitter history.
    if (!it->active) {
      it = sources_.erase(it);
      continue;
    }
    // Sources beyond the block limit keep their active flag, so they stay listed for a later
    // report.
    if (report->blocks.size() < kMaxReportBlocks) {
      Source& s = *it;
      ReportBlock block;
      block.ssrc = s.ssrc;
      block.cumulativeLost = std::min(s.cumulativeLost, kMaxCumulativeLost);
      uint32_t receivedDelta = s.received - s.receivedAtLastReport;
      uint32_t lostDelta = s.cumulativeLost - s.lostAtLastReport;
      // The share lost since the last report, in 1/256: 95 received and 5 lost give 5 * 256 / 100
      // = 12. With at least one packet received the quotient stays below 256 and fits the byte.
      block.fractionLost =
          receivedDelta == 0 ? 0
                             : static_cast<uint8_t>((uint64_t{lostDelta} * 256) / (uint64_t{receivedDelta} + lostDelta));
      s.receivedAtLastReport = s.received;
      s.lostAtLastReport = s.cumulativeLost;
      block.highestSequence = ((s.received / 65535) << 16) | s.highestSequence;
      block.jitter = s.jitter >> 4;
      // Filled only after ProcessRtcp has stored a sender report from this source. The peer needs
      // both values for its round-trip time; a delay of 2 seconds reads 131072.
      if (s.lastSrNtp != 0 || s.lastSrArrivalNtp != 0) {
        block.lsr = Middle32(s.lastSrNtp);
        block.dlsr = Middle32(now) - Middle32(s.lastSrArrivalNtp);
      }
      report->blocks.push_back(block);
      s.active = false;
    }
    ++it;
  }
  rtcp->elements.push_back(std::move(report));

  auto sdes = std::make_unique<SDESPacket>();
  SDESPacket::Chunk& chunk = sdes->chunks.emplace_back();
  chunk.ssrc = ssrc_;
  chunk.items.push_back({SDESPacket::kCname, sdesName_});
  rtcp->elements.push_back(std::move(sdes));

  if (!givenUpSsrcs_.empty()) {
    auto bye = std::make_unique<ByePacket>();
    bye->ssrcs = std::move(givenUpSsrcs_);
    bye->count = static_cast<uint8_t>(std::min<size_t>(bye->ssrcs.size(), 255));
    // A moved-from vector has no guaranteed content, so it is emptied explicitly; each given-up
    // SSRC is then announced once.
    givenUpSsrcs_.clear();
    rtcp->elements.push_back(std::move(bye));
  }

  std::unique_ptr<Packet::RTCP> transformed = TransformRtcp(std::move(rtcp));
  if (!transformed) return kUnknownError;
  out.push_back(std::move(transformed));
  return kSuccess;
}

int32_t RtpHelper::ProcessRtcp(const uint8_t* data, size_t size) {
  ScopedLock lock(&receiverMutex_);
  if (!rtcpEnabled_) return kRtcpDisabled;
  std::unique_ptr<Packet::RTCP> packet;
  if (ParseRtcp(data, size, packet) != kSuccess || !packet) return kInvalidPacket;
  using namespace Packet::RTCPElements;
  for (const auto& element : packet->elements) {
    if (element->Type() == ServerReport::kType) {
      const auto& report = static_cast<const ServerReport&>(*element);
      // Both times are stored together: the peer's own stamp, to be echoed, and our arrival time,
      // from which BuildReport measures the delay.
      if (Source* source = FindOrAddSource(report.senderSsrc)) {
        source->lastSrNtp = report.ntpTimestamp;
        source->lastSrArrivalNtp = NtpNow();
      }
    } else if (element->Type() == ByePacket::kType) {
      for (uint32_t gone : static_cast<const ByePacket&>(*element).ssrcs) {
        for (auto it = sources_.begin(); it != sources_.end(); ++it) {
          if (it->ssrc == gone) {
            sources_.erase(it);
            // Erasing invalidates the iterator, so the search has to stop here; FindOrAddSource
            // keeps at most one entry per SSRC anyway.
            break;
          }
        }
      }
    }
  }
  return kSuccess;
}

// Puts the current SSRC first and then those given up but not yet announced, and takes the latter
// off the list so that no later report repeats them.
std::unique_ptr<Packet::RTCP> RtpHelper::BuildBye(const std::string& reason) {
  auto rtcp = std::make_unique<Packet::RTCP>(ssrc_.load());
  auto bye = std::make_unique<Packet::RTCPElements::ByePacket>();
  bye->ssrcs.push_back(ssrc_);
  bye->ssrcs.insert(bye->ssrcs.end(), givenUpSsrcs_.begin(), givenUpSsrcs_.end());
  givenUpSsrcs_.clear();
  bye->count = static_cast<uint8_t>(std::min<size_t>(bye->ssrcs.size(), 255));
  bye->reason = reason;
  rtcp->elements.push_back(std::move(bye));
  return rtcp;
}

std::ostream& RtpHelper::Dump(std::ostream& out, const std::string& prefix) {
  out << prefix << "Samples per packet: " << samplesPerPacket_ << " Outgoing audio type: " << unsigned{outgoingType_}
      << " Silence mode: " << silenceMode_ << "\n";
  out << prefix << "Current SSRC: " << ssrc_ << " Next Sequence: " << nextSequence_
      << " Timestamp: " << (timestampBase_ + timestampOffset_) << (silent_ ? " Silent " : " Not Silent ") << "\n";
  out << prefix << "Internal to external translation: ";
  // The conversion to unsigned prints the type as a number; a uint8_t would go to the stream as a
  // character.
  for (auto [id, type] : idToType_) out << id << "->" << unsigned{type} << " ";
  out << "\n" << prefix << "External to internal translation: ";
  for (auto [type, id] : typeToId_) out << unsigned{type} << "->" << id << " ";
  out << "\n";
  return out;
}
