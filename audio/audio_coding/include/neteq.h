// The receive side's jitter buffer: packets wait, ordered by timestamp, for the playout clock;
// losses are concealed, silences filled with comfort noise, and the delay follows the
// network's jitter. Not thread-safe: the channel serialises its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "audio/audio_coding/include/audio_coding.h"
#include "audio/audio_coding/neteq/comfort_noise.h"
#include "audio/audio_coding/neteq/delay_manager.h"
#include "audio/audio_coding/neteq/expand.h"
#include "audio/audio_coding/neteq/packet_buffer.h"

namespace webrtc {

// The buffer's statistics as the statistics report reads them, field by field at fixed
// positions: keep the layout. Rates are Q14 fractions (16384 = all) over the interval since
// the previous read; waiting times cover the last 100 decoded packets.
struct NetworkStatistics {
  std::uint16_t currentBufferSize = 0;     // ms of audio waiting now
  std::uint16_t preferredBufferSize = 0;   // ms, the delay manager's target
  bool jitterPeaksFound = false;
  std::uint16_t currentPacketLossRate = 0;  // packets missing from the sequence
  std::uint16_t currentDiscardRate = 0;     // packets dropped late, duplicated or flushed
  std::uint16_t currentExpandRate = 0;      // output standing in for missing audio
  std::uint16_t currentPreemptiveRate = 0;  // output inserted to grow the delay
  std::uint16_t currentAccelerateRate = 0;  // audio removed to shrink the delay
  std::int32_t clockDriftPPM = 0;           // positive: the peer's clock runs slow
  int meanWaitingTimeMs = -1;
  int medianWaitingTimeMs = -1;
  int minWaitingTimeMs = -1;
  int maxWaitingTimeMs = -1;
  int addedSamples = 0;  // silence played with no stream to decode, this interval
};
static_assert(sizeof(NetworkStatistics) == 40, "the statistics report reads this record by position");
static_assert(offsetof(NetworkStatistics, jitterPeaksFound) == 4 && offsetof(NetworkStatistics, currentPacketLossRate) == 6 &&
              offsetof(NetworkStatistics, clockDriftPPM) == 16 && offsetof(NetworkStatistics, maxWaitingTimeMs) == 32);

class NetEq {
 public:
  // What was played for the last piece of output.
  enum class Operation { kNormal, kMerge, kExpand, kAccelerate, kPreemptiveExpand, kComfortNoise, kSilence };

  struct RtpInfo {
    std::uint16_t sequenceNumber = 0;
    std::uint32_t timestamp = 0;
    int payloadType = -1;
    bool marker = false;
  };

  NetEq();
  ~NetEq();

  // An audio packet of the receive table. False when its payload type has no decoder.
  bool InsertPacket(const RtpInfo& rtp, std::span<const std::uint8_t> payload, std::int64_t nowMs);
  // A redundant copy of an earlier packet (RED): kept only where nothing else holds its place.
  void InsertRedundantPacket(const RtpInfo& rtp, std::span<const std::uint8_t> payload, std::int64_t nowMs);
  // An RFC 3389 comfort-noise packet: the peer went silent. False for a malformed payload.
  bool InsertComfortNoise(const RtpInfo& rtp, std::span<const std::uint8_t> payload, std::int64_t nowMs);
  // Any other packet of the stream, so that losses are counted by sequence number.
  void CountPacket(std::uint16_t sequenceNumber);

  // Fills `out` with 16 kHz audio for playout now.
  void GetAudio(std::span<std::int16_t> out, std::int64_t nowMs);
  Operation LastOperation() const { return lastOperation_; }
  // The payload type last decoded, or -1.
  int LastPayloadType() const { return lastPayloadType_; }

  // The least delay the buffer keeps, 0..1000 ms, on top of what the jitter asks.
  void SetExtraDelayMs(int ms) { delayManager_.SetExtraDelayMs(ms); }
  int TargetDelayMs() const { return delayManager_.TargetDelayMs(); }

  // Forgets every packet and the stream's timeline (a new remote source).
  void Flush();
  // The statistics, then a new interval.
  NetworkStatistics GetNetworkStatistics();

 private:
  AudioDecoder* DecoderFor(int payloadType);
  // A new timeline: the next packet starts the stream again after the target delay.
  void Restart();
  // Appends at least one 10 ms piece or one decoded packet to sync_.
  void Refill(std::int64_t nowMs);
  void DecodeNext(std::int64_t nowMs);
  // Moves the level toward the target and follows the drift by a pitch period of `pcm`; the
  // operation that happened (`unchanged` when none).
  Operation Stretch(std::vector<std::int16_t>& pcm, double target, Operation unchanged);
  // Drops the oldest packets when far more waits than the target; true when it did.
  bool SkipBacklog(double targetMs);
  void FillGap(std::int64_t gap);
  // Conceals 10 ms with nothing waiting, without moving the timeline on.
  void Hold();
  // Concealment of `samples` plus the tail a following merge fades from.
  void Conceal(int samples, std::vector<std::int16_t>& pcm);
  // Appends produced audio to what plays next and to the history concealment repeats.
  void Push(const std::vector<std::int16_t>& pcm);
  void TrackSequence(std::uint16_t sequenceNumber);
  std::int64_t PositionOf(std::uint32_t timestamp);

  std::map<int, std::unique_ptr<AudioDecoder>> decoders_;
  PacketBuffer buffer_;
  DelayManager delayManager_;
  Expand expand_;
  ComfortNoise comfortNoise_;

  int clock_ = 0;                  // RTP clock of the stream's timeline, 0 before the first packet
  bool timelineKnown_ = false;
  std::uint32_t lastTimestamp_ = 0;
  std::int64_t lastTicks_ = 0;     // unwrapped newest timestamp
  bool started_ = false;           // a packet fixed the timeline's playout position
  bool prefetching_ = false;       // before the first packet's audio: silence, not concealment
  bool comfortNoiseActive_ = false;
  std::int64_t comfortNoiseAfter_ = 0;  // the last audio before the peer went silent
  std::int64_t end_ = 0;           // timeline position of the next sample to enter sync_
  std::deque<std::int16_t> sync_;  // produced, not yet played
  std::vector<std::int16_t> tail_; // continuation of the last concealment, for a merge
  std::vector<std::int16_t> history_;
  int lastPacketSamples_ = 320;
  int lastPayloadType_ = -1;
  bool redundantCopies_ = false;   // the stream carries RED copies of earlier packets
  Operation lastOperation_ = Operation::kSilence;
  std::int64_t expandRun_ = 0;     // samples concealed since the last decoded packet
  std::int64_t heldSamples_ = 0;   // of those, concealed while the timeline held
  double filteredLevelMs_ = 0;
  double driftDebtSamples_ = 0;    // stretching the followed drift still asks for; > 0: insert

  // Interval counters.
  bool seqKnown_ = false;
  std::uint16_t lastSeq_ = 0;
  std::int64_t highestSeq_ = 0, intervalStartSeq_ = 0;
  std::uint32_t arrived_ = 0, received_ = 0, discarded_ = 0;
  std::int64_t lastNowMs_ = 0;
  std::uint64_t outputSamples_ = 0, expandedSamples_ = 0, preemptiveSamples_ = 0, acceleratedSamples_ = 0, addedSamples_ = 0;
  std::deque<int> waitingTimesMs_;
};

}  // namespace webrtc
