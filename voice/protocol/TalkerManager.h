// Names for the internal talker ids of protocols 3 and 4: keeps internal id -> external
// id, turns the client's active talkers into named records, and asks the media server for
// the names it lacks (NAME_UPDATE_REQUEST), asking again after two seconds unanswered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Filum/Util/Lock.h"
#include "Filum/Util/Log.h"
#include "voice/client/OVCL_Types.h"
#include "voice/protocol/Packet.h"

namespace OVCL {

// What the manager needs of its client.
class TalkerSource {
 public:
  virtual ~TalkerSource() = default;
  // Active talkers' internal ids and levels; 0, 4, 15, or 16 with the needed count.
  virtual int32_t GetTalkerLevels(uint64_t* ids, float* levels, uint32_t* count) = 0;
  virtual void SendEncodedPacket(const Packet::Bytes& bytes) = 0;
  virtual int32_t protocol() const = 0;
};

class TalkerManager {
 public:
  static constexpr size_t kMaxExternalId = 256;
  static constexpr size_t kIdsPerRequest = 50;
  static constexpr int64_t kRequestTimeoutMs = 2000;
  static constexpr int64_t kSkewToleranceMs = 4000;
  using Clock = std::function<int64_t()>;  // ms since 1970

  TalkerManager(Filum::Util::LogFrontend* log, TalkerSource* client);
  virtual ~TalkerManager() = default;

  void SetClock(Clock clock) { clock_ = std::move(clock); }

  // Queries and name updates come from different threads; the manager's lock keeps them
  // apart.
  int32_t GetTalkers(OVCL_Talker* records, uint32_t* count);
  bool AddIdMapping(uint64_t internalId, const std::string& externalId);
  void Dump(std::ostream& out, const std::string& prefix, const std::string& prefix2);

  static int64_t SystemNowMs();
  // "%Y-%m-%d %H:%M:%S" and milliseconds, UTC.
  static std::string FormatTime(int64_t ms);

 private:
  uint32_t MapTalkers(const std::vector<uint64_t>& ids, const std::vector<float>& levels, int64_t now,
                      OVCL_Talker* records);
  bool AddPendingRequest(uint64_t id, int64_t now);
  void ExpirePendingRequests(int64_t now);
  bool RemovePendingRequest(uint64_t id);
  void SendNameUpdateRequest(std::vector<uint64_t>& ids);

  Filum::Util::LogFrontend* log_;
  TalkerSource* client_;
  Clock clock_;
  Filum::Util::Mutex lock_;
  std::map<uint64_t, int64_t> pending_;
  std::map<uint64_t, std::string> names_;
};

}  // namespace OVCL
