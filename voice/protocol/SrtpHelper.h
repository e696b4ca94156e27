// SRTP for the RTP helper: SrtpTransformer holds the crypto suite, the two master keys and
// one libsrtp session per direction (uplink protects, downlink unprotects); SrtpHelper is
// the RTP helper that protects what it builds and unprotects what it parses once a
// transformer is installed, and behaves as the plain helper before.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "voice/protocol/RtpHelper.h"
#include "voice/protocol/SrtpPacket.h"

// A master key followed by its salt, with the key lifetimes in packets (0: the library's
// defaults, 2^48 SRTP and 2^31 SRTCP packets).
struct SrtpMasterKey {
  const uint8_t* key = nullptr;
  uint32_t length = 0;
  uint64_t srtpLifetime = 0;
  uint64_t srtcpLifetime = 0;
};

struct SrtpConfig {
  uint32_t cryptoSuite = 0;  // 1 NULL/HMAC-SHA1-80, 2 AES-CM-128/HMAC-SHA1-80, 3 AES-CM-128/HMAC-SHA1-32
  const SrtpMasterKey* downlink = nullptr;
  const SrtpMasterKey* uplink = nullptr;
};

class SrtpTransformer {
 public:
  enum Result : int32_t {
    kSuccess = 0,
    kNotInitialized = 1,
    kInvalidCrypto = 2,
    kInvalidDownlinkKey = 3,
    kInvalidUplinkKey = 4,
    kCannotCreateSession = 5,
    kSrtpCorrupted = 6,
    kSrtcpCorrupted = 7,
    kRtpCorrupted = 8,
    kRtcpCorrupted = 9,
    kUplinkKeyExpired = 10,
    kProtectFailed = 11,
    kInvalidContext = 12,
    kUnprotectFailed = 13,
    kBadIndex = 14,
    kDownlinkKeyExpired = 15,
    kShutdownFailed = 16,
    kShutdownFailed2 = 17,
    kInvalidParameter = 18,
    kUnknownError = 19,
  };
  static const char* ResultName(int32_t code);

  SrtpTransformer();
  ~SrtpTransformer();
  SrtpTransformer(const SrtpTransformer&) = delete;
  SrtpTransformer& operator=(const SrtpTransformer&) = delete;

  int32_t Init(uint32_t suite, const SrtpMasterKey& downlink, const SrtpMasterKey& uplink);
  int32_t ProtectRtp(const Packet::RTP* packet, std::unique_ptr<Packet::SRTP>& out);
  int32_t ProtectRtcp(const Packet::RTCP* packet, std::unique_ptr<Packet::SRTCP>& out);
  int32_t UnprotectRtp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTP>& out);
  int32_t UnprotectRtcp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTCP>& out);

  uint32_t RtpTagLength() const { return rtpTagLength_; }
  uint32_t RtcpTagLength() const { return rtcpTagLength_; }

 private:
  struct Direction;
  struct Session;
  int32_t OpenSession(Direction& direction, bool outbound);

  uint32_t suite_ = 0;
  int profile_ = 0;
  uint32_t rtpTagLength_ = 10;
  uint32_t rtcpTagLength_ = 10;
  std::unique_ptr<Direction> uplink_;
  std::unique_ptr<Direction> downlink_;
  bool initialised_ = false;
};

class SrtpHelper : public RtpHelper {
 public:
  enum Result : int32_t {
    kSuccess = 0,
    kInvalidCryptoSuite = 1,
    kInvalidDownlinkKey = 2,
    kInvalidUplinkKey = 3,
    kCannotInitialize = 4,
    kInvalidParameter = 5,
  };
  static const char* ResultName(int32_t code);

  using RtpHelper::RtpHelper;
  ~SrtpHelper() override;

  int32_t InitTransformer(const SrtpConfig& config);
  bool Secured() const { return transformer_ != nullptr; }

  std::ostream& Dump(std::ostream& out, const std::string& prefix) override;
  std::unique_ptr<Packet::RTCP> BuildBye(const std::string& reason) override;
  int32_t ParseRtp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTP>& out) override;
  std::unique_ptr<Packet::RTCP> TransformRtcp(std::unique_ptr<Packet::RTCP> packet) override;
  int32_t ParseRtcp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTCP>& out) override;

 protected:
  std::unique_ptr<Packet::RTP> TransformRtp(std::unique_ptr<Packet::RTP> packet) override;

 private:
  std::unique_ptr<Packet::RTCP> Protect(std::unique_ptr<Packet::RTCP> packet);
  std::unique_ptr<SrtpTransformer> transformer_;
};
