// Everything the library knows about one client's call, kept in the record the host reads
// with its statistics call; the source of the quality judgement and the way a changed
// alarm reaches the host.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Filum/Util/Log.h"
#include "voice/api/ClientQuality.h"
#include "voice/api/EngineAccess.h"
#include "voice/client/OVCL_Types.h"

namespace OVConferenceClient {

// The library object's side of a client's notifications (it queues the host callbacks).
class ClientListener {
 public:
  virtual ~ClientListener() = default;
  virtual void OnAlarmStatusChanged(void* client, uint32_t type, uint32_t severity) = 0;
  virtual void OnClientIdChanged(void* client, const std::string& id) = 0;
};

// A send or receive collector's running totals.
class PacketCollector {
 public:
  virtual ~PacketCollector() = default;
  virtual bool GetCounts(uint64_t& packets, uint64_t& payloadBytes) = 0;
};

struct ListenerTarget {
  void* client = nullptr;
  ClientListener* listener = nullptr;
};

class ClientStatisticsCache : public ConfClientQualityEventInterface {
 public:
  ClientStatisticsCache(Filum::Util::LogFrontend* log, Filum::Util::LogFrontend* serviceProviderLog,
                        EngineAccess* engine, ListenerTarget alarmTarget, ListenerTarget clientIdTarget);

  void OnAlarmChanged(uint32_t type, uint32_t severity) override;
  bool GetQualityRecord(ClientQualityRecord& record) override;
  void GetSystemInfo(SystemInformation& info) override { info = systemInfo_; }
  void GetConnectionDetails(ConnectionDetails& details) override { details = connection_; }
  virtual bool GetClientStats(OVCCL_ClientStats& stats);
  // 0, or 6 for a client type the map does not hold.
  virtual int32_t SetSystemInfoField(const std::string& key, const std::string& value);
  virtual bool SetTunnelDetails(int32_t type, int32_t mode, const std::string& id);
  virtual bool SetNetworkType(int32_t type);
  virtual bool SetStatus(const OVCCL_Status& status);
  virtual bool Refresh(void* audioClient);
  virtual bool ApplyTotals(const OVCL_ClientTotals& totals);
  virtual bool ApplyStats(const OVCL_ClientStats& stats);
  virtual bool ApplyAudioLevels(const OVCL_AudioStats& levels);
  virtual bool SetCodecId(uint32_t codec);
  virtual bool CollectPacketCounts(PacketCollector& receive, PacketCollector& send);
  virtual bool SetMuteState(AudioManager& audio);
  virtual bool SetClientId(const std::string& id);
  virtual bool SetFecDetails(int32_t delay, int32_t bitRate);
  virtual bool GetQualityRecordIfAny(std::optional<ClientQualityRecord>& record);

 private:
  Filum::Util::LogFrontend* log_;
  Filum::Util::LogFrontend* serviceProviderLog_;
  EngineAccess* engine_;
  ListenerTarget alarmTarget_;
  ListenerTarget clientIdTarget_;
  std::map<std::string, uint32_t> clientTypes_;
  OVCCL_ClientStats record_{};
  OVCL_ClientStats stats_{};
  OVCL_ClientTotals totals_{};
  bool inputMuted_ = false;
  bool outputMuted_ = false;
  SystemInformation systemInfo_;
  ConnectionDetails connection_;
};

}  // namespace OVConferenceClient
