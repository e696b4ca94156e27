// The talker dictionary: sequence numbering, the receiver's three conditions, short-id
// assignment with reuse, the confirm and revert window, and the two sync packets.
#include <gtest/gtest.h>

#include "TestBytes.h"
#include "voice/protocol/TalkerDictionary.h"
#include "voice/protocol/TalkerRecords.h"

namespace Packet {
namespace {

using packet_test::Hex;
using packet_test::ToHex;

TEST(TalkerDictionary, SequenceSkipsZeroAndResetHandsOutZeroOnce) {
  TalkerDictionary d;
  // One step on from 255 would be 0, which is kept for a reset, so the pending change is numbered
  // 1.
  d.version = 255;
  d.changePending = true;
  EXPECT_EQ(d.NextSequence(), 1);
  EXPECT_EQ(d.NextSequence(), 1);  // nothing pending
  d.Reset();
  EXPECT_TRUE(d.resetPending);
  EXPECT_FALSE(d.GetShortId(LongId(0, 1)).known);  // nothing assigned while reset is pending
  EXPECT_TRUE(d.entries().empty());
  // Handing out the 0 clears resetPending, and short ids can be assigned again from then on.
  EXPECT_EQ(d.NextSequence(), 0);
  EXPECT_FALSE(d.resetPending);
}

TEST(TalkerDictionary, PeerSequenceMovesTheReceiverBetweenItsConditions) {
  // The forward distance decides. From version 5, peer 6 with its changes is adopted; 6 without
  // them and 7 ask for a revert; 8 also marks the dictionary invalid.
  struct Case {
    uint8_t version;
    uint8_t peer;
    bool hasChanges;
    bool revertNeeded, invalid;
    uint8_t versionAfter;
  } cases[] = {
      {255, 1, true, false, false, 1},  // the next sequence across the wrap
      {5, 6, true, false, false, 6},
      {5, 6, false, true, false, 5},  // next sequence without its changes
      {5, 7, false, true, false, 5},
      {5, 8, false, true, true, 5},
      {5, 5, true, true, true, 5},
      {5, 5, false, false, false, 5},
      {200, 3, true, true, true, 200},  // 259 is far ahead
      {5, 3, false, false, false, 3},   // behind: only the adoption happens
  };
  for (const Case& c : cases) {
    TalkerDictionary d;
    d.version = c.version;
    // Both flags start out true only in the row that repeats the sequence without changes. The
    // false expected there then proves that they were cleared, not that they were never set.
    d.revertNeeded = d.invalid = (c.peer == c.version && !c.hasChanges);  // cleared by the same sequence
    d.OnPeerSequence(c.peer, c.hasChanges);
    SCOPED_TRACE(testing::Message() << int(c.version) << "->" << int(c.peer));
    EXPECT_EQ(d.revertNeeded, c.revertNeeded);
    EXPECT_EQ(d.invalid, c.invalid);
    EXPECT_EQ(d.version, c.versionAfter);
  }
  TalkerDictionary d;
  // The version must not be 0 here, or ApplyTalker would ignore the talker and the later check for
  // an empty table would prove nothing.
  d.version = 9;
  d.ApplyTalker(1, LongId(0, 1));
  d.OnPeerSequence(0, false);
  EXPECT_TRUE(d.entries().empty());
  EXPECT_EQ(d.version, 0);
}

TEST(TalkerDictionary, ApplyAndLookup) {
  TalkerDictionary_5 d;
  d.ApplyTalker(0x01, "ignored");  // version 0: nothing applied
  EXPECT_TRUE(d.entries().empty());
  d.version = 3;
  // The low seven bits select the entry and the top bit is its generation, so 0x81 is entry 1 with
  // the bit set.
  d.ApplyTalker(0x81, "ann");
  // Writing entry 127 grows the table to 128 entries; the ones in between exist but are not valid.
  d.ApplyTalker(127, "last");
  EXPECT_EQ(d.entries().size(), 128u);
  EXPECT_EQ(d.LookupShortId(0x81).value_or("-"), "ann");
  EXPECT_FALSE(d.revertNeeded);

  for (uint8_t bad : {uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x05}}) {  // wrong generation, not valid
    // A failed lookup sets revertNeeded, so each id needs its own dictionary to show that it
    // raised the flag itself.
    TalkerDictionary_5 copy;
    copy.version = 3;
    copy.ApplyTalker(0x81, "ann");
    EXPECT_FALSE(copy.LookupShortId(bad).has_value());
    EXPECT_TRUE(copy.revertNeeded);
  }
  d.invalid = true;
  EXPECT_FALSE(d.LookupShortId(0x81).has_value());
  EXPECT_FALSE(d.revertNeeded);  // lost: fails without asking again
  d.revertNeeded = true;
  d.invalid = false;
  // While a revert is awaited, new talkers are ignored, and entry 2 stays invalid.
  d.ApplyTalker(0x02, "skipped");
  EXPECT_FALSE(d.entries()[2]->valid);
}

// A receiver whose entries are rewritten by ever new talkers keeps one long id per entry.
TEST(TalkerDictionary, RewrittenEntriesDropTheirFormerLongIds) {
  TalkerDictionary_5 d;
  d.version = 3;
  // 1000 talkers share entries 0 to 3. The last write to entry 3 is n = 999, and without dropping
  // replaced names the count would reach 1000.
  for (int n = 0; n < 1000; ++n) d.ApplyTalker(uint8_t(n % 4), "talker " + std::to_string(n));
  EXPECT_EQ(d.entries().size(), 4u);
  EXPECT_EQ(d.LongIdCount(), 4u);
  EXPECT_EQ(d.LookupShortId(3).value_or("-"), "talker 999");
}

TEST(TalkerDictionary, SenderReusesTheLeastRecentlyUsedEntryWithItsGenerationFlipped) {
  TalkerDictionary d;
  // The sender stops growing its table at 127 entries, ids 0 to 126, so the next unknown talker
  // has to take over an old one.
  for (uint64_t n = 0; n < 127; ++n) {
    auto r = d.GetShortId(LongId(0, n));
    EXPECT_FALSE(r.known);
    EXPECT_EQ(r.shortId, n);
  }
  // Without this lookup entry 0 would be the oldest and would be the one reused below.
  EXPECT_EQ(d.GetShortId(LongId(0, 0)).shortId, 0);  // known now; moves to the back of use
  auto reused = d.GetShortId(LongId(0, 500));
  EXPECT_FALSE(reused.known);
  EXPECT_EQ(reused.shortId, 0x81);  // entry 1 was least recently used
  // The reused entry keeps its flipped generation bit on later lookups; the bit changes only when
  // the entry passes to another talker.
  auto again = d.GetShortId(LongId(0, 500));
  EXPECT_TRUE(again.known);
  EXPECT_EQ(again.shortId, 0x81);
  EXPECT_EQ(d.entries().size(), 127u);
  // All assignments since the last call are covered by a single step of the sequence.
  EXPECT_EQ(d.NextSequence(), 1);
}

TEST(TalkerDictionary, ConfirmAndRevertInsideTheWindow) {
  TalkerDictionary d;
  d.GetShortId(LongId(0, 1));
  EXPECT_EQ(d.NextSequence(), 1);
  d.GetShortId(LongId(0, 2));
  EXPECT_EQ(d.NextSequence(), 2);
  // The first entry went out with sequence 1 and the second with 2, so confirming 1 must leave the
  // second unconfirmed.
  EXPECT_TRUE(d.Confirm(1));
  EXPECT_TRUE(d.entries()[0]->confirmed);
  EXPECT_FALSE(d.entries()[1]->confirmed);
  EXPECT_TRUE(d.Revert(2));  // the current version: nothing changes
  EXPECT_TRUE(d.entries()[1]->valid);
  // Going back to 1 invalidates what was added after it and sets the version back. The invalidated
  // entry keeps its place, which is why the next talker gets id 2 and not 1.
  EXPECT_TRUE(d.Revert(1));
  EXPECT_FALSE(d.entries()[1]->valid);
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.GetShortId(LongId(0, 3)).shortId, 2);  // below 127 entries a new one is made
  TalkerDictionary outside;
  outside.GetShortId(LongId(0, 1));
  outside.NextSequence();
  // Only sequence 1 has been handed out, so 9 lies outside the window: the confirm fails and the
  // whole table is dropped.
  EXPECT_FALSE(outside.Confirm(9));
  EXPECT_TRUE(outside.entries().empty());
  EXPECT_TRUE(outside.Revert(0));
  EXPECT_TRUE(outside.resetPending);

  TalkerDictionary wrap;
  wrap.version = 255;
  wrap.GetShortId(LongId(0, 1));
  EXPECT_EQ(wrap.entries()[0]->version, 0);  // assigned at 255: version 0
}

TEST(TalkerDictionary, TextsAndCompare) {
  TalkerDictionary d;
  d.GetShortId(LongId(1, 42));
  // The entry already shows version 1 while the dictionary is at 0, because an entry is stamped
  // with the version its change will be sent under.
  EXPECT_EQ(d.ToString("", "  "),
            "version: 0\nconfirmed version: 0\npending version change\nentries: \n"
            "  Shortid: 0 MSB: false LongId: 1.42 Version: 1 Valid: true Confirmed: false");
  // Compare reports on stderr and returns nothing to check, so the output is captured. Equal
  // dictionaries give just the line break.
  testing::internal::CaptureStderr();
  d.Compare(d);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n");
  TalkerDictionary other;
  other.GetShortId(LongId(1, 43));
  testing::internal::CaptureStderr();
  d.Compare(other);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nShortid: 0 MSB: false LongId: 1.42 Version: 1 Valid: true Confirmed: false DOES NOT MATCH\n"
            "Shortid: 0 MSB: false LongId: 1.43 Version: 1 Valid: true Confirmed: false\n");
}

TEST(TalkerDictionary, SyncPackets) {
  DictionarySync sync;
  sync.ID = LongId(0, 77);
  sync.using_talking_flags = true;
  sync.dictionary_sequence = 12;
  sync.dictionary_revert_request = true;
  // After the type byte come the flags 0x60, then ID 77 as 0x4D and sequence 12 as 0x0C. The bare
  // packet below has flags 0 and leaves the sequence byte out.
  EXPECT_EQ(ToHex(sync.Encode()), "3A 60 4D 0C");
  DictionarySync back(sync.GetBuffer().data(), sync.GetBuffer().size());
  EXPECT_TRUE(back.dictionary_revert_request);
  EXPECT_EQ(back.Print(),
            "DICTSYNC\n\tID: 0.77\n\tusing_talking_flags: 1\n\tdictionary_sequence: '\x0c' 12"
            "\n\tdictionary_revert_request: 1");
  EXPECT_EQ(back.Describe(), back.Print());
  DictionarySync bare;
  bare.ID = LongId(0, 1);
  EXPECT_EQ(ToHex(bare.Encode()), "3A 00 01");

  DictionarySyncReply reply;
  reply.dictionary_sequence = 12;
  EXPECT_EQ(ToHex(reply.Encode()), "3B 0C");
  // The type byte alone, without the sequence that must follow it.
  std::vector<uint8_t> cut = Hex("3B");
  EXPECT_THROW(DictionarySyncReply(cut.data(), cut.size()), EndOfData);
}

}  // namespace
}  // namespace Packet
