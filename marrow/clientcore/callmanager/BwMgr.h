// The call's bandwidth glue: feeds the bandwidth library with every received video packet,
// turns its receive estimate into TMMBR, runs the loss-driven send-rate controller every
// 2 s, splits the send rate between camera and content and watches for starved video.
// Everything runs on the SIP thread except the packet hook (media worker threads).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "bwmgr/src/autoselectbwmgr.h"
#include "marrow/clientcore/callmanager/BandwidthLossMonitor.h"
#include "marrow/clientcore/callmanager/BandwidthPolicy.h"

namespace kst::platform {
class Clock;
}

namespace kst_loft {

// One read of a media's stream statistics.
struct BwStreamStats {
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  std::uint32_t packetsSent = 0;
  std::uint32_t remoteLost = 0;  // our packets the far end reported lost
  std::uint32_t packetsReceived = 0;
  std::uint32_t lostOnReceive = 0;  // lost less out of order
  std::uint32_t rttUs = 0;
  std::int64_t updateSeconds = 0;  // when the statistics last changed (a report arrived)
  std::int32_t updateMilliseconds = 0;
  std::uint32_t framesCaptured = 0;
  std::uint32_t framesToEncoder = 0;
  std::uint32_t framesSent = 0;
};

// The call's streams as the glue uses them; the user agent's in production, a fake in tests.
class BwStreams {
 public:
  using PacketHook = void (*)(void* owner, int mediaIndex, const void* packet, std::size_t length, int packetClass);
  virtual ~BwStreams() = default;
  virtual bool readStats(std::int32_t callId, int mediaIndex, BwStreamStats& out) = 0;
  virtual bool videoRunsBothWays(std::int32_t callId) = 0;
  virtual void applyBitrate(std::int32_t callId, int mediaIndex, std::uint32_t bitrate) = 0;
  virtual void setRateControlBandwidth(std::int32_t callId, unsigned method, std::uint32_t bandwidth, int mediaIndex) = 0;
  // 0 on success.
  virtual int sendTmmbr(std::int32_t callId, std::uint32_t bitrate, unsigned overhead) = 0;
  // Registers (or, with none, removes) the media endpoint's packet hook.
  virtual void setPacketHook(void* owner, PacketHook hook) = 0;
};

// The user agent's streams and the process's media endpoint.
std::unique_ptr<BwStreams> makeStackStreams();

class BwMgr {
 public:
  static constexpr std::int32_t kMinRate = 64000;
  static constexpr std::int32_t kMaxRate = 4032000;
  static constexpr std::int32_t kMinCap = 384000;
  static constexpr double kStartFactor = 1.03;
  static constexpr double kHeldFactor = 1.01;

  // Where message 53 goes: the call manager's post of a TMMBR bitrate; false when it has no
  // SIP thread.
  using TmmbrPoster = std::function<bool(std::uint32_t)>;

  BwMgr(std::unique_ptr<BwStreams> streams, kst::platform::Clock& clock, TmmbrPoster poster);
  ~BwMgr();
  BwMgr(const BwMgr&) = delete;
  BwMgr& operator=(const BwMgr&) = delete;

  void setup(std::int32_t callId);
  void removePacketHook();
  void setMaxRate(std::int32_t rate);
  void setDelayBased(bool on);
  bool delayBased() const { return delayBased_.load(); }

  static void onEndpointPacket(void* owner, int mediaIndex, const void* packet, std::size_t length, int packetClass);
  void feedRtpPacket(int mediaIndex, const std::uint8_t* packet, std::size_t length, int packetClass);
  // The engine's arrival time of a packet stamped at `stampMs` (ms since 1970): its low 32 bits
  // as a signed value, as the estimator has always been fed.
  // The clock's time in ms since 1970 from one consistent reading: seconds and milliseconds are
  // read apart, and a second turning over between the two would put the time a second off.
  static std::int64_t wallMs(kst::platform::Clock& clock);
  static std::int64_t arrivalTimeMs(std::int64_t stampMs) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(stampMs)));
  }

  void onPeriodicStats(bool presentation, std::int64_t seconds, std::int32_t milliseconds);
  void setSendBitrate(std::int32_t rate, bool presentation);
  void sendTmmbr(std::uint32_t bitrate);
  bool postTmmbr(std::uint32_t bitrate) { return poster_ && poster_(bitrate); }
  void setRateCap(std::int32_t rate);
  void createLossMonitors(InsufficientBandwidthDetector::EventSink sink, std::int32_t windowSeconds,
                          std::int32_t lossPercent);

  // The send-rate rule and its parts (delay-based management off).
  void updateSendRate(std::uint32_t packetSize, std::int32_t rttMs, double loss);
  static std::int32_t tfrcRate(std::int16_t packetSize, std::int32_t rttMs, double loss);
  int correlateLossAndRate(double loss);

  // The glue handler the engine reports to.
  class BwMgrHandler : public bwmgr::BwMgrHandler {
   public:
    explicit BwMgrHandler(BwMgr& owner) : owner_(owner) {}
    void OnIncomingBitrateChange(int bitrate) override { owner_.postTmmbr(static_cast<std::uint32_t>(bitrate)); }
    void OnOutgoingBitrateChange(int) override {}

   private:
    BwMgr& owner_;
  };

  // A moving average over the last 8 values.
  struct Window {
    static constexpr std::size_t kSize = 8;
    std::array<double, kSize> ring{};
    std::size_t count = 0, next = 0;
    double sum = 0.0, average = 0.0;
    void add(double value);
    void clear() { *this = Window{}; }
    bool full() const { return count == kSize; }
  };
  // The last 8 (rate kbit/s, loss %) pairs with their running sums.
  struct Correlation {
    static constexpr std::size_t kSize = 8;
    std::array<std::pair<double, double>, kSize> ring{};
    std::size_t count = 0, next = 0;
    double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
    void add(double x, double y);
    void clear() { *this = Correlation{}; }
    double coefficient() const;
  };

  // Per media index: the rates the call statistics and the page read.
  struct MediaRecord {
    std::uint32_t sendBitrate = 0, recvBitrate = 0;
    std::uint64_t prevBytesSent = 0, prevBytesReceived = 0;
    std::uint32_t packetsSent = 0, remoteLost = 0, packetsReceived = 0, lostOnReceive = 0;
    float captureFps = 0, toEncoderFps = 0, sendFps = 0;
    std::uint32_t prevCaptured = 0, prevToEncoder = 0, prevSent = 0;
  };
  const MediaRecord& record(int mediaIndex) const { return records_[static_cast<std::size_t>(mediaIndex)]; }
  std::int32_t audioRttMs() const { return audioRttMs_; }

  BandwidthPolicy& policy() { return policy_; }
  bwmgr::AutoSelectBwMgr* engine() const { return engine_.get(); }
  InsufficientBandwidthDetector* detector() const { return detector_.get(); }
  std::int64_t packetTimeMs(int mediaIndex) const { return packetTimeMs_[static_cast<std::size_t>(mediaIndex)].load(); }
  // The abs-send-time flag of each media; the video one is the extension id the feed reads.
  std::array<std::atomic<std::uint8_t>, 3> absSendTime{};

  // Controller state, open to the call manager and the tests.
  std::int32_t callId = -1;
  std::int32_t sendRate = 0;
  std::int32_t minRate = kMinRate;
  std::int32_t maxRate = kMaxRate;
  std::int32_t rateCap = kMaxRate;
  std::int32_t holdCount = 0;
  bool frequentLoss = false;
  bool rateChanged = false;
  bool lossSeen = false;
  bool decreasedOnLoss = false;
  bool holdArmed = false;
  bool presentationMode = false;
  double increaseFactor = kStartFactor;
  Window lossFrequency;
  Window lossAverage;
  Correlation correlation;

 private:
  static constexpr int kVideo = 1;
  bool refresh(int mediaIndex, double elapsed, BwStreamStats* out);

  std::unique_ptr<BwStreams> streams_;
  kst::platform::Clock& clock_;
  TmmbrPoster poster_;
  std::atomic<bool> delayBased_{false};
  std::array<MediaRecord, 3> records_{};
  std::int64_t prevSeconds_ = 0;
  std::int32_t prevMilliseconds_ = 0;
  std::int32_t audioRttMs_ = 0;
  // Written by the hook on media threads, reset by setup on the SIP thread.
  std::array<std::atomic<std::int64_t>, 3> packetTimeMs_{};
  std::array<std::int64_t, 3> newestUpdateMs_{};
  std::array<bool, 3> updateAdvanced_{};
  BandwidthPolicy policy_;
  BwMgrHandler handler_{*this};
  // Built once, at the first call start with delay-based management on; the hook reads it.
  std::unique_ptr<bwmgr::AutoSelectBwMgr> engine_;
  std::atomic<bwmgr::AutoSelectBwMgr*> enginePtr_{nullptr};
  std::unique_ptr<InsufficientBandwidthDetector> detector_;
};

}  // namespace kst_loft
