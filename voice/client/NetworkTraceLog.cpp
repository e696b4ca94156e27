/*
 * Records network trace data per conference in memory, within a byte budget, and writes it out as
 * files on request. The engine callback copies each record into a fixed ring of slots without
 * taking lock_. The worker, or a caller of collect or writeFiles, later moves ring records in
 * sequence order into per-conference storages, where records from the server join them. lock_
 * guards the conferences and storages, while slots change hands through their atomic state. A dump
 * swaps the active storages into a snapshot, writes that unlocked and merges it back.
 */
#include "voice/client/NetworkTraceLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "voice/common/Exception.h"
#include "voice/common/TimePoint.h"
#include "voice/engine/codec_table.h"

namespace OVCL {

namespace {

constexpr uint32_t kNetTraceType = 2;
constexpr uint32_t kNetTraceKind = 4;
// Four letters per stream kind, at offset 4 * kind: kind 0 gives JBUF, kind 1 gives NOUT.
constexpr char kKindTags[] = "JBUFNOUTL";
constexpr uint8_t kFormatVersion = 2;

}  // namespace

void NTLDataMemory::appendTo(std::ostream& out) const {
  for (const auto& chunk : chunks_) out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
}

bool NTLDataMemory::append(const uint8_t* data, uint32_t length) {
  if (length == 0 || length > kMaxRecord) return false;
  // A record is never split across chunks; one that does not fit starts a new chunk. Its prefix is
  // the length in three bytes, high byte first: 600 is stored as 0, 2, 88, and the record takes
  // 603 bytes.
  if (chunks_.empty() || chunks_.back().size() + 3 + length > kChunkBytes) {
    chunks_.emplace_back();
    chunks_.back().reserve(std::max<size_t>(kChunkBytes, 3 + size_t{length}));
  }
  auto& chunk = chunks_.back();
  chunk.push_back(static_cast<uint8_t>(length >> 16));
  chunk.push_back(static_cast<uint8_t>(length >> 8));
  chunk.push_back(static_cast<uint8_t>(length));
  chunk.insert(chunk.end(), data, data + length);
  bytes_ += 3 + uint64_t{length};
  return true;
}

void NTLDataMemory::prepend(NTLDataMemory& earlier) {
  chunks_.splice(chunks_.begin(), earlier.chunks_);
  bytes_ += earlier.bytes_;
  earlier.bytes_ = 0;
}

NTLManagerBase::NTLManagerBase(uint64_t budget) : budget_(budget) {}

NTLManagerBase::~NTLManagerBase() { stop(); }

void NTLManagerBase::onEngineRecord(uint32_t type, int32_t conferenceId, uint32_t kind, uint32_t direction,
                                    const void* data, uint32_t length, void* manager) {
  if (type != kNetTraceType || kind != kNetTraceKind || data == nullptr || length == 0 || manager == nullptr) return;
  static_cast<NTLManagerBase*>(manager)->takeEngineRecord(conferenceId, direction, data, length);
}

void NTLManagerBase::takeEngineRecord(int32_t conferenceId, uint32_t direction, const void* data, uint32_t length) {
  uint32_t d = free_.load(std::memory_order_acquire);
  bool nearlyFull = d < kLowWater;
  if (nearlyFull) lowWater_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(statsLock_);
    ++stats_.samples;
    // Running mean without a stored sum: readings of 100 and then 50 give 100, then 100 + (50 -
    // 100) / 2 = 75.
    stats_.meanFree += (static_cast<double>(d) - stats_.meanFree) / static_cast<double>(stats_.samples);
    stats_.minFree = std::min(stats_.minFree, d);
  }
  // The slot holds 600 bytes; a longer record is not copied past it.
  if (length > kSlotBytes) {
    droppedOversize_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Claim a free slot by compare-and-swap, so two engine threads never share one.
  Slot* slot = nullptr;
  uint32_t start = cursor_.load(std::memory_order_relaxed) % kRingSlots;
  for (uint32_t i = 0; i < kRingSlots; ++i) {
    uint32_t at = (start + i) % kRingSlots;
    uint8_t expected = kFree;
    if (ring_[at].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) {
      slot = &ring_[at];
      cursor_.store((at + 1) % kRingSlots, std::memory_order_relaxed);
      break;
    }
  }
  if (slot == nullptr) {
    droppedFull_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  free_.fetch_sub(1, std::memory_order_acq_rel);
  // Numbers are drawn only once a slot is claimed, after both drop paths, so a dropped record
  // leaves no gap for CollectLocked to wait on.
  slot->sequence = sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::memcpy(slot->data, data, length);
  slot->conferenceId = conferenceId;
  slot->direction = direction;
  slot->length = length;
  // The release store publishes the fields written above; a collector that reads kFilled with
  // acquire sees them complete.
  slot->state.store(kFilled, std::memory_order_release);
  // Every low reading also raises this threshold by one, so the worker gets woken earlier once the
  // ring has run short.
  if (nearlyFull || d < kWakeThreshold + lowWater_.load(std::memory_order_relaxed)) wake_.notify_one();
}

NTLManagerBase::RingStatistics NTLManagerBase::ringStatistics() const {
  std::lock_guard<std::mutex> guard(statsLock_);
  RingStatistics copy = stats_;
  copy.droppedFull = droppedFull_.load();
  copy.droppedOversize = droppedOversize_.load();
  copy.lowWater = lowWater_.load();
  return copy;
}

uint32_t NTLManagerBase::IndexOf(int32_t conferenceId) {
  auto found = conferences_.find(conferenceId);
  if (found != conferences_.end()) return found->second;
  conferences_[conferenceId] = ++lastIndex_;
  return lastIndex_;
}

std::string NTLManagerBase::StorageName() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  try {
    return OVC::FormatUtcTime(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  } catch (const OVC::Exception&) {
    return "unknown-time";
  }
}

// Takes a new index even for a known id, so later records start a separate storage instead of
// extending the earlier one.
void NTLManagerBase::registerConference(int32_t conferenceId) {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t index = ++lastIndex_;
  conferences_[conferenceId] = index;
  AddConference(index, conferenceId);
}

void NTLManagerBase::collect() {
  std::lock_guard<std::mutex> guard(lock_);
  CollectLocked();
}

void NTLManagerBase::CollectLocked() {
  std::vector<Slot*> filled;
  for (Slot& slot : ring_) {
    if (slot.state.load(std::memory_order_acquire) == kFilled) filled.push_back(&slot);
  }
  std::sort(filled.begin(), filled.end(), [](const Slot* a, const Slot* b) { return a->sequence < b->sequence; });
  // Every numbered slot gets filled, but a scan can pass a slot just before its record lands
  // and see a later one: take records only up to the first missing number, the rest next time.
  size_t taken = 0;
  // With collected_ at 4 and records 5, 6 and 8 filled, 5 and 6 are taken and 8 waits for 7.
  while (taken < filled.size() && filled[taken]->sequence == collected_ + 1) {
    Slot* slot = filled[taken++];
    AddRecord(IndexOf(slot->conferenceId), slot->conferenceId, slot->direction, slot->data, slot->length);
    collected_ = slot->sequence;
  }
  // Slots are freed only after their data has been passed on, since an engine thread may claim and
  // overwrite one at once.
  for (size_t i = 0; i < taken; ++i) filled[i]->state.store(kFree, std::memory_order_release);
  free_.fetch_add(static_cast<uint32_t>(taken), std::memory_order_acq_rel);
}

uint8_t NTLManagerBase::lastSequenceOf(int32_t conferenceId) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = conferences_.find(conferenceId);
  return found == conferences_.end() ? 0 : LastSequence(found->second);
}

void NTLManagerBase::takeServerRecords(int32_t conferenceId, int32_t engineCodecId,
                                       const std::vector<Packet::NtlRecord>& records) {
  std::lock_guard<std::mutex> guard(lock_);
  AddServerRecords(IndexOf(conferenceId), conferenceId, engineCodecId, records);
}

// Takes lock_ twice and writes in between, so slow output does not hold up collecting. The entries
// point into storages owned by the snapshot, which stay put until Merge. Calls must not overlap,
// because a second one would swap the snapshot back while the first is still reading it.
void NTLManagerBase::writeFiles(const std::string& basePath, Filum::Util::StateDumper& dumper) {
  std::vector<SnapshotEntry> list;
  {
    std::lock_guard<std::mutex> guard(lock_);
    CollectLocked();
    list = ListConferences();
  }
  // Recording goes on into the active storages meanwhile; the snapshot is ours alone.
  for (const SnapshotEntry& entry : list) {
    char index[16];
    std::snprintf(index, sizeof index, "%03u", entry.index);
    std::string prefix = "conference_" + std::to_string(entry.conferenceId) + "/" + entry.name + "." + index;
    for (size_t s = 0; s < 4; ++s) {
      Filum::Util::StateDumpFile* file = dumper.Open(4, prefix + kSuffixes[s], basePath);
      if (file == nullptr) continue;
      const NTLData& data = *entry.streams[s];
      const char header[9] = {static_cast<char>(kFormatVersion),
                              static_cast<char>(entry.codecId),
                              static_cast<char>(entry.frameMs),
                              kKindTags[4 * data.kind],
                              kKindTags[4 * data.kind + 1],
                              kKindTags[4 * data.kind + 2],
                              kKindTags[4 * data.kind + 3],
                              0,
                              1};
      file->stream->write(header, sizeof header);
      data.appendTo(*file->stream);
      dumper.Close(file);
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  Merge();
}

void NTLManagerBase::start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (worker_.joinable()) return;
  running_ = true;
  worker_ = std::thread(&NTLManagerBase::Worker, this);
}

void NTLManagerBase::stop() {
  std::unique_lock<std::mutex> guard(lock_);
  if (!worker_.joinable()) return;
  running_ = false;
  // The worker must reacquire lock_ to leave its wait, so joining with the lock held would
  // deadlock. No collection follows its last pass: records still in the ring stay there until
  // collect or writeFiles runs, or the worker is started again.
  guard.unlock();
  wake_.notify_all();
  worker_.join();
}

void NTLManagerBase::Worker() {
  std::unique_lock<std::mutex> guard(lock_);
  while (running_) {
    CollectLocked();
    // The engine notifies without the lock, so a wake can fall between collect and wait;
    // the bounded wait picks such records up.
    wake_.wait_for(guard, std::chrono::milliseconds(100));
  }
}

template <typename Data>
typename NTLManagerTemplate<Data>::Storage& NTLManagerTemplate<Data>::GetData(uint32_t index, int32_t conferenceId,
                                                                              bool create) {
  auto found = active_.find(index);
  if (found != active_.end()) return *found->second;
  if (!create) throw OVC::Exception("There is noo NTL data for specified conference.");
  auto& slot = active_[index];
  slot = std::make_unique<Storage>(conferenceId, StorageName());
  return *slot;
}

template <typename Data>
void NTLManagerTemplate<Data>::Store(uint32_t index, Storage& storage, NtlStream stream, const uint8_t* data,
                                     uint32_t length) {
  // The cap of a quarter of the budget counts payload without prefixes and is tested before
  // adding, so the last record accepted may carry a stream past it.
  if (length == 0 || storage.counters[stream] >= budget_ / 4) return;
  uint64_t need = 3 + uint64_t{length};
  // Indexes rise over time, so the map's first entry is the oldest. With a budget of 1000 and 990
  // held, a 20-byte record needs 23 and forces an eviction; if no other active conference is left
  // to evict, the record is dropped. held_ also counts storages that are in a snapshot.
  while (held_ + need > budget_) {
    // The oldest other active conference makes room; storages being written are not touched.
    auto oldest = active_.begin();
    if (oldest != active_.end() && oldest->first == index) ++oldest;
    if (oldest == active_.end()) return;
    held_ -= oldest->second->bytes();
    active_.erase(oldest);
  }
  if (!storage.streams[stream].append(data, length)) return;
  storage.counters[stream] += length;
  held_ += need;
}

template <typename Data>
void NTLManagerTemplate<Data>::AddRecord(uint32_t index, int32_t conferenceId, uint32_t direction,
                                         const uint8_t* data, uint32_t length) {
  // Engine records feed two of the four streams, direction 0 a downlink one and 1 an uplink one;
  // the other two come from AddServerRecords.
  if (direction > 1) return;
  Storage& storage = GetData(index, conferenceId, true);
  Store(index, storage, direction == 0 ? kDownlinkJbuf : kUplinkNetout, data, length);
}

template <typename Data>
void NTLManagerTemplate<Data>::AddServerRecords(uint32_t index, int32_t conferenceId, int32_t engineCodecId,
                                                const std::vector<Packet::NtlRecord>& records) {
  Storage& storage = GetData(index, conferenceId, true);
  if (storage.codecId == 255) {
    storage.codecId = static_cast<uint8_t>(engineCodecId);
    storage.frameMs = static_cast<uint8_t>(cdsp_codec_frame_ms(engineCodecId));
  }
  bool any = false;
  for (const Packet::NtlRecord& record : records) {
    uint64_t bit = uint64_t{1} << (record.seq % 64);
    if (storage.seen & bit) continue;
    // Making room never drops the storage being written to.
    Store(index, storage, kUplinkJbuf, record.jbuf_data.data(), static_cast<uint32_t>(record.jbuf_data.size()));
    Store(index, storage, kDownlinkNetout, record.net_data.data(), static_cast<uint32_t>(record.net_data.size()));
    // Marked even when Store turned the data away, so a resent record is not tried again while its
    // bit is set.
    storage.seen |= bit;
    any = true;
  }
  if (!any) return;
  storage.lastSequence = records.back().seq;
  // Clears the marks of numbers that have fallen out of the window of 32 behind the newest, so
  // they can be used again after wrapping at 64. From windowStart 0, a last number of 40 gives 8
  // and clears bits 0 to 7; a later 5 gives 37 and clears 8 to 36.
  uint8_t newStart = static_cast<uint8_t>((storage.lastSequence + 64 - 32) % 64);
  for (uint8_t s = storage.windowStart; s != newStart; s = static_cast<uint8_t>((s + 1) % 64)) {
    storage.seen &= ~(uint64_t{1} << s);
  }
  storage.windowStart = newStart;
}

template <typename Data>
uint8_t NTLManagerTemplate<Data>::LastSequence(uint32_t index) {
  auto found = active_.find(index);
  return found == active_.end() ? 0 : found->second->lastSequence;
}

template <typename Data>
std::vector<NTLManagerBase::SnapshotEntry> NTLManagerTemplate<Data>::ListConferences() {
  // Storages are held by pointer, so the swap moves none of them, and active_ comes out empty
  // because Merge emptied snapshot_ after the previous dump.
  active_.swap(snapshot_);
  std::vector<SnapshotEntry> list;
  for (auto& [index, storage] : snapshot_) {
    SnapshotEntry entry{index, storage->conferenceId, storage->name, storage->codecId, storage->frameMs, {}};
    for (size_t s = 0; s < 4; ++s) entry.streams[s] = &storage->streams[s];
    list.push_back(std::move(entry));
  }
  return list;
}

template <typename Data>
void NTLManagerTemplate<Data>::Merge() {
  if (active_.empty()) {
    active_.swap(snapshot_);
    return;
  }
  for (auto& [index, earlier] : snapshot_) {
    auto found = active_.find(index);
    if (found == active_.end()) {
      active_.emplace(index, std::move(earlier));
      continue;
    }
    // Earlier chunks go in front, which keeps a stream in time order. held_ needs no change, as it
    // went on counting the snapshot's bytes.
    for (size_t s = 0; s < 4; ++s) found->second->streams[s].prepend(earlier->streams[s]);
  }
  snapshot_.clear();
}

// The member templates are defined in this source file, so a further Data type needs its own
// instantiation here to link.
template class NTLManagerTemplate<NTLDataMemory>;

}  // namespace OVCL
