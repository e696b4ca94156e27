// The RTP session's protocol settings, built from the exported records handed to
// OVCCL_StartRtpAudioCommunication; it copies every text so the host's records may go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "voice/api/OVCCL.h"

namespace OVConferenceClient {

// An SRTP key that can copy itself.
class SrtpKey {
 public:
  virtual ~SrtpKey() = default;
  virtual std::unique_ptr<SrtpKey> Clone() const = 0;
};

class ProtocolSettings {
 public:
  static constexpr uint8_t kDefaultRtpPayloadType = 97;
  static constexpr uint8_t kDefaultDtmfPayloadType = 101;
  static constexpr uint32_t kDefaultCipherSuite = 3;

  // Either record may be null; see the defaults above.
  ProtocolSettings(const OVCCL_ProtocolConfig* protocol, const OVCCL_DegradedMuteConfig* degradedMute);
  // From an OVCCL_RtpConfig (null, or with null pointers on the way).
  static ProtocolSettings FromRtpConfig(const OVCCL_RtpConfig* config);

  ProtocolSettings(const ProtocolSettings& other);
  ProtocolSettings& operator=(const ProtocolSettings& other);
  ProtocolSettings(ProtocolSettings&& other) noexcept = default;
  ProtocolSettings& operator=(ProtocolSettings&& other) noexcept = default;
  ~ProtocolSettings() = default;

  const std::string& encoding_name() const { return encoding_name_; }
  uint8_t rtp_payload_type() const { return rtp_payload_type_; }
  uint8_t dtmf_payload_type() const { return dtmf_payload_type_; }
  bool enable_rtcp() const { return enable_rtcp_; }
  uint32_t fec_mode() const { return fec_mode_; }
  uint32_t degraded_downlink_mute() const { return degraded_downlink_mute_; }
  uint32_t degraded_uplink_mute() const { return degraded_uplink_mute_; }
  bool enable_srtp() const { return enable_srtp_; }
  uint32_t cipher_suite() const { return cipher_suite_; }
  const SrtpKey* first_key() const { return first_key_.get(); }
  const SrtpKey* second_key() const { return second_key_.get(); }

  void set_enable_srtp(bool on) { enable_srtp_ = on; }
  void set_cipher_suite(uint32_t suite) { cipher_suite_ = suite; }
  void set_first_key(std::unique_ptr<SrtpKey> key) { first_key_ = std::move(key); }
  void set_second_key(std::unique_ptr<SrtpKey> key) { second_key_ = std::move(key); }

 private:
  std::string encoding_name_ = "OVC-2";
  uint8_t rtp_payload_type_ = kDefaultRtpPayloadType;
  uint8_t dtmf_payload_type_ = kDefaultDtmfPayloadType;
  bool enable_rtcp_ = false;
  uint32_t fec_mode_ = 0;
  uint32_t degraded_downlink_mute_ = 0;
  uint32_t degraded_uplink_mute_ = 0;
  bool enable_srtp_ = false;
  uint32_t cipher_suite_ = kDefaultCipherSuite;
  std::unique_ptr<SrtpKey> first_key_;
  std::unique_ptr<SrtpKey> second_key_;
};

}  // namespace OVConferenceClient
