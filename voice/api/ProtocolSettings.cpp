/*
 * Turns the host's optional records into settings in which a missing record or marker value leaves
 * the member defaults standing. FromRtpConfig finds the records and the constructor reads them.
 * Copying is written by hand because the keys sit in unique_ptrs and have to be cloned.
 */
#include "voice/api/ProtocolSettings.h"

namespace OVConferenceClient {

ProtocolSettings::ProtocolSettings(const OVCCL_ProtocolConfig* protocol, const OVCCL_DegradedMuteConfig* degradedMute) {
  if (protocol != nullptr) {
    // A null name keeps the default, while an empty one replaces it.
    if (protocol->ovc2_encoding_name != nullptr) encoding_name_ = protocol->ovc2_encoding_name;
    // Only 255 asks for the default payload type, and only 0 for the default DTMF type.
    if (protocol->rtp_payload_type != 255) rtp_payload_type_ = protocol->rtp_payload_type;
    if (protocol->dtmf_payload_type != 0) dtmf_payload_type_ = protocol->dtmf_payload_type;
    enable_rtcp_ = protocol->enable_rtcp != 0;
    // The mode is stored as a number without a range check.
    fec_mode_ = static_cast<uint32_t>(protocol->fec_mode);
  }
  if (degradedMute != nullptr) {
    degraded_downlink_mute_ = degradedMute->degraded_downlink_mute;
    degraded_uplink_mute_ = degradedMute->degraded_uplink_mute;
  }
}

ProtocolSettings ProtocolSettings::FromRtpConfig(const OVCCL_RtpConfig* config) {
  // Each pointer is tested before it is followed, so a null config yields pure defaults.
  const OVCCL_ProtocolConfig* protocol = config != nullptr ? config->protocol_config : nullptr;
  const OVCCL_DegradedMuteConfig* mute = nullptr;
  if (config != nullptr && config->internal_config != nullptr) mute = config->internal_config->degraded_mute_config;
  return ProtocolSettings(protocol, mute);
}

ProtocolSettings::ProtocolSettings(const ProtocolSettings& other)
    : encoding_name_(other.encoding_name_),
      rtp_payload_type_(other.rtp_payload_type_),
      dtmf_payload_type_(other.dtmf_payload_type_),
      enable_rtcp_(other.enable_rtcp_),
      fec_mode_(other.fec_mode_),
      degraded_downlink_mute_(other.degraded_downlink_mute_),
      degraded_uplink_mute_(other.degraded_uplink_mute_),
      enable_srtp_(other.enable_srtp_),
      cipher_suite_(other.cipher_suite_),
      first_key_(other.first_key_ ? other.first_key_->Clone() : nullptr),
      second_key_(other.second_key_ ? other.second_key_->Clone() : nullptr) {}

ProtocolSettings& ProtocolSettings::operator=(const ProtocolSettings& other) {
  if (this != &other) {
    // Cloning happens into a temporary, so if it throws, this object is still unchanged.
    ProtocolSettings copy(other);
    *this = std::move(copy);
  }
  return *this;
}

}  // namespace OVConferenceClient
