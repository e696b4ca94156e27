/*
 * Turns the client's active talker ids into named records and keeps the id-to-name map this needs.
 * GetTalkers takes ids and levels from the client, drops overdue entries of pending_ and writes a
 * record for an id found in names_; an id without a name is skipped, entered in pending_ and asked
 * for in a batch. AddIdMapping closes the loop: it stores the name and clears the pending entry,
 * so a later query finds it. Both maps are guarded by lock_, which the public query, update and
 * dump calls take and the private helpers expect to be held.
 */
#include "voice/protocol/TalkerManager.h"

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "voice/protocol/ControlPackets.h"

namespace OVCL {

using Filum::Util::DEBUG;
using Filum::Util::NOTICE;
using Filum::Util::WARNING;

TalkerManager::TalkerManager(Filum::Util::LogFrontend* log, TalkerSource* client)
    : log_(log), client_(client), clock_(&TalkerManager::SystemNowMs) {}

int64_t TalkerManager::SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TalkerManager::FormatTime(int64_t ms) {
  // Rounds down rather than toward zero, so the millisecond part stays within 0 to 999 before 1970
  // too: -1 gives second -1 and .999.
  int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  std::time_t value = static_cast<std::time_t>(seconds);
  std::tm fields{};
  char text[64] = "";
  if (gmtime_r(&value, &fields) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields) == 0) {
    return "(invalid time)";
  }
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms - seconds * 1000));
  return std::string(text) + millis;
}

int32_t TalkerManager::GetTalkers(OVCL_Talker* records, uint32_t* count) {
  if (records == nullptr || count == nullptr) return 15;
  Filum::Util::ScopedLock guard(&lock_);
  // The extra element keeps both vectors non-empty when *count is 0, so the client still gets real
  // pointers.
  std::vector<uint64_t> ids(size_t{*count} + 1);
  std::vector<float> levels(size_t{*count} + 1);
  uint32_t found = *count;
  int32_t result = client_->GetTalkerLevels(ids.data(), levels.data(), &found);
  // A failure leaves records untouched and hands back the client's count, which for 16 is the size
  // the caller has to provide.
  if (result != 0) {
    *count = found;
    return result;
  }
  if (found > *count) found = *count;  // a source that overreports cannot make us write past the array
  ids.resize(found);
  levels.resize(found);
  int64_t now = clock_();
  // Expiry comes before mapping, so an id whose request has just timed out can be asked for again
  // in this same call.
  ExpirePendingRequests(now);
  *count = MapTalkers(ids, levels, now, records);
  return 0;
}

uint32_t TalkerManager::MapTalkers(const std::vector<uint64_t>& ids, const std::vector<float>& levels, int64_t now,
                                   OVCL_Talker* records) {
  if (ids.size() != levels.size()) return 0;
  std::vector<uint64_t> missing;
  missing.reserve(kIdsPerRequest);
  uint32_t written = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto name = names_.find(ids[i]);
    if (name == names_.end()) {
      log_->Log("TLKMNG005", NOTICE, "Talker internal ID not found (%" PRIu64 ")", ids[i]);
      if (AddPendingRequest(ids[i], now)) {
        missing.push_back(ids[i]);
        // Below protocol 5 a full batch is sent and comes back empty, so 120 new ids leave as 50,
        // 50 and, after the loop, 20.
        if (missing.size() == kIdsPerRequest) SendNameUpdateRequest(missing);
      }
      continue;
    }
    // Only named talkers advance written, so the records have no gaps and the returned count can
    // be lower than the number of active talkers.
    OVCL_Talker& record = records[written++];
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.name, name->second.data(), std::min(name->second.size(), kMaxExternalId));
    record.level = levels[i];
  }
  if (!missing.empty()) SendNameUpdateRequest(missing);
  return written;
}

bool TalkerManager::AddPendingRequest(uint64_t id, int64_t now) {
  // emplace leaves an existing entry alone, so repeated queries do not push back the time from
  // which the timeout runs.
  auto [entry, added] = pending_.emplace(id, now);
  if (added) {
    log_->Log("TLKMNG003", NOTICE, "Sending name update request to DUZI for client with internal ID (%" PRIu64 ")", id);
    return true;
  }
  log_->Log("TLKMNG004", DEBUG,
            "Not sending name update request to DUZI for client with internal ID (%" PRIu64
            ") as there is already an outstanding update request sent at time: %s",
            id, FormatTime(entry->second).c_str());
  return false;
}

void TalkerManager::ExpirePendingRequests(int64_t now) {
  for (auto entry = pending_.begin(); entry != pending_.end();) {
    int64_t deadline = entry->second + kRequestTimeoutMs;
    bool timedOut = now >= deadline;
    // A new entry is due in 2000 ms, so more than 4000 ms left means the clock went back by over
    // 2000 ms since. With an entry at 10000 and now at 7000, the deadline 12000 is 5000 away; the
    // entry is dropped instead of blocking new requests until the clock catches up.
    if (!timedOut && deadline - now > kSkewToleranceMs) {
      log_->Log("TLKMNG007", WARNING,
                "Possible clock skew detected of %lld msec, waiting for update of talking flag name mapping for "
                "client with internal ID (%" PRIu64 ")",
                static_cast<long long>(deadline - now), entry->first);
      timedOut = true;
    }
    if (!timedOut) {
      ++entry;
      continue;
    }
    log_->Log("TLKMNG008", NOTICE,
              "Timeout waiting for media proxy to provide talking flag name mapping for client with internal ID (%" PRIu64
              ")",
              entry->first);
    entry = pending_.erase(entry);
  }
}

bool TalkerManager::RemovePendingRequest(uint64_t id) { return pending_.erase(id) != 0; }

void TalkerManager::SendNameUpdateRequest(std::vector<uint64_t>& ids) {
  if (client_->protocol() >= 5) return;
  Packet::NameUpdateRequest request;
  request.ids = std::move(ids);
  // Move assignment leaves the source vector's content unspecified, so clear() is what makes it
  // empty for the next batch.
  ids.clear();
  ids.reserve(kIdsPerRequest);
  client_->SendEncodedPacket(request.Encode());
}

bool TalkerManager::AddIdMapping(uint64_t internalId, const std::string& externalId) {
  // Refused before anything changes, so a pending request for this id stays until it expires.
  if (externalId.size() > kMaxExternalId) return false;
  Filum::Util::ScopedLock guard(&lock_);
  RemovePendingRequest(internalId);
  auto [entry, added] = names_.emplace(internalId, externalId);
  if (added) {
    log_->Log("TLKMNG001", DEBUG, "Added id mapping: %" PRIu64 ":%s", internalId, externalId.c_str());
  } else if (entry->second != externalId) {
    log_->Log("TLKMNG002", DEBUG, "Replacing id mapping: %" PRIu64 ":%s with: %" PRIu64 ":%s", internalId,
              entry->second.c_str(), internalId, externalId.c_str());
    entry->second = externalId;
  }
  return true;
}

void TalkerManager::Dump(std::ostream& out, const std::string& prefix, const std::string& prefix2) {
  Filum::Util::ScopedLock guard(&lock_);
  out << prefix << "missing: \n";
  for (const auto& [id, time] : pending_) out << prefix << prefix2 << id << ':' << FormatTime(time) << '\n';
  out << prefix << "talkers: \n";
  for (const auto& [id, name] : names_) out << prefix << prefix2 << id << ':' << name << '\n';
}

}  // namespace OVCL
