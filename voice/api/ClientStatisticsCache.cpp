#include "voice/api/ClientStatisticsCache.h"

#include <cstring>

#include "voice/client/EventRecord.h"
#include "voice/client/OVCL_Text.h"

namespace OVConferenceClient {

using Filum::Util::LogLevel;

namespace {
constexpr float kSilentLevel = -100.0f;
constexpr size_t kMaxClientId = 256;
}  // namespace

const char* NetworkTypeName(int32_t type) {
  switch (type) {
    case 1:
      return "Wi-Fi";
    case 2:
      return "Not Wi-Fi";
    default:
      return "Unknown";
  }
}

const char* TunnelModeName(int32_t mode) {
  static const char* const names[] = {"UDP", "TCP", "DTLS", "TLS"};
  return mode >= 0 && mode < 4 ? names[mode] : "Unknown";
}

const char* TunnelTypeName(int32_t type) {
  static const char* const names[] = {"DODU", "DADO", "DIRECT"};
  return type >= 0 && type < 3 ? names[type] : "Unknown";
}

ClientStatisticsCache::ClientStatisticsCache(Filum::Util::LogFrontend* log,
                                             Filum::Util::LogFrontend* serviceProviderLog,
                                             EngineAccess* engine, ListenerTarget alarmTarget,
                                             ListenerTarget clientIdTarget)
    : log_(log),
      serviceProviderLog_(serviceProviderLog),
      engine_(engine),
      alarmTarget_(alarmTarget),
      clientIdTarget_(clientIdTarget),
      clientTypes_{{"DESKTOP", 0}, {"WEB_PLUGIN", 1}, {"MOBILE", 2}, {"OVCP", 3}},
      systemInfo_(SystemInformation::Defaults()) {
  record_.transmit_level = kSilentLevel;
  record_.avg_gain = 9.0f;
  record_.snr = 20.0f;
  record_.ser = 20.0f;
  record_.mic_clipping = 0;
  record_.output_level = kSilentLevel;
}

void ClientStatisticsCache::OnAlarmChanged(uint32_t type, uint32_t severity) {
  if (type == 5 || type == 6) return;
  const auto t = static_cast<int32_t>(type);
  const auto s = static_cast<int32_t>(severity);
  log_->Log("CSC297", LogLevel::NOTICE, "Quality alarm status changed. Alarm: %s, severity: %s",
            OVCL::alarmTypeName(t).c_str(), OVCL::alarmSeverityName(s).c_str());
  serviceProviderLog_->Log("SPL27", LogLevel::INFO, "Quality alarm status has changed. %s and %s.",
                           OVCL::EventRecord::AlarmType(t).c_str(),
                           OVCL::EventRecord::AlarmSeverity(s).c_str());
  if (alarmTarget_.listener != nullptr)
    alarmTarget_.listener->OnAlarmStatusChanged(alarmTarget_.client, type, severity);
}

bool ClientStatisticsCache::GetQualityRecord(ClientQualityRecord& r) {
  r.snr = record_.snr;
  r.ser = record_.ser;
  r.mic_clipping = record_.mic_clipping;
  r.out_packet_loss_percent = stats_.out_packet_loss_percent;
  r.out_packet_loss_burstiness = stats_.out_packet_loss_burstiness;
  r.out_packet_loss_percent_responsive = stats_.out_packet_loss_percent_responsive;
  r.out_packet_loss_burstiness_responsive = stats_.out_packet_loss_burstiness_responsive;
  r.in_packet_loss_percent = stats_.in_packet_loss_percent;
  r.in_packet_loss_burstiness = stats_.in_packet_loss_burstiness;
  r.in_packet_loss_percent_responsive = stats_.in_packet_loss_percent_responsive;
  r.in_packet_loss_burstiness_responsive = stats_.in_packet_loss_burstiness_responsive;
  r.avg_gain = record_.avg_gain;
  r.transmit_level = record_.transmit_level;
  r.input_muted = inputMuted_ ? 1 : 0;
  r.media_connected = record_.connected_to_server != 0 ? 1 : 0;
  r.in_packets_total = record_.downlink_packet_count;
  r.out_packets_total = record_.uplink_packet_count;
  r.avg_rtt_to_as = totals_.avg_rtt_to_as;
  r.max_rtt_to_as = totals_.max_rtt_to_as;
  r.out_jitter_buffer_target = record_.uplink_jitter;
  r.uplink_latency = record_.uplink_latency;
  r.in_jitter_buffer_target = record_.downlink_jitter;
  r.downlink_latency = record_.downlink_latency;
  r.audio_total = totals_.audio_total;
  r.conceals_total = totals_.conceals_total;
  r.in_packet_loss_percent_60s = stats_.in_packet_loss_percent_60s;
  r.in_packet_loss_burstiness_60s = stats_.in_packet_loss_burstiness_60s;
  r.in_audio_packets_60s = stats_.in_audio_packets_60s;
  r.out_packet_loss_percent_60s = stats_.out_packet_loss_percent_60s;
  r.out_packet_loss_burstiness_60s = stats_.out_packet_loss_burstiness_60s;
  r.out_correction_rate_60s = stats_.out_correction_rate_60s;
  r.out_audio_packets_60s = stats_.out_audio_packets_60s;
  return true;
}

bool ClientStatisticsCache::GetQualityRecordIfAny(std::optional<ClientQualityRecord>& record) {
  ClientQualityRecord r;
  if (!GetQualityRecord(r)) {
    record.reset();
    return false;
  }
  record = r;
  return true;
}

bool ClientStatisticsCache::GetClientStats(OVCCL_ClientStats& stats) {
  std::memcpy(&stats, &record_, sizeof stats);
  return true;
}

int32_t ClientStatisticsCache::SetSystemInfoField(const std::string& key, const std::string& value) {
  if (key == "client_type") {
    auto it = clientTypes_.find(value);
    if (it == clientTypes_.end()) {
      log_->Log("CSC275", LogLevel::DEBUG, "Trying to set client_type field to %s that is not a valid value",
                value.c_str());
      return 6;
    }
    systemInfo_.clientType = it->second;
    return 0;
  }
  systemInfo_.customFields[key] = value;
  return 0;
}

bool ClientStatisticsCache::SetTunnelDetails(int32_t type, int32_t mode, const std::string& id) {
  connection_.tunnelId = id;
  switch (type) {
    case 0:
      connection_.tunnelType = 2;
      break;
    case 1:
      connection_.tunnelType = 1;
      break;
    case 2:
      connection_.tunnelType = 0;
      break;
    default:
      connection_.tunnelType = 3;
  }
  connection_.tunnelMode = mode >= 0 && mode <= 3 ? mode : 4;
  return true;
}

bool ClientStatisticsCache::SetNetworkType(int32_t type) {
  connection_.networkType = type;
  return true;
}

bool ClientStatisticsCache::SetFecDetails(int32_t delay, int32_t bitRate) {
  connection_.fecDelay = delay;
  connection_.fecBitRate = bitRate;
  return true;
}

bool ClientStatisticsCache::SetStatus(const OVCCL_Status& status) {
  record_.status = status;
  return true;
}

bool ClientStatisticsCache::Refresh(void* audioClient) {
  OVCL_ClientStats stats{};
  int32_t result = engine_->GetClientStats(audioClient, &stats);
  if (result != 0) {
    log_->Log("CSC204", LogLevel::WARNING, "Internal error. OVCL_GetStats failed. Error: %s",
              OVCL::ErrorToString(result));
    return false;
  }
  ApplyStats(stats);
  OVCL_ClientTotals totals{};
  result = engine_->GetClientTotals(audioClient, &totals);
  if (result != 0) {
    log_->Log("CSC215", LogLevel::WARNING, "Internal error. OVCL_GetStats failed. Error: %s",
              OVCL::ErrorToString(result));
    return false;
  }
  ApplyTotals(totals);
  return true;
}

bool ClientStatisticsCache::ApplyStats(const OVCL_ClientStats& s) {
  stats_ = s;
  record_.connected_to_server = static_cast<uint32_t>(s.connected_to_server);
  record_.downlink_jitter = s.in_jitter;
  record_.downlink_latency = s.in_latency;
  record_.downlink_packet_loss_count = s.downlink_packet_loss_count;
  record_.downlink_packet_loss_event_count = s.downlink_packet_loss_event_count;
  record_.downlink_packet_played_count = s.downlink_packet_played_count;
  record_.uplink_jitter = s.out_jitter;
  record_.uplink_latency = s.out_latency;
  record_.uplink_packet_loss_count = s.uplink_packet_loss_count;
  record_.uplink_packet_loss_event_count = s.uplink_packet_loss_event_count;
  record_.uplink_packet_played_count = s.uplink_packet_played_count;
  record_.uplink_packet_corrected_count = s.uplink_packet_corrected_count;
  return ApplyAudioLevels(s.audio_stats);
}

bool ClientStatisticsCache::ApplyAudioLevels(const OVCL_AudioStats& levels) {
  record_.avg_gain = levels.avg_gain;
  record_.snr = levels.snr;
  record_.ser = levels.ser;
  record_.transmit_level = inputMuted_ ? kSilentLevel : levels.transmit_level;
  record_.mic_clipping = inputMuted_ ? 0 : levels.mic_clipping;
  record_.output_level = outputMuted_ ? kSilentLevel : levels.output_level;
  return true;
}

bool ClientStatisticsCache::ApplyTotals(const OVCL_ClientTotals& totals) {
  totals_ = totals;
  // The engine's text may fill its field without a terminator.
  SetClientId(std::string(totals.external_id, strnlen(totals.external_id, sizeof totals.external_id)));
  record_.round_trip_time = totals.last_rtt_to_as;
  return true;
}

bool ClientStatisticsCache::SetCodecId(uint32_t codec) {
  record_.codec_id = codec;
  return true;
}

bool ClientStatisticsCache::CollectPacketCounts(PacketCollector& receive, PacketCollector& send) {
  const bool received = receive.GetCounts(record_.downlink_packet_count, record_.downlink_payload_bytes);
  const bool sent = send.GetCounts(record_.uplink_packet_count, record_.uplink_payload_bytes);
  return received && sent;
}

bool ClientStatisticsCache::SetMuteState(AudioManager& audio) {
  inputMuted_ = audio.GetInputMute();
  outputMuted_ = audio.GetOutputMute();
  return true;
}

bool ClientStatisticsCache::SetClientId(const std::string& id) {
  const std::string kept = id.substr(0, kMaxClientId);
  if (kept == record_.client_id) return false;
  std::memset(record_.client_id, 0, sizeof record_.client_id);
  std::memcpy(record_.client_id, kept.data(), kept.size());
  if (clientIdTarget_.listener != nullptr)
    clientIdTarget_.listener->OnClientIdChanged(clientIdTarget_.client, kept);
  return true;
}

}  // namespace OVConferenceClient
