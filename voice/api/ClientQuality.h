// What a connected client's quality judgement reads: the quality record, the connection
// details, and the interfaces through which the statistics cache hands them out.
#pragma once

#include <cstdint>
#include <string>

#include "voice/api/OVCCL_ClientStats.h"
#include "voice/api/SystemInformationFields.h"

namespace OVConferenceClient {

struct ClientQualityRecord {
  float snr = 0;
  float ser = 0;
  int32_t mic_clipping = 0;
  float out_packet_loss_percent = 0;
  float out_packet_loss_burstiness = 0;
  float out_packet_loss_percent_responsive = 0;
  float out_packet_loss_burstiness_responsive = 0;
  float in_packet_loss_percent = 0;
  float in_packet_loss_burstiness = 0;
  float in_packet_loss_percent_responsive = 0;
  float in_packet_loss_burstiness_responsive = 0;
  float avg_gain = 0;
  float transmit_level = 0;
  uint8_t input_muted = 0;
  uint8_t media_connected = 0;
  uint64_t in_packets_total = 0;   // the downlink packet count
  uint64_t out_packets_total = 0;  // the uplink packet count
  uint32_t avg_rtt_to_as = 0;
  uint32_t max_rtt_to_as = 0;
  uint32_t out_jitter_buffer_target = 0;  // uplink jitter
  uint32_t uplink_latency = 0;
  uint32_t in_jitter_buffer_target = 0;  // downlink jitter
  uint32_t downlink_latency = 0;
  uint64_t audio_total = 0;
  uint64_t conceals_total = 0;
  float in_packet_loss_percent_60s = 0;
  float in_packet_loss_burstiness_60s = 0;
  uint32_t in_audio_packets_60s = 0;
  float out_packet_loss_percent_60s = 0;
  float out_packet_loss_burstiness_60s = 0;
  float out_correction_rate_60s = 0;
  uint32_t out_audio_packets_60s = 0;
};

struct ConnectionDetails {
  int32_t networkType = 2;
  int32_t tunnelMode = 4;
  int32_t tunnelType = 3;
  int32_t fecDelay = 0;
  int32_t fecBitRate = 0;
  std::string tunnelId;

  bool operator==(const ConnectionDetails&) const = default;
};

const char* NetworkTypeName(int32_t type);
const char* TunnelModeName(int32_t mode);
const char* TunnelTypeName(int32_t type);

class QualityAlarmObserver {
 public:
  virtual ~QualityAlarmObserver() = default;
  virtual void OnAlarmChanged(uint32_t type, uint32_t severity) = 0;
};

class ConfClientQualityAlarmInterface : public QualityAlarmObserver {
 public:
  virtual bool GetQualityRecord(ClientQualityRecord& record) = 0;
};

class ConfClientQualityEventInterface : public ConfClientQualityAlarmInterface {
 public:
  virtual void GetSystemInfo(SystemInformation& info) = 0;
  virtual void GetConnectionDetails(ConnectionDetails& details) = 0;
};

}  // namespace OVConferenceClient
