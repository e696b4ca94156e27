/*
 * Keeps a dictionary that replaces long talker ids with one-byte short ids, for both the sending
 * and the receiving side. A sender gets ids from GetShortId, stamps packets with NextSequence and
 * reacts to the peer through Confirm and Revert. A receiver feeds OnPeerSequence first, then
 * ApplyTalker for new talkers and LookupShortId for known ones. Both sides track a version that
 * starts at 0 after a reset and then runs from 1 to 255 and back to 1.
 */
#include "voice/protocol/TalkerDictionary.h"

#include <iostream>
#include <sstream>

namespace Packet {

namespace {
// One overload per key type lets the template print either of them.
const std::string& KeyText(const LongId& id) { return id.ToString(); }
const std::string& KeyText(const std::string& name) { return name; }
const char* Flag(bool value) { return value ? "true" : "false"; }
}  // namespace

// Gives the sequence number for the next packet. The first call after Reset returns 0, announcing
// the reset and letting GetShortId assign ids again. A pending change raises the version once,
// however many talkers were added, and 255 is followed by 1 because 0 is kept for resets.
template <typename Key>
uint8_t BasicTalkerDictionary<Key>::NextSequence() {
  if (resetPending) {
    resetPending = false;
  } else if (changePending) {
    version = version == 255 ? 1 : static_cast<uint8_t>(version + 1);
    changePending = false;
  }
  return version;
}

// The map and the reuse list hold raw pointers to objects owned by entries_, so all three must be
// emptied together.
template <typename Key>
void BasicTalkerDictionary<Key>::Reset() {
  entries_.clear();
  byLongId_.clear();
  lru_.clear();
  invalid = revertNeeded = changePending = false;
  version = confirmedVersion = 0;
  resetPending = true;
}

// Compares the peer's number with the version held. At version 5, a 6 with changes is accepted, a
// 7 sets revertNeeded and an 8 sets invalid as well. A 6 without changes, or a 5 that claims
// changes, is a contradiction and also asks for a revert. While revertNeeded is set, version stays
// at the last good value.
template <typename Key>
void BasicTalkerDictionary<Key>::OnPeerSequence(uint8_t a, bool hasChanges) {
  if (a == 0) {
    Reset();
    return;
  }
  int v = version;
  int p = a;
  // Unwraps the sequence: from 255 to 1, p becomes 257 and v is raised to 256, so the step counts
  // as one.
  if (v > 128 && a < 127) p += 256;
  // From 255 the sequence skips 0 on its way to 1.
  if (a == 1 && v != 0 && v != 1) v += 1;
  if (p == v) {
    invalid = revertNeeded = hasChanges;
  } else if (p == v + 1) {
    if (hasChanges) {
      invalid = revertNeeded = false;
    } else {
      revertNeeded = true;
    }
  } else if (p > v + 1) {
    revertNeeded = true;
    if (p > v + 2) invalid = true;
  }
  if (!revertNeeded) version = a;
}

template <typename Key>
void BasicTalkerDictionary<Key>::ApplyTalker(uint8_t b, const Key& longId) {
  if (version == 0 || revertNeeded) return;
  // The low seven bits are the slot and the top bit is its generation: 0x83 is slot 3 with msb
  // set. Blank entries fill any gap before it.
  size_t index = b & 0x7F;
  while (entries_.size() < index + 1) entries_.push_back(std::make_unique<Entry>());
  Entry& entry = *entries_[index];
  // The entry's previous talker no longer has it: its long id goes, so the map stays as large
  // as the dictionary.
  auto old = byLongId_.find(entry.longId);
  // The pointer test matters because the long id may since have moved to another slot, whose
  // mapping must stay.
  if (old != byLongId_.end() && old->second == &entry) byLongId_.erase(old);
  entry.shortId = static_cast<uint8_t>(index);
  entry.longId = longId;
  entry.msb = (b >> 7) != 0;
  entry.valid = true;
  entry.version = version;
  byLongId_[longId] = &entry;
}

// A generation bit that differs means the slot was given to another talker in an update that was
// not applied here, so the lookup fails and asks for a revert instead of naming the wrong talker.
template <typename Key>
std::optional<Key> BasicTalkerDictionary<Key>::LookupShortId(uint8_t b) {
  if (invalid) return std::nullopt;
  size_t index = b & 0x7F;
  bool generation = (b >> 7) != 0;
  if (index >= entries_.size() || !entries_[index]->valid || entries_[index]->msb != generation) {
    revertNeeded = true;
    return std::nullopt;
  }
  return entries_[index]->longId;
}

// The front of the list is reused first, so a talker just used goes to the back. The entry
// remembers its place, which spares a search and keeps it from being listed twice.
template <typename Key>
void BasicTalkerDictionary<Key>::MoveToBack(Entry& entry) {
  if (entry.lruPlace) lru_.erase(*entry.lruPlace);
  entry.lruPlace = lru_.insert(lru_.end(), &entry);
}

template <typename Key>
void BasicTalkerDictionary<Key>::MoveToFront(Entry& entry) {
  if (entry.lruPlace) lru_.erase(*entry.lruPlace);
  entry.lruPlace = lru_.insert(lru_.begin(), &entry);
}

// The flag in the result is true when the talker already had a short id and false when one was
// just assigned. Nothing is assigned while a reset waits to be sent.
template <typename Key>
typename BasicTalkerDictionary<Key>::ShortIdResult BasicTalkerDictionary<Key>::GetShortId(const Key& longId) {
  if (resetPending) return {};
  auto found = byLongId_.find(longId);
  if (found != byLongId_.end() && found->second->valid) {
    MoveToBack(*found->second);
    return {true, ShortIdByte(*found->second)};
  }
  Entry* entry;
  if (entries_.size() < kSenderEntries) {
    entries_.push_back(std::make_unique<Entry>());
    entry = entries_.back().get();
    entry->shortId = static_cast<uint8_t>(entries_.size() - 1);
  } else {
    entry = lru_.empty() ? entries_.back().get() : lru_.front();
    auto old = byLongId_.find(entry->longId);
    if (old != byLongId_.end() && old->second == entry) byLongId_.erase(old);
    // Flipping the generation lets the receiver tell the new talker from the previous one in the
    // same slot: 0x03 becomes 0x83.
    if (entry->valid) entry->msb = !entry->msb;
  }
  entry->longId = longId;
  entry->confirmed = false;
  entry->valid = true;
  entry->version = static_cast<uint8_t>(version + 1);
  byLongId_[longId] = entry;
  changePending = true;
  MoveToBack(*entry);
  return {false, ShortIdByte(*entry)};
}

// Tests whether s lies between the confirmed and the current version, going around the wrap: with
// 250 confirmed and version 3, both 252 and 2 are inside and 100 is not. A miss resets the whole
// dictionary, so this is more than a query.
template <typename Key>
bool BasicTalkerDictionary<Key>::InWindow(uint8_t s) {
  uint8_t v = version;
  uint8_t c = confirmedVersion;
  bool inside = v >= c ? (c <= s && s <= v) : (s >= c || s <= v);
  if (!inside) Reset();
  return inside;
}

template <typename Key>
bool BasicTalkerDictionary<Key>::Confirm(uint8_t s) {
  if (s == confirmedVersion) return true;
  if (!InWindow(s)) return false;
  uint8_t c = confirmedVersion;
  for (auto& entry : entries_) {
    if (!entry->valid || entry->confirmed) continue;
    uint8_t e = entry->version;
    // Confirms versions after c up to and including s. With c at 250 and s at 2, entries of
    // version 252 and 1 both qualify.
    if (c < s ? (c < e && e <= s) : (e <= s || e > c)) entry->confirmed = true;
  }
  confirmedVersion = s;
  return true;
}

template <typename Key>
bool BasicTalkerDictionary<Key>::Revert(uint8_t s) {
  if (s == 0) {
    Reset();
    return true;
  }
  if (s == version) return true;
  if (!InWindow(s)) return false;
  uint8_t v = version;
  for (auto& entry : entries_) {
    if (!entry->valid || entry->confirmed) continue;
    uint8_t e = entry->version;
    // Drops unconfirmed entries newer than s: going from version 6 back to 4 invalidates those of
    // 5 and 6. They move to the front to be reused first, and GetShortId tests valid because their
    // map entries remain.
    if (s < v ? (s < e && e <= v) : (e > s || e <= v)) {
      entry->valid = false;
      entry->confirmed = false;
      MoveToFront(*entry);
    }
  }
  version = s;
  return true;
}

template <typename Key>
std::string BasicTalkerDictionary<Key>::EntryToString(const Entry& entry, const std::string& indent) {
  std::ostringstream text;
  text << indent << "Shortid: " << unsigned{entry.shortId} << " MSB: " << Flag(entry.msb)
       << " LongId: " << KeyText(entry.longId) << " Version: " << unsigned{entry.version}
       << " Valid: " << Flag(entry.valid) << " Confirmed: " << Flag(entry.confirmed);
  return text.str();
}

template <typename Key>
std::string BasicTalkerDictionary<Key>::ToString(const std::string& indent, const std::string& step) const {
  std::ostringstream text;
  text << indent << "version: " << unsigned{version} << "\n";
  text << indent << "confirmed version: " << unsigned{confirmedVersion} << "\n";
  text << indent << (changePending ? "pending version change" : "no pending version change") << "\n";
  text << indent << "entries: " << "\n";
  for (const auto& entry : entries_) text << EntryToString(*entry, indent + step);
  return text.str();
}

// Compares slot by slot up to the shorter dictionary and skips slots that are invalid on this
// side. Differences go to stderr.
template <typename Key>
void BasicTalkerDictionary<Key>::Compare(const BasicTalkerDictionary& other) const {
  std::cerr << "\n";
  for (size_t i = 0; i < entries_.size() && i < other.entries_.size(); ++i) {
    const Entry& own = *entries_[i];
    const Entry& theirs = *other.entries_[i];
    if (!own.valid) continue;
    if (own.shortId != theirs.shortId || !(own.longId == theirs.longId) || own.valid != theirs.valid ||
        own.msb != theirs.msb) {
      std::cerr << EntryToString(own, "") << " DOES NOT MATCH\n" << EntryToString(theirs, "") << "\n";
    }
  }
}

// The template bodies live in this source file, so another key type needs its own instantiation
// here and a KeyText overload.
template class BasicTalkerDictionary<LongId>;
template class BasicTalkerDictionary<std::string>;

}  // namespace Packet
