// The bandwidth library's shared types: configuration, per-packet and loss-report records, the
// handler that receives bitrate changes and the interface every engine implements.
#pragma once

#include <cstdint>

#include "bwmgr/src/adjustments.h"
#include "bwmgr/src/clock.h"
#include "bwmgr/src/logger.h"
#include "bwmgr/src/noncopyable.h"
#include "bwmgr/src/smartpointer.h"

namespace bwmgr {

// Media types are bits; configuration masks are ORs of them.
enum MediaType : int32_t { kMediaAudio = 1, kMediaVideo = 2, kMediaOther = 4 };

// How a packet reached the receiver.
enum PacketKind : int { kPacketAsReceived = 0, kPacketRecovered = 1, kPacketRetransmitted = 2 };

constexpr int32_t BWMGR_MAX_BITRATE = 4096000;  // bit/s, decimal thousands
constexpr int32_t kDefaultStartBitrate = 512000;

inline bool hasMediaType(int32_t mask, int mediaType) { return (mask & mediaType) != 0; }

struct RtpPacketInfo {
  int64_t arrivalTimeMs = 0;
  uint32_t timestamp = 0;
  uint16_t sequenceNumber = 0;
  uint16_t size = 0;  // bytes, RTP header included
  uint32_t ssrc = 0;
  uint32_t absoluteSendTime = 0;  // 24 bits, 6.18 fixed-point seconds
  bool hasAbsoluteSendTime = false;
};

struct LossReport {
  double fractionLost = 0.0;  // [0, 1]
  uint16_t roundTripTimeMs = 0;
  int16_t packetSize = 0;  // bytes
  int32_t numberOfPackets = 0;
};

class BwMgrHandler {
 public:
  virtual ~BwMgrHandler() = default;
  virtual void OnIncomingBitrateChange(int bitrate) = 0;
  virtual void OnOutgoingBitrateChange(int bitrate) = 0;
};

struct BwMgrConfig {
  bool mIncomingEnabled = false;
  bool mOutgoingEnabled = false;
  int32_t mUnused = 4;  // carried for the caller, read by no engine
  int32_t mMediaTypesForDelay = 7;
  int32_t mMediaTypesForInLoss = 7;
  int32_t mMediaTypesForOutLoss = 7;
  int32_t mStartBitrate = 0;  // 0 means kDefaultStartBitrate
  int32_t mMaxBitrate = 0;
  int32_t mMinBitrate = 64000;
  int32_t mIncomingMaxBitrate = 0;
  int32_t mIncomingMinBitrate = 64000;
  LogFunction mLogFunction = nullptr;
  void* mLogContext = nullptr;
  BwMgrHandler* mIncomingHandler = nullptr;  // not owned
  BwMgrHandler* mOutgoingHandler = nullptr;  // not owned
  SmartPointer<Clock> mClock;
  SmartPointer<Adjustments> mAdjustments;
  int32_t mShortTermWindow = 7;
  int32_t mMidTermWindow = 9;
  int32_t mLongTermWindow = 11;
  float mDelaySmoothing = 0.24f;
};

class BwMgrInterface : private NonCopyable {
 public:
  virtual ~BwMgrInterface() = default;
  virtual void onLossReport(int mediaType, const LossReport& report) = 0;
  virtual int onRtpPacket(int mediaType, const RtpPacketInfo& info, int kind) { return 0; }
  virtual void process(int mediaType) {}
  virtual void setMaxBitrate(int bitrate) = 0;
  virtual void setBitrate(int bitrate) = 0;
  virtual int getBitrate() = 0;
  virtual double getConstantLoss() = 0;
  virtual bool hasBitrateChanged() = 0;
  virtual void setIncomingMaxBitrate(int bitrate) {}
  virtual void setIncomingMinBitrate(int bitrate) {}
  virtual void setIncomingBitrate(int bitrate) {}
  virtual int getIncomingBitrate() { return 0; }
  virtual int getIncomingMaxBitrate() { return 0; }
  virtual double getIncomingConstantLoss() { return 0.0; }
  virtual bool hasIncomingBitrateChanged() { return false; }
};

inline int32_t effectiveStartBitrate(const BwMgrConfig& config) {
  return config.mStartBitrate == 0 ? kDefaultStartBitrate : config.mStartBitrate;
}

}  // namespace bwmgr
