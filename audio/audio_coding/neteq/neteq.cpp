#include "audio/audio_coding/include/neteq.h"

#include "audio/audio_coding/neteq/time_stretch.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace webrtc {
namespace {

constexpr int kRate = 16000;
constexpr int kSamplesPerMs = kRate / 1000;
constexpr int kFrame = kRate / 100;   // 10 ms
constexpr int kOverlap = kRate / 400;  // 2.5 ms cross-fades
constexpr std::size_t kHistory = 640;
constexpr std::size_t kWaitingTimes = 100;
// Concealing this long with nothing waiting ends the stream: the next packet starts anew.
constexpr std::int64_t kIdleRestartSamples = kRate;
// The delay is moved by 10 ms when the filtered level leaves target - 10 .. target + 20 ms.
constexpr double kGrowBelowMs = 10, kShrinkAboveMs = 20;
// More waiting than this above the target is skipped at once: the playout stalled (a sound
// server starting its sink, a suspended machine), and shortening 10 ms a step would cut the
// audio for as long again.
constexpr std::int64_t kSkipAboveMs = 200;
constexpr double kLevelFilter = 1.0 / 16;
// Beyond this the arrivals move for another reason than a clock (a route change, a stall).
constexpr double kMaxFollowedDriftPpm = 1000;

std::uint16_t Q14(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(16384, part * 16384 / whole));
}

// Fades `to` in over `from` across the first n samples.
void CrossFade(const std::int16_t* from, std::int16_t* to, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    to[i] = static_cast<std::int16_t>((std::int32_t(from[i]) * std::int32_t(n - i) + std::int32_t(to[i]) * std::int32_t(i)) /
                                      std::int32_t(n));
  }
}

}  // namespace

NetEq::NetEq() { comfortNoise_.Reset(); }
NetEq::~NetEq() = default;

AudioDecoder* NetEq::DecoderFor(int payloadType) {
  auto found = decoders_.find(payloadType);
  if (found != decoders_.end()) return found->second.get();
  auto decoder = CreateAudioDecoder(payloadType);
  if (!decoder) return nullptr;
  return decoders_.emplace(payloadType, std::move(decoder)).first->second.get();
}

std::int64_t NetEq::PositionOf(std::uint32_t timestamp) {
  const auto step = static_cast<std::int32_t>(timestamp - lastTimestamp_);
  const std::int64_t ticks = lastTicks_ + step;
  if (step > 0) {
    lastTimestamp_ = timestamp;
    lastTicks_ = ticks;
  }
  return ticks * kRate / clock_;
}

void NetEq::TrackSequence(std::uint16_t sequenceNumber) {
  ++arrived_;
  if (!seqKnown_) {
    seqKnown_ = true;
    lastSeq_ = sequenceNumber;
    highestSeq_ = 0;
    intervalStartSeq_ = -1;
    return;
  }
  const auto step = static_cast<std::int16_t>(sequenceNumber - lastSeq_);
  if (step > 0) {
    lastSeq_ = sequenceNumber;
    highestSeq_ += step;
  }
}

void NetEq::CountPacket(std::uint16_t sequenceNumber) {
  TrackSequence(sequenceNumber);
  ++received_;
}

bool NetEq::InsertPacket(const RtpInfo& rtp, std::span<const std::uint8_t> payload, std::int64_t nowMs) {
  AudioDecoder* decoder = DecoderFor(rtp.payloadType);
  if (decoder == nullptr || payload.empty()) return false;
  lastNowMs_ = nowMs;
  TrackSequence(rtp.sequenceNumber);
  // A codec on another RTP clock starts another timeline.
  if (timelineKnown_ && decoder->RtpClockRate() != clock_) Restart();
  if (!timelineKnown_) {
    timelineKnown_ = true;
    clock_ = decoder->RtpClockRate();
    lastTimestamp_ = rtp.timestamp;
    lastTicks_ = 0;
  }
  std::int64_t position = PositionOf(rtp.timestamp);
  // A jump beyond what the buffer holds either way: the peer's stream started over.
  if (started_ && (position > end_ + PacketBuffer::kMaxSpanSamples || position < end_ - PacketBuffer::kMaxSpanSamples)) {
    Restart();
    timelineKnown_ = true;
    clock_ = decoder->RtpClockRate();
    lastTimestamp_ = rtp.timestamp;
    lastTicks_ = 0;
    position = 0;
  }
  delayManager_.SetCodecFloorMs(decoder->CarriesRedundancy() || redundantCopies_ ? lastPacketSamples_ / kSamplesPerMs : 0);
  delayManager_.Update(position / kSamplesPerMs, nowMs);
  if (started_ && position + lastPacketSamples_ <= end_) {
    ++received_;
    ++discarded_;  // its time has been played already
    return true;
  }
  Packet packet;
  packet.position = position;
  packet.payloadType = rtp.payloadType;
  packet.marker = rtp.marker;
  packet.arrivalMs = nowMs;
  packet.payload.assign(payload.begin(), payload.end());
  int flushed = 0;
  if (buffer_.Insert(std::move(packet), flushed) == PacketBuffer::Result::kDuplicate) {
    ++discarded_;
    return true;
  }
  ++received_;
  discarded_ += static_cast<std::uint32_t>(flushed);
  const int target = delayManager_.TargetDelayMs();
  if (!started_) {
    // The first packet plays after the target delay; silence until then.
    started_ = true;
    prefetching_ = true;
    end_ = position - std::int64_t(target) * kSamplesPerMs;
    filteredLevelMs_ = target;
  } else {
    const double levelMs = double(position - end_ + std::int64_t(sync_.size())) / kSamplesPerMs;
    filteredLevelMs_ += (levelMs - filteredLevelMs_) * kLevelFilter;
  }
  return true;
}

void NetEq::InsertRedundantPacket(const RtpInfo& rtp, std::span<const std::uint8_t> payload, std::int64_t nowMs) {
  if (!redundantCopies_) {
    // The stream carries copies: a packet in hand lets the copy stand in at a loss's turn, and
    // a stream not yet playing starts that much later.
    redundantCopies_ = true;
    const int before = delayManager_.TargetDelayMs();
    delayManager_.SetCodecFloorMs(lastPacketSamples_ / kSamplesPerMs);
    const int rise = delayManager_.TargetDelayMs() - before;
    if (prefetching_ && rise > 0) {
      end_ -= std::int64_t(rise) * kSamplesPerMs;
      filteredLevelMs_ += rise;
    }
  }
  AudioDecoder* decoder = DecoderFor(rtp.payloadType);
  if (decoder == nullptr || payload.empty() || !timelineKnown_ || decoder->RtpClockRate() != clock_) return;
  const std::int64_t position = PositionOf(rtp.timestamp);
  if (!started_ || position < end_) return;
  Packet packet;
  packet.position = position;
  packet.payloadType = rtp.payloadType;
  packet.redundant = true;
  packet.arrivalMs = nowMs;
  packet.payload.assign(payload.begin(), payload.end());
  int flushed = 0;
  buffer_.Insert(std::move(packet), flushed);
  discarded_ += static_cast<std::uint32_t>(flushed);
}

bool NetEq::InsertComfortNoise(const RtpInfo& rtp, std::span<const std::uint8_t> payload, std::int64_t nowMs) {
  lastNowMs_ = nowMs;
  CountPacket(rtp.sequenceNumber);
  if (!comfortNoise_.Update(payload)) return false;
  // The silence starts after the audio that came before it.
  comfortNoiseActive_ = true;
  comfortNoiseAfter_ = started_ && !buffer_.Empty() ? buffer_.NewestPosition() : end_;
  return true;
}

void NetEq::Restart() {
  discarded_ += static_cast<std::uint32_t>(buffer_.Flush());
  timelineKnown_ = false;
  started_ = false;
  prefetching_ = false;
  comfortNoiseActive_ = false;
  sync_.clear();
  tail_.clear();
  expandRun_ = 0;
  heldSamples_ = 0;
  driftDebtSamples_ = 0;
  lastOperation_ = Operation::kSilence;
  delayManager_.Reset();
}

void NetEq::Flush() {
  Restart();
  for (auto& [payloadType, decoder] : decoders_) decoder->Reset();
  comfortNoise_.Reset();
  history_.clear();
  seqKnown_ = false;
  lastPayloadType_ = -1;
  redundantCopies_ = false;
}

void NetEq::GetAudio(std::span<std::int16_t> out, std::int64_t nowMs) {
  lastNowMs_ = nowMs;
  std::size_t produced = 0;
  while (produced < out.size()) {
    if (sync_.empty()) Refill(nowMs);
    const std::size_t n = std::min(out.size() - produced, sync_.size());
    std::copy_n(sync_.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(produced));
    sync_.erase(sync_.begin(), sync_.begin() + static_cast<std::ptrdiff_t>(n));
    produced += n;
  }
  outputSamples_ += out.size();
}

void NetEq::Push(const std::vector<std::int16_t>& pcm) {
  sync_.insert(sync_.end(), pcm.begin(), pcm.end());
  history_.insert(history_.end(), pcm.begin(), pcm.end());
  if (history_.size() > kHistory) history_.erase(history_.begin(), history_.end() - kHistory);
}

void NetEq::Refill(std::int64_t nowMs) {
  if (!started_) {
    addedSamples_ += kFrame;
    Push(std::vector<std::int16_t>(kFrame, 0));
    lastOperation_ = Operation::kSilence;
    return;
  }
  // Packets wholly behind the timeline came too late.
  while (const Packet* front = buffer_.Front()) {
    if (front->position + lastPacketSamples_ > end_) break;
    if (!front->redundant) ++discarded_;
    buffer_.PopFront();
  }
  const Packet* next = buffer_.Front();
  if (next != nullptr && next->position > end_ && heldSamples_ > 0) {
    // A later packet came while the timeline held: the held concealment stood for the missing
    // audio, which is lost.
    const std::int64_t passed = std::min(heldSamples_, next->position - end_);
    end_ += passed;
    heldSamples_ -= passed;
  }
  if (next != nullptr && next->position <= end_) {
    DecodeNext(nowMs);
  } else if (next == nullptr && started_ && !prefetching_ && !comfortNoiseActive_) {
    Hold();
  } else {
    FillGap(next != nullptr ? next->position - end_ : kFrame);
  }
}

void NetEq::Hold() {
  // Nothing waits: the next packet is late, not lost, until a later one shows it lost. The
  // timeline holds while 10 ms are concealed, so the late packet still plays and the delay
  // grows by its lateness, instead of every packet of a sender that fell behind arriving
  // after its turn.
  std::vector<std::int16_t> pcm;
  Conceal(kFrame, pcm);
  heldSamples_ += kFrame;
  expandedSamples_ += kFrame;
  expandRun_ += kFrame;
  lastOperation_ = Operation::kExpand;
  Push(pcm);
  if (expandRun_ >= kIdleRestartSamples) Restart();
}

void NetEq::DecodeNext(std::int64_t nowMs) {
  const double target = delayManager_.TargetDelayMs();
  const bool steady = !prefetching_ && (lastOperation_ == Operation::kNormal || lastOperation_ == Operation::kMerge ||
                                        lastOperation_ == Operation::kAccelerate ||
                                        lastOperation_ == Operation::kPreemptiveExpand);
  const bool skipped = steady && SkipBacklog(target);
  Packet packet = buffer_.PopFront();
  AudioDecoder* decoder = DecoderFor(packet.payloadType);
  std::vector<std::int16_t> pcm;
  if (decoder == nullptr || !decoder->Decode(packet.payload, pcm) || pcm.empty()) {
    ++discarded_;  // the next refill conceals its place
    return;
  }
  waitingTimesMs_.push_back(static_cast<int>(nowMs - packet.arrivalMs));
  if (waitingTimesMs_.size() > kWaitingTimes) waitingTimesMs_.pop_front();
  lastPayloadType_ = packet.payloadType;
  lastPacketSamples_ = static_cast<int>(pcm.size());
  const std::int64_t packetEnd = packet.position + std::int64_t(pcm.size());
  if (packet.position < end_) {
    // Its start overlaps what was played (a concealment ran over it).
    const auto overlap = static_cast<std::size_t>(end_ - packet.position);
    if (overlap >= pcm.size()) return;
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(overlap));
  }
  end_ = packetEnd;
  const bool afterConcealment = skipped || lastOperation_ == Operation::kExpand || lastOperation_ == Operation::kComfortNoise;
  Operation operation = afterConcealment ? Operation::kMerge : Operation::kNormal;
  if (steady && !skipped) operation = Stretch(pcm, target, operation);
  if (afterConcealment && !tail_.empty()) CrossFade(tail_.data(), pcm.data(), std::min(tail_.size(), pcm.size()));
  tail_.clear();
  heldSamples_ = 0;
  prefetching_ = false;
  if (packet.position > comfortNoiseAfter_) comfortNoiseActive_ = false;
  expandRun_ = 0;
  comfortNoise_.TrackFloor(pcm);
  Push(pcm);
  lastOperation_ = operation;
}

NetEq::Operation NetEq::Stretch(std::vector<std::int16_t>& pcm, double target, Operation unchanged) {
  // The far end's clock drift, followed a pitch period at a time so the level stays where the
  // jitter put it; the level band catches what the estimate misses.
  const double ppm = std::clamp(delayManager_.FollowedDriftPpm(), -kMaxFollowedDriftPpm, kMaxFollowedDriftPpm);
  driftDebtSamples_ += ppm * double(pcm.size()) / 1e6;
  const double bound = 2.0 * TimeStretch::kMaxPeriod;
  driftDebtSamples_ = std::clamp(driftDebtSamples_, -bound, bound);
  const double minPeriod = TimeStretch::kMinPeriod;
  // Only the drift's own direction pays the debt back: a period longer than the debt leaves a
  // credit the drift wears off (clearing it instead stretched more than the drift).
  const bool grow = filteredLevelMs_ < target - kGrowBelowMs ||
                    (ppm > 0 && driftDebtSamples_ >= minPeriod && filteredLevelMs_ < target + kShrinkAboveMs);
  const bool shrink = !grow && (filteredLevelMs_ > target + kShrinkAboveMs ||
                                (ppm < 0 && driftDebtSamples_ <= -minPeriod && filteredLevelMs_ > target - kGrowBelowMs));
  if (grow) {
    const std::size_t added = TimeStretch::PreemptiveExpand(pcm);
    if (added == 0) return unchanged;
    preemptiveSamples_ += added;
    filteredLevelMs_ += double(added) / kSamplesPerMs;
    driftDebtSamples_ = std::max(-bound, driftDebtSamples_ - double(added));
    return Operation::kPreemptiveExpand;
  }
  if (shrink) {
    const std::size_t removed = TimeStretch::Accelerate(pcm);
    if (removed == 0) return unchanged;
    acceleratedSamples_ += removed;
    filteredLevelMs_ -= double(removed) / kSamplesPerMs;
    driftDebtSamples_ = std::min(bound, driftDebtSamples_ + double(removed));
    return Operation::kAccelerate;
  }
  return unchanged;
}

bool NetEq::SkipBacklog(double targetMs) {
  const std::int64_t waiting = buffer_.NewestPosition() + lastPacketSamples_ - end_ + std::int64_t(sync_.size());
  const auto target = static_cast<std::int64_t>(targetMs) * kSamplesPerMs;
  if (waiting <= target + kSkipAboveMs * kSamplesPerMs) return false;
  // Drop the oldest packets down to the target; the first one kept plays at once.
  std::int64_t left = waiting;
  while (buffer_.Size() > 1) {
    const std::int64_t next = buffer_.NewestPosition() + lastPacketSamples_ - buffer_.Front()->position;
    if (next - lastPacketSamples_ < target) break;
    buffer_.PopFront();
    ++discarded_;
    left = next - lastPacketSamples_ + std::int64_t(sync_.size());
  }
  acceleratedSamples_ += static_cast<std::uint64_t>(waiting - left);
  filteredLevelMs_ = double(left) / kSamplesPerMs;
  // What just played goes on for the cross-fade into the packet after the cut.
  expand_.Start(history_, false);
  tail_.clear();
  expand_.Peek(kOverlap, tail_);
  return true;
}

void NetEq::FillGap(std::int64_t gap) {
  const Packet* next = buffer_.Front();
  const auto n = static_cast<int>(std::min<std::int64_t>(gap, kFrame));
  std::vector<std::int16_t> pcm;
  if (prefetching_ || comfortNoiseActive_ || (next != nullptr && next->marker)) {
    // Before the stream's first audio, or the peer is silent: nothing is missing.
    if (prefetching_) {
      pcm.assign(static_cast<std::size_t>(n), 0);
      lastOperation_ = Operation::kSilence;
    } else {
      comfortNoise_.Generate(n + kOverlap, pcm);
      tail_.assign(pcm.end() - kOverlap, pcm.end());
      pcm.resize(static_cast<std::size_t>(n));
      lastOperation_ = Operation::kComfortNoise;
    }
    end_ += n;
    Push(pcm);
    return;
  }
  AudioDecoder* decoder = lastPayloadType_ >= 0 ? DecoderFor(lastPayloadType_) : nullptr;
  // The lost packet just before the next one, from that packet's in-band redundancy.
  if (decoder != nullptr && next != nullptr && next->payloadType == lastPayloadType_ && gap <= lastPacketSamples_ &&
      decoder->DecodeFec(next->payload, static_cast<int>(gap), pcm)) {
    tail_.clear();
    end_ += gap;
    expandedSamples_ += static_cast<std::uint64_t>(gap);
    expandRun_ += gap;
    lastOperation_ = Operation::kExpand;
    Push(pcm);
    return;
  }
  Conceal(n, pcm);
  end_ += n;
  expandedSamples_ += static_cast<std::uint64_t>(n);
  expandRun_ += n;
  lastOperation_ = Operation::kExpand;
  Push(pcm);
  if (buffer_.Empty() && expandRun_ >= kIdleRestartSamples) Restart();
}

void NetEq::Conceal(int samples, std::vector<std::int16_t>& pcm) {
  AudioDecoder* decoder = lastPayloadType_ >= 0 ? DecoderFor(lastPayloadType_) : nullptr;
  tail_.clear();
  // The codec's own concealment runs on into its next packet by itself.
  if (decoder != nullptr && decoder->Conceal(samples, pcm)) return;
  if (lastOperation_ != Operation::kExpand) expand_.Start(history_, true);
  if (expand_.Produced() >= Expand::kFadeSamples) {
    // Faded out: the background noise goes on.
    comfortNoise_.Generate(samples + kOverlap, pcm);
    tail_.assign(pcm.end() - kOverlap, pcm.end());
    pcm.resize(pcm.size() - kOverlap);
    return;
  }
  expand_.Generate(samples, pcm);
  expand_.Peek(kOverlap, tail_);
}

NetworkStatistics NetEq::GetNetworkStatistics() {
  NetworkStatistics stats;
  std::int64_t waiting = std::int64_t(sync_.size());
  if (started_ && !buffer_.Empty()) waiting += buffer_.NewestPosition() + lastPacketSamples_ - end_;
  stats.currentBufferSize = static_cast<std::uint16_t>(std::clamp<std::int64_t>(waiting / kSamplesPerMs, 0, 0xFFFF));
  stats.preferredBufferSize = static_cast<std::uint16_t>(delayManager_.TargetDelayMs());
  stats.jitterPeaksFound = delayManager_.PeaksFound(lastNowMs_);
  stats.clockDriftPPM = delayManager_.ClockDriftPpm();
  const std::int64_t expected = highestSeq_ - intervalStartSeq_;
  const std::int64_t lost = std::max<std::int64_t>(0, expected - std::int64_t(received_));
  stats.currentPacketLossRate = Q14(static_cast<std::uint64_t>(lost), static_cast<std::uint64_t>(std::max<std::int64_t>(expected, 0)));
  stats.currentDiscardRate = Q14(discarded_, arrived_);
  stats.currentExpandRate = Q14(expandedSamples_, outputSamples_);
  stats.currentPreemptiveRate = Q14(preemptiveSamples_, outputSamples_);
  stats.currentAccelerateRate = Q14(acceleratedSamples_, outputSamples_);
  if (!waitingTimesMs_.empty()) {
    std::vector<int> sorted(waitingTimesMs_.begin(), waitingTimesMs_.end());
    std::sort(sorted.begin(), sorted.end());
    stats.meanWaitingTimeMs = static_cast<int>(std::accumulate(sorted.begin(), sorted.end(), std::int64_t{0}) /
                                               std::int64_t(sorted.size()));
    stats.medianWaitingTimeMs = sorted[sorted.size() / 2];
    stats.minWaitingTimeMs = sorted.front();
    stats.maxWaitingTimeMs = sorted.back();
  }
  stats.addedSamples = static_cast<int>(std::min<std::uint64_t>(addedSamples_, INT32_MAX));
  intervalStartSeq_ = highestSeq_;
  received_ = arrived_ = discarded_ = 0;
  outputSamples_ = expandedSamples_ = preemptiveSamples_ = acceleratedSamples_ = addedSamples_ = 0;
  return stats;
}

}  // namespace webrtc
