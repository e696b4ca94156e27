// Network trace logs: the engine ring, server records, budgets and the written files.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "voice/client/NetworkTraceLog.h"
#include "voice/client/ProtocolCodec.h"

namespace {

using OVCL::NTLManager;
using Bytes = std::vector<uint8_t>;

// Building one runs a write on the manager and moves the results into a map, so a test can compare
// whole files byte for byte. The dumper hands over raw pointers; each file is copied out and then
// deleted here.
struct Files {
  std::map<std::string, std::string> byName;  // name relative to the base path -> bytes
  explicit Files(NTLManager& manager) {
    Filum::Util::MemoryStateDumper dumper;
    manager.writeFiles("ntl", dumper);
    for (auto* file : dumper.TakeCompletedFiles()) {
      EXPECT_EQ(file->folder, "ntl");
      EXPECT_EQ(file->id, 4);
      byName[file->name] = file->content;
      delete file;
    }
  }
  // The one file of a suffix.
  std::string Only(const std::string& suffix) const {
    // A suffix that no file has gives an empty string. The length test must come first, because
    // the subtraction in the compare would wrap for a name shorter than the suffix.
    std::string found;
    for (const auto& [name, content] : byName) {
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        EXPECT_TRUE(found.empty()) << "two files end in " << suffix;
        found = content;
      }
    }
    return found;
  }
};

// A record in a file is its length in three bytes, high byte first, then the payload: 600 bytes
// start with 00 02 58.
std::string Record(const Bytes& bytes) {
  std::string out{static_cast<char>(bytes.size() >> 16), static_cast<char>(bytes.size() >> 8),
                  static_cast<char>(bytes.size())};
  return out + std::string(bytes.begin(), bytes.end());
}

// Nine bytes: three, the four-letter tag, then 0 and 1. The braces matter, since they make a
// string from the listed characters, while std::string(0, 1) in parentheses would be empty.
std::string Header(uint8_t codec, uint8_t ms, const char* tag) {
  return std::string{2, static_cast<char>(codec), static_cast<char>(ms)} + tag + std::string{0, 1};
}

// Calls the static callback as an engine would, with the manager as its context pointer. The
// defaults, type 2 and kind 4, are the pair that gets recorded.
void Engine(NTLManager& m, int32_t conference, uint32_t direction, const Bytes& bytes, uint32_t type = 2,
            uint32_t kind = 4) {
  NTLManager::onEngineRecord(type, conference, kind, direction, bytes.data(), static_cast<uint32_t>(bytes.size()), &m);
}

TEST(NetworkTraceLog, FilesNamesHeadersAndRecords) {
  NTLManager m;
  m.registerConference(7);
  Engine(m, 7, 0, {1, 2, 3});
  Engine(m, 7, 1, {4});
  Engine(m, 7, 2, {5});      // no such direction
  Engine(m, 7, 0, {6}, 1);   // not a trace record
  // The right type with another kind is ignored too, and the empty payload after it must not leave
  // even a zero-length record.
  Engine(m, 7, 0, {6}, 2, 3);
  Engine(m, 7, 0, {});

  // Neither start() nor collect() has run, so the write itself has to fetch what still waits in
  // the ring.
  Files before(m);
  // Only two streams have records so far; the other two are written as well.
  ASSERT_EQ(before.byName.size(), 4u);
  std::regex name(R"(conference_7/\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.001_(downlink_jbuf|uplink_netout|uplink_jbuf|downlink_netout)\.ntl)");
  for (const auto& [n, content] : before.byName) EXPECT_TRUE(std::regex_match(n, name)) << n;
  // No telemetry reply yet: codec and frame duration unknown.
  EXPECT_EQ(before.Only("_downlink_jbuf.ntl"), Header(255, 255, "JBUF") + Record({1, 2, 3}));
  EXPECT_EQ(before.Only("_uplink_netout.ntl"), Header(255, 255, "NOUT") + Record({4}));

  // The first byte list of a server record goes to downlink_netout and the second to uplink_jbuf.
  // An empty list adds nothing, so sequence 4 shows up in the uplink file alone.
  m.takeServerRecords(7, OVCL::protocolIdConvert(4, 4), {{3, {9, 9}, {8}}, {4, {}, {7}}});
  EXPECT_EQ(m.lastSequenceOf(7), 4);
  Files after(m);
  EXPECT_EQ(after.Only("_uplink_jbuf.ntl"), Header(15, 20, "JBUF") + Record({8}) + Record({7}));
  EXPECT_EQ(after.Only("_downlink_netout.ntl"), Header(15, 20, "NOUT") + Record({9, 9}));
  EXPECT_EQ(after.Only("_downlink_jbuf.ntl"), Header(15, 20, "JBUF") + Record({1, 2, 3}));  // kept after a write

  // A second attachment of the same conference gets its own index.
  m.registerConference(7);
  Files again(m);
  EXPECT_EQ(again.byName.size(), 8u);
  EXPECT_EQ(again.byName.count(again.byName.rbegin()->first), 1u);
  // Only() can't be used here, as both attachments now have a file for each suffix.
  bool second = false;
  for (const auto& [n, c] : again.byName) second |= n.find(".002_") != std::string::npos;
  EXPECT_TRUE(second);
}

TEST(NetworkTraceLog, FullRingAndOversizeRecordsAreDroppedAndCounted) {
  NTLManager m;  // no worker: nothing empties the ring
  // Conference 1 was never registered; its records still get files. The rising byte values let the
  // comparison below check order as well as content.
  for (int i = 0; i < 32; ++i) Engine(m, 1, 0, {static_cast<uint8_t>(i)});
  EXPECT_EQ(m.freeSlots(), 0u);
  Engine(m, 1, 0, {99});
  Engine(m, 1, 0, Bytes(601, 0xAB));
  Engine(m, 1, 0, Bytes(600, 0xCD));
  // Dropped calls are sampled too: 32 + 3 = 35. The 601-byte record met a full ring but counts as
  // oversize only, leaving {99} and the 600-byte one as droppedFull.
  auto stats = m.ringStatistics();
  EXPECT_EQ(stats.samples, 35u);
  EXPECT_EQ(stats.minFree, 0u);
  EXPECT_EQ(stats.droppedFull, 2u);
  EXPECT_EQ(stats.droppedOversize, 1u);
  EXPECT_GE(stats.lowWater, 3u);

  m.collect();
  EXPECT_EQ(m.freeSlots(), 32u);
  Engine(m, 1, 0, Bytes(600, 0xCD));  // exactly a slot
  Files files(m);
  std::string expected = Header(255, 255, "JBUF");
  for (int i = 0; i < 32; ++i) expected += Record({static_cast<uint8_t>(i)});
  expected += Record(Bytes(600, 0xCD));
  EXPECT_EQ(files.Only("_downlink_jbuf.ntl"), expected);
}

TEST(NetworkTraceLog, ServerSequenceWindow) {
  NTLManager m;
  // The second record repeats sequence 5 within one call and is skipped just like a repeat in a
  // later call, so {2} never reaches the file.
  m.takeServerRecords(2, 15, {{5, {1}, {}}, {5, {2}, {}}});
  m.takeServerRecords(2, 15, {{5, {3}, {}}});  // seen: skipped
  // Moving the window past 5 (last 40 -> start 8) forgets it.
  m.takeServerRecords(2, 15, {{40, {4}, {}}});
  m.takeServerRecords(2, 15, {{5, {6}, {}}});
  // The last sequence follows the record taken most recently, so it goes back from 40 to 5.
  EXPECT_EQ(m.lastSequenceOf(2), 5);
  Files files(m);
  EXPECT_EQ(files.Only("_downlink_netout.ntl"), Header(15, 20, "NOUT") + Record({1}) + Record({4}) + Record({6}));
}

TEST(NetworkTraceLog, StreamLimitAndTotalBudgetDropOldestConference) {
  NTLManager m(4 * 1000);  // each stream 1000 bytes, all storages 4000
  m.registerConference(1);
  // With its length a record takes 303 bytes. Three make 909, still under 1000, so a fourth is
  // taken and brings 1212; the remaining six are refused. The sequences differ, so the repeat
  // check plays no part.
  for (int i = 0; i < 10; ++i) m.takeServerRecords(1, 15, {{static_cast<uint8_t>(i), Bytes(300, 1), {}}});
  Files one(m);
  // The counter stops the stream once it reached the limit: four records of 300.
  EXPECT_EQ(one.Only("_downlink_netout.ntl").size(), 9u + 4 * 303);

  // Three more conferences fill the budget; the oldest one goes first.
  for (int32_t conference = 2; conference <= 4; ++conference) {
    m.registerConference(conference);
    for (int i = 0; i < 4; ++i) m.takeServerRecords(conference, 15, {{static_cast<uint8_t>(i), Bytes(300, 2), {}}});
  }
  // Four conferences of 1212 record bytes would make 4848. Dropping one leaves 3636, which fits,
  // so three storages remain.
  EXPECT_LE(m.heldBytes(), 4000u);
  Files all(m);
  for (const auto& [n, c] : all.byName) EXPECT_EQ(n.rfind("conference_1/", 0), std::string::npos) << n;
  EXPECT_EQ(m.storageCount(), 3u);
}

TEST(NetworkTraceLog, WorkerAndWritesWhileEnginesRecordLoseNothing) {
  NTLManager m;
  m.start();
  m.registerConference(3);
  constexpr int kPerThread = 2000;
  std::atomic<bool> writing{true};
  std::map<std::string, std::string> written;  // accumulates the downlink stream of each write
  std::string accumulated;
  std::thread writer([&] {
    while (writing.load()) {
      Files f(m);
      (void)f;
    }
  });
  auto produce = [&](uint32_t direction) {
    for (int i = 0; i < kPerThread; ++i) {
      // The counter goes in high byte first, so 300 becomes 1, 44. The buffer lives for one pass
      // only, so the callback has to copy it before returning.
      uint8_t b[4] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0};
      NTLManager::onEngineRecord(2, 3, 4, direction, b, 4, &m);
      if (m.freeSlots() == 0) std::this_thread::yield();
    }
  };
  std::thread a(produce, 0), b(produce, 1);
  a.join();
  b.join();
  // The order matters: producers finish first, then the writer and the worker, and collect()
  // fetches what is left in the ring. Only then do the final files and the counters describe the
  // same records.
  writing = false;
  writer.join();
  m.stop();
  m.collect();
  Files f(m);
  auto stats = m.ringStatistics();
  // Past the 9-byte header a record is 7 bytes, 3 of length and 4 of payload. A full ring may drop
  // some, so kept and dropped together must give the 4000 sent.
  uint64_t kept = (f.Only("_downlink_jbuf.ntl").size() - 9) / 7 + (f.Only("_uplink_netout.ntl").size() - 9) / 7;
  EXPECT_EQ(kept + stats.droppedFull, 2u * kPerThread);
  // Records of one engine thread keep their order across writes and merges.
  std::string down = f.Only("_downlink_jbuf.ntl").substr(9);
  int previous = -1;
  for (size_t at = 0; at + 7 <= down.size(); at += 7) {
    int value = (static_cast<uint8_t>(down[at + 3]) << 8) | static_cast<uint8_t>(down[at + 4]);
    // Rising but not necessarily by one, since dropped records leave gaps.
    EXPECT_GT(value, previous);
    previous = value;
  }
}

TEST(ProtocolCodec, EngineCodecIds) {
  // Protocols 0, 3 and 4 give 15, and 5 and 6 give 16, in rows with differing codecs. For 255 the
  // codec picks the id, and pairs without a mapping give 0.
  struct Case {
    int32_t protocol;
    uint32_t codec;
    int32_t id;
  } cases[] = {{0, 4, 15}, {3, 0, 15}, {4, 8, 15}, {5, 4, 16}, {6, 0, 16}, {255, 5, 5}, {255, 6, 6},
               {255, 7, 7}, {255, 8, 12}, {255, 4, 0}, {1, 4, 0}, {7, 4, 0}, {-1, 4, 0}};
  for (const Case& c : cases) EXPECT_EQ(OVCL::protocolIdConvert(c.protocol, c.codec), c.id) << c.protocol << "/" << c.codec;
}

}  // namespace
