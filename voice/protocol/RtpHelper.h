// The RTP session of one audio client: wraps payloads (audio, DTMF events, data,
// silence) into RTP packets with the session's SSRC, sequence and timestamp; parses
// received packets, checks their order and hands typed payloads with a loss report to a
// dispatcher; with RTCP on, keeps reception statistics of up to three sources and builds
// and reads sender-report compounds. Sending and receiving run on different threads,
// each side under its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Filum/Util/Lock.h"
#include "voice/protocol/RtpPacket.h"

class RtpHelper {
 public:
  enum Result : int32_t {
    kSuccess = 0,
    kInvalidPayloadId = 1,
    kInvalidSilenceMode = 2,
    kUnknownPayloadType = 3,
    kInvalidSampleCount = 4,
    kNotSupported = 5,
    kInvalidPacket = 6,
    kEncodeFailed = 7,
    kNullParameter = 8,
    kOutOfOrder = 9,
    kRtcpDisabled = 10,
    kNoLastPacketType = 11,
    kUnknownError = 12,
  };
  static const char* ResultName(int32_t code);

  // Internal payload ids.
  static constexpr uint32_t kPcmaId = 0, kPcmuId = 1, kG722Id = 2, kNoPayloadId = 3, kG729Id = 4, kOvc2Id = 5,
                            kIlbcId = 6, kDtmfId = 7, kDataId = 8;
  static constexpr uint8_t kNoType = 255;
  static constexpr uint8_t kLastTypeNone = 254, kLastTypeInvalid = 253;

  // One RFC 4733 event: code, duration in timestamp units, volume (attenuation 0..63 dBm0).
  struct DtmfEvent {
    static constexpr size_t kSize = 4;
    uint8_t code = 0;
    uint16_t duration = 0;
    uint8_t volume = 0;
    bool end = false;
    void Write(uint8_t* out) const;
    static DtmfEvent Read(const uint8_t* in);
    std::string ToString() const;
  };

  class Payload {
   public:
    virtual ~Payload() = default;
    virtual size_t Size() const = 0;
    uint32_t id = 0;
    uint32_t timestamp = 0;
    uint32_t sequence = 0;
    uint32_t ssrc = 0;
  };
  class AudioPayload : public Payload {
   public:
    size_t Size() const override { return bytes.size(); }
    Packet::Bytes bytes;
    uint32_t samplesPerPacket = 0;
    bool marker = false;
  };
  class DataPayload : public Payload {
   public:
    DataPayload() { id = kDataId; }
    size_t Size() const override { return bytes.size(); }
    Packet::Bytes bytes;
  };
  class DtmfPayload : public Payload {
   public:
    DtmfPayload() { id = kDtmfId; }
    size_t Size() const override { return DtmfEvent::kSize * events.size(); }
    std::vector<DtmfEvent> events;
  };

  // Receives what Decode delivers. A handler may take the payload over; what it leaves is
  // destroyed after the call.
  class PayloadDispatcher {
   public:
    virtual ~PayloadDispatcher() = default;
    virtual void OnData(std::unique_ptr<DataPayload>& payload) {}
    virtual void OnOtherPayload(std::unique_ptr<Payload>& payload) {}
    virtual void OnDtmf(std::unique_ptr<DtmfPayload>& payload) {}
    virtual void OnAudio(std::unique_ptr<AudioPayload>& payload) {}
    virtual void OnLoss(int32_t lostFrames, int32_t lostPackets) {}
  };

  struct Statistics {
    uint32_t receivedPackets = 0;
    uint64_t receivedOctets = 0;
    uint32_t sentPackets = 0;
    uint64_t sentOctets = 0;
  };

  using PacketList = std::vector<std::unique_ptr<Packet::Packet>>;
  struct DtmfPacket {
    std::unique_ptr<Packet::RTP> packet;
    bool end = false;
  };

  // Seeds its generator with the time in whole seconds.
  RtpHelper();
  // The same with a given seed, so that tests can stand for "the same second".
  explicit RtpHelper(uint32_t seedSeconds);
  RtpHelper(const RtpHelper&) = delete;
  RtpHelper& operator=(const RtpHelper&) = delete;

  virtual std::ostream& Dump(std::ostream& out, const std::string& prefix);
  virtual ~RtpHelper() = default;
  virtual std::unique_ptr<Packet::RTCP> BuildBye(const std::string& reason);
  virtual std::unique_ptr<Packet::RTP> BuildRtpPacket(const Packet::Bytes& payload, uint8_t type, bool marker);
  virtual int32_t ParseRtp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTP>& out);
  virtual std::unique_ptr<Packet::RTCP> TransformRtcp(std::unique_ptr<Packet::RTCP> packet) { return packet; }
  virtual int32_t ParseRtcp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTCP>& out);
  virtual uint32_t ChangeSsrc();

  // Configuration, before traffic.
  int32_t EnableRtcp();
  int32_t SetPayloadMap(const std::vector<std::pair<uint32_t, uint8_t>>& pairs);
  int32_t SetOutgoingPayloadType(uint32_t id);
  int32_t SetSamplesPerPacket(uint32_t count);
  int32_t SetSilenceMode(uint32_t mode);
  int32_t SetSdesName(const std::string& text);
  uint8_t ToExternalPayloadType(uint32_t id) const;
  bool IsPayloadIdMapped(uint32_t id) const { return ToExternalPayloadType(id) != kNoType; }
  Statistics GetStatistics() const;
  int32_t Reset();

  // Sending side.
  int32_t Encode(PacketList& out, const Packet::Bytes& payload, uint32_t timestampOffset, bool marker,
                 std::optional<uint32_t> id = std::nullopt);
  int32_t EncodePayload(PacketList& out, const Packet::Bytes& payload, std::optional<uint32_t> id = std::nullopt);
  int32_t EncodeData(PacketList& out, const Packet::Bytes& data);
  int32_t EncodeSilence(PacketList& out, std::optional<uint32_t> id = std::nullopt);
  int32_t EncodeDtmfEvent(PacketList& out, uint8_t code, uint32_t durationMs, uint8_t volume);
  int32_t EncodeDtmfPacket(DtmfPacket& out, uint8_t code, uint32_t durationMs, uint8_t volume, uint32_t index);
  uint32_t SetTimestampOffset(uint32_t value);
  uint32_t AdvanceTimestamp(uint32_t count);

  // Receiving side and RTCP.
  int32_t Decode(const uint8_t* data, size_t size, PayloadDispatcher& dispatcher);
  uint8_t LastPayloadType();
  int32_t BuildReport(PacketList& out);
  int32_t ProcessRtcp(const uint8_t* data, size_t size);

  // NTP time of a UTC millisecond count: seconds since 1900 high, fraction low.
  static uint64_t NtpTime(int64_t utcMs);
  static uint64_t NtpNow();

  uint32_t Ssrc() const { return ssrc_; }
  uint32_t SamplesPerPacket() const { return samplesPerPacket_; }

 protected:
  // Protects an RTP packet that is complete; the plain helper hands it back as it is.
  virtual std::unique_ptr<Packet::RTP> TransformRtp(std::unique_ptr<Packet::RTP> packet) { return packet; }
  std::unique_ptr<Packet::RTP> MakeRtpPacket(const Packet::Bytes& payload, uint8_t type, bool marker);

 private:
  struct Source {
    uint32_t ssrc = 0;
    uint32_t lostAtLastReport = 0;
    uint32_t receivedAtLastReport = 0;
    uint16_t highestSequence = 0;
    uint64_t lastSrNtp = 0;
    uint64_t lastSrArrivalNtp = 0;
    int64_t firstArrivalMs = 0;
    uint32_t received = 0;
    uint32_t cumulativeLost = 0;
    uint32_t previousTransit = 0;
    uint32_t jitter = 0;  // scaled by 16
    bool active = true;
    bool initialised = false;
    bool waitingFirstArrival = true;
  };
  static constexpr size_t kMaxSources = 3;
  static constexpr size_t kMaxReportBlocks = 4;

  uint32_t Draw15() { return generator_() & 0x7FFF; }
  int32_t AppendPacket(PacketList& out, const Packet::Bytes& payload, uint8_t type, bool marker);
  void CountSent(size_t length);
  void CountReceived(size_t length);
  void RefreshReportTimestamp();
  Source* FindOrAddSource(uint32_t ssrc);
  void UpdateJitter(Source& source, uint32_t timestamp);

  // Sending side, under senderMutex_.
  Filum::Util::Mutex senderMutex_;
  uint32_t lastDtmfTimestamp_ = 0;
  uint32_t currentDtmfTimestamp_ = 0;

  // Receiving side, under receiverMutex_.
  Filum::Util::Mutex receiverMutex_;
  uint16_t lastSequence_ = 0;
  uint32_t expectedTimestamp_ = 0;
  bool started_ = false;
  bool processed_ = false;
  bool lastPacketValid_ = false;
  uint8_t lastPayloadType_ = 0;

  std::atomic<uint32_t> receivedPackets_{0};
  std::atomic<uint64_t> receivedOctets_{0};
  std::atomic<uint32_t> sentPackets_{0};
  std::atomic<uint64_t> sentOctets_{0};

  uint16_t nextSequence_ = 0;
  uint8_t outgoingType_ = kNoType;
  uint32_t outgoingId_ = kNoType;
  bool silent_ = true;
  uint32_t timestampBase_ = 0;
  uint32_t timestampOffset_ = 0;
  std::string sdesName_;
  std::list<Source> sources_;            // most recently added first; receiver side
  std::vector<uint32_t> givenUpSsrcs_;   // receiver side, and BuildBye once receiving stopped
  std::mt19937 generator_;               // receiver side after construction (ChangeSsrc)

  // Read and written from both sides.
  std::atomic<uint32_t> ssrc_{0};
  std::atomic<uint32_t> reportTimestampOffset_{0};
  std::atomic<uint32_t> reportTimestampBase_{0};
  std::atomic<uint32_t> reportPacketCount_{0};
  std::atomic<uint32_t> reportOctetCount_{0};

  uint32_t samplesPerPacket_ = 160;
  std::map<uint32_t, uint8_t> idToType_;
  std::map<uint8_t, uint32_t> typeToId_;
  uint32_t silenceMode_ = 0;
  bool rtcpEnabled_ = false;
};
