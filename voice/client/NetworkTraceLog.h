// Network trace logs per conference: the engine's jitter-buffer and net-out records (taken
// on the engine thread into a lock-free ring, moved into storage by a worker) and the
// audio server's matching records from telemetry replies, written as four trace files
// per conference into a state dump.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Filum/Util/StateDumper.h"
#include "voice/protocol/TelemetryPackets.h"

namespace OVCL {

// One trace stream: records as a 3-byte big-endian length and the bytes.
class NTLData {
 public:
  enum Kind : uint8_t { kJitterBuffer = 0, kNetOut = 1 };
  explicit NTLData(Kind kind) : kind(kind) {}
  virtual ~NTLData() = default;
  virtual uint64_t size() const = 0;
  virtual void appendTo(std::ostream& out) const = 0;
  const Kind kind;
};

class NTLDataMemory : public NTLData {
 public:
  static constexpr uint32_t kMaxRecord = 0xFFFFFF;
  using NTLData::NTLData;
  uint64_t size() const override { return bytes_; }
  void appendTo(std::ostream& out) const override;
  // False for an empty record or one whose length does not fit 3 bytes.
  bool append(const uint8_t* data, uint32_t length);
  // Puts the other stream's records in front of this one's.
  void prepend(NTLDataMemory& earlier);

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;
  std::list<std::vector<uint8_t>> chunks_;
  uint64_t bytes_ = 0;
};

// The four streams of one conference index, in file order.
enum NtlStream : size_t { kDownlinkJbuf = 0, kUplinkNetout = 1, kUplinkJbuf = 2, kDownlinkNetout = 3 };

template <typename Data>
struct NTLStorage {
  NTLStorage(int32_t conferenceId, std::string name)
      : conferenceId(conferenceId),
        name(std::move(name)),
        streams{Data(NTLData::kJitterBuffer), Data(NTLData::kNetOut), Data(NTLData::kJitterBuffer),
                Data(NTLData::kNetOut)} {}
  uint64_t bytes() const {
    uint64_t total = 0;
    for (const Data& s : streams) total += s.size();
    return total;
  }
  int32_t conferenceId;
  std::string name;
  uint8_t codecId = 255;
  uint8_t frameMs = 255;
  std::array<Data, 4> streams;
  std::array<uint64_t, 4> counters{};
  uint64_t seen = 0;  // bit s: server sequence s (6 bits) seen
  uint8_t lastSequence = 0;
  uint8_t windowStart = 31;
};

class NTLManagerBase {
 public:
  static constexpr uint64_t kDefaultBudget = 41943040;  // 40 MiB
  static constexpr size_t kRingSlots = 32;
  static constexpr size_t kSlotBytes = 600;
  static constexpr uint32_t kWakeThreshold = 12;
  static constexpr uint32_t kLowWater = 4;
  static constexpr const char* kSuffixes[4] = {"_downlink_jbuf.ntl", "_uplink_netout.ntl", "_uplink_jbuf.ntl",
                                               "_downlink_netout.ntl"};

  struct RingStatistics {
    uint64_t samples = 0;
    double meanFree = 0;
    uint32_t minFree = UINT32_MAX;
    uint64_t droppedFull = 0;
    uint64_t droppedOversize = 0;
    uint32_t lowWater = 0;
  };

  virtual ~NTLManagerBase();

  // The engine's trace callback: only type 2, kind 4 records with data are taken.
  static void onEngineRecord(uint32_t type, int32_t conferenceId, uint32_t kind, uint32_t direction, const void* data,
                             uint32_t length, void* manager);
  // Engine thread: never blocks, never takes the lock.
  void takeEngineRecord(int32_t conferenceId, uint32_t direction, const void* data, uint32_t length);

  void registerConference(int32_t conferenceId);
  void collect();
  uint8_t lastSequenceOf(int32_t conferenceId);
  void takeServerRecords(int32_t conferenceId, int32_t engineCodecId, const std::vector<Packet::NtlRecord>& records);
  void writeFiles(const std::string& basePath, Filum::Util::StateDumper& dumper);
  void start();
  void stop();

  RingStatistics ringStatistics() const;
  uint32_t freeSlots() const { return free_.load(); }

 protected:
  explicit NTLManagerBase(uint64_t budget);

  struct SnapshotEntry {
    uint32_t index;
    int32_t conferenceId;
    std::string name;
    uint8_t codecId;
    uint8_t frameMs;
    std::array<const NTLData*, 4> streams;
  };

  // Storage slots, called under the lock.
  virtual void AddConference(uint32_t index, int32_t conferenceId) = 0;
  virtual void AddRecord(uint32_t index, int32_t conferenceId, uint32_t direction, const uint8_t* data,
                         uint32_t length) = 0;
  virtual void AddServerRecords(uint32_t index, int32_t conferenceId, int32_t engineCodecId,
                                const std::vector<Packet::NtlRecord>& records) = 0;
  virtual uint8_t LastSequence(uint32_t index) = 0;
  virtual std::vector<SnapshotEntry> ListConferences() = 0;
  virtual void Merge() = 0;

  // The index of a conference id; a new one for an id seen for the first time.
  uint32_t IndexOf(int32_t conferenceId);
  static std::string StorageName();

  const uint64_t budget_;
  std::mutex lock_;

 private:
  struct Slot {
    std::atomic<uint8_t> state{kFree};
    int32_t conferenceId = 0;
    uint32_t direction = 0;
    uint64_t sequence = 0;
    uint32_t length = 0;
    uint8_t data[kSlotBytes];
  };
  static constexpr uint8_t kFree = 1, kFilled = 2, kClaimed = 3;

  void CollectLocked();
  void Worker();

  std::map<int32_t, uint32_t> conferences_;  // conference id -> index
  uint32_t lastIndex_ = 0;

  std::array<Slot, kRingSlots> ring_;
  std::atomic<uint32_t> free_{kRingSlots};
  std::atomic<uint32_t> cursor_{0};
  std::atomic<uint64_t> sequence_{0};
  uint64_t collected_ = 0;  // sequence of the last record taken from the ring (under lock_)
  std::atomic<uint32_t> lowWater_{0};

  mutable std::mutex statsLock_;  // engine threads may meet here; it is held for a few adds
  RingStatistics stats_;
  std::atomic<uint64_t> droppedFull_{0};
  std::atomic<uint64_t> droppedOversize_{0};

  std::condition_variable wake_;
  std::thread worker_;
  bool running_ = false;
};

template <typename Data>
class NTLManagerTemplate : public NTLManagerBase {
 public:
  using Storage = NTLStorage<Data>;
  explicit NTLManagerTemplate(uint64_t budget = kDefaultBudget) : NTLManagerBase(budget) {}
  ~NTLManagerTemplate() override { stop(); }

  // Bytes held by every storage, active and being written.
  uint64_t heldBytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return held_;
  }
  size_t storageCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return active_.size() + snapshot_.size();
  }

 protected:
  Storage& GetData(uint32_t index, int32_t conferenceId, bool create);
  void AddConference(uint32_t index, int32_t conferenceId) override { GetData(index, conferenceId, true); }
  void AddRecord(uint32_t index, int32_t conferenceId, uint32_t direction, const uint8_t* data,
                 uint32_t length) override;
  void AddServerRecords(uint32_t index, int32_t conferenceId, int32_t engineCodecId,
                        const std::vector<Packet::NtlRecord>& records) override;
  uint8_t LastSequence(uint32_t index) override;
  std::vector<SnapshotEntry> ListConferences() override;
  void Merge() override;

 private:
  // Appends within the stream's quarter of the budget and, across all storages, within the
  // whole budget: the oldest other conference goes first.
  void Store(uint32_t index, Storage& storage, NtlStream stream, const uint8_t* data, uint32_t length);

  std::map<uint32_t, std::unique_ptr<Storage>> active_;
  std::map<uint32_t, std::unique_ptr<Storage>> snapshot_;
  uint64_t held_ = 0;
};

using NTLManager = NTLManagerTemplate<NTLDataMemory>;

}  // namespace OVCL
