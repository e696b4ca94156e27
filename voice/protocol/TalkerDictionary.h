// The talker dictionary shared by both ends of the audio-server protocol: short ids
// (7-bit index plus a generation bit) for long talker ids, moved on by an 8-bit sequence
// that runs 1..255 and wraps to 1 (0 means reset). Receiving side for the client, sending
// side for the server. TalkerDictionary keys by LongId (versions 3, 4), TalkerDictionary_5
// by name (versions 5, 6).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voice/protocol/Packet.h"

namespace Packet {

template <typename Key>
class BasicTalkerDictionary {
 public:
  struct Entry {
    uint8_t shortId = 0;
    bool msb = false;
    Key longId{};
    uint8_t version = 0;
    bool valid = false;
    bool confirmed = false;
    std::optional<typename std::list<Entry*>::iterator> lruPlace;
  };

  struct ShortIdResult {
    bool known = false;
    std::optional<uint8_t> shortId;
  };

  // Receiving side.
  void OnPeerSequence(uint8_t sequence, bool hasChanges);
  uint8_t NextSequence();
  void ApplyTalker(uint8_t shortIdByte, const Key& longId);
  std::optional<Key> LookupShortId(uint8_t shortIdByte);

  // Sending side.
  ShortIdResult GetShortId(const Key& longId);
  bool Confirm(uint8_t sequence);
  bool Revert(uint8_t sequence);
  bool InWindow(uint8_t sequence);
  void Reset();

  // Writes the entries that differ from the other's to standard error.
  void Compare(const BasicTalkerDictionary& other) const;
  std::string ToString(const std::string& indent, const std::string& step) const;
  static std::string EntryToString(const Entry& entry, const std::string& indent);

  bool revertNeeded = false;
  bool invalid = false;
  bool resetPending = false;
  bool changePending = false;
  uint8_t version = 0;
  uint8_t confirmedVersion = 0;
  const std::vector<std::unique_ptr<Entry>>& entries() const { return entries_; }
  size_t LongIdCount() const { return byLongId_.size(); }

 private:
  static constexpr size_t kSenderEntries = 127;
  static uint8_t ShortIdByte(const Entry& entry) {
    return static_cast<uint8_t>(entry.shortId | (entry.msb ? 0x80 : 0));
  }
  void MoveToBack(Entry& entry);
  void MoveToFront(Entry& entry);

  std::vector<std::unique_ptr<Entry>> entries_;
  std::map<Key, Entry*> byLongId_;
  std::list<Entry*> lru_;
};

using TalkerDictionary = BasicTalkerDictionary<LongId>;
using TalkerDictionary_5 = BasicTalkerDictionary<std::string>;

extern template class BasicTalkerDictionary<LongId>;
extern template class BasicTalkerDictionary<std::string>;

}  // namespace Packet
