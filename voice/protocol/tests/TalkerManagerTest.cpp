// Talker names for internal ids: requests, their timeouts and the records of the query.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "voice/protocol/ControlPackets.h"
#include "voice/protocol/TalkerManager.h"

namespace {

class RecordingLog : public Filum::Util::LogFrontend {
 public:
  RecordingLog() : LogFrontend("test", nullptr, 1) {}
  // Takes over the record and has to delete it, after its text has been copied. The lines can be
  // checked as soon as the logging call returns.
  void Enqueue(Filum::Util::LogRecord* record) override {
    lines.push_back(record->messageId + " " + record->Text());
    delete record;
  }
  int Count(const std::string& id) const {
    int n = 0;
    // rfind with position 0 tests for a prefix only, and the added space keeps an id from matching
    // a longer one that starts the same way.
    for (const auto& line : lines) n += line.rfind(id + " ", 0) == 0;
    return n;
  }
  std::vector<std::string> lines;
};

class FakeClient : public OVCL::TalkerSource {
 public:
  // The count is the capacity going in and the number of talkers coming out. If the room is too
  // small, nothing is written, the needed size is reported and the result is 16.
  int32_t GetTalkerLevels(uint64_t* ids, float* levels, uint32_t* count) override {
    if (*count < talkers.size()) {
      *count = static_cast<uint32_t>(talkers.size());
      return 16;
    }
    uint32_t i = 0;
    // The map yields ids in ascending order, which the tests rely on when they look at records by
    // position.
    for (auto [id, level] : talkers) {
      ids[i] = id;
      levels[i++] = level;
    }
    *count = i;
    return 0;
  }
  void SendEncodedPacket(const Packet::Bytes& bytes) override { sent.push_back(bytes); }
  int32_t protocol() const override { return proto; }

  // The ids of each request sent.
  std::vector<size_t> RequestSizes() const {
    std::vector<size_t> sizes;
    for (const auto& bytes : sent) {
      // A request is a type byte, a one-byte count and 8 bytes per id, so 50 ids make 402 bytes.
      EXPECT_EQ(bytes[0], Packet::NameUpdateRequest::kType);
      EXPECT_EQ(bytes[1], (bytes.size() - 2) / 8);  // counts below 128 take one byte
      sizes.push_back((bytes.size() - 2) / 8);
    }
    return sizes;
  }

  std::map<uint64_t, float> talkers;
  std::vector<Packet::Bytes> sent;
  int32_t proto = 4;
};

// The manager is declared after the log and the client it points to, so it is built after them and
// destroyed before them.
struct Fixture {
  RecordingLog log;
  FakeClient client;
  OVCL::TalkerManager manager{&log, &client};
  int64_t now = 1'700'000'000'000;
  Fixture() {
    // The lambda reads now on each call, so a test moves time by changing the field. It captures
    // this, so a fixture must not be copied or moved.
    manager.SetClock([this] { return now; });
  }
  uint32_t Query(std::vector<OVCL_Talker>& records) {
    // Clears old results and leaves more room than the largest test needs, which has 120 talkers.
    records.assign(200, OVCL_Talker{});
    uint32_t count = 200;
    EXPECT_EQ(manager.GetTalkers(records.data(), &count), 0);
    return count;
  }
};

TEST(TalkerManager, RequestsInBatchesOfFiftyAndRetriesAfterTimeout) {
  Fixture f;
  for (uint64_t id = 1; id <= 120; ++id) f.client.talkers[id] = 0.5f;
  std::vector<OVCL_Talker> records;
  // No names are known yet, so all 120 talkers are held back from the result while their names are
  // requested.
  EXPECT_EQ(f.Query(records), 0u);
  EXPECT_EQ(f.client.RequestSizes(), (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(f.log.Count("TLKMNG003"), 120);

  // One millisecond short of the 2000 ms timeout: nothing is sent again and each id is logged as
  // still waiting.
  f.now += 1999;
  f.Query(records);
  EXPECT_EQ(f.client.sent.size(), 3u);
  EXPECT_EQ(f.log.Count("TLKMNG004"), 120);

  // The deadline itself counts as expired, so the same three batches go out again, six requests in
  // all.
  f.now += 1;  // the deadline
  f.Query(records);
  EXPECT_EQ(f.log.Count("TLKMNG008"), 120);
  EXPECT_EQ(f.client.RequestSizes().size(), 6u);
}

TEST(TalkerManager, ClockSetBackExpiresWithSkew) {
  Fixture f;
  f.client.talkers[7] = 0;
  std::vector<OVCL_Talker> records;
  f.Query(records);
  // Drops the lines of the first query, so that index 0 is the first line of the second.
  f.log.lines.clear();
  // The deadline was set 2000 ms ahead. Three seconds back it is 5000 ms away, more than a timeout
  // can ever be, so the request is expired instead of left waiting.
  f.now -= 3000;
  f.Query(records);
  ASSERT_GE(f.log.lines.size(), 2u);
  EXPECT_EQ(f.log.lines[0],
            "TLKMNG007 Possible clock skew detected of 5000 msec, waiting for update of talking flag name mapping for "
            "client with internal ID (7)");
  EXPECT_EQ(f.log.lines[1].rfind("TLKMNG008 ", 0), 0u);
}

TEST(TalkerManager, NamesFillRecordsAndLongNamesAreRefused) {
  Fixture f;
  // 256 characters is the longest name accepted; 257 is refused.
  std::string longest(256, 'x');
  EXPECT_TRUE(f.manager.AddIdMapping(1, longest));
  EXPECT_FALSE(f.manager.AddIdMapping(2, std::string(257, 'y')));
  EXPECT_TRUE(f.manager.AddIdMapping(3, "carol"));
  EXPECT_TRUE(f.manager.AddIdMapping(3, "carol"));
  EXPECT_TRUE(f.manager.AddIdMapping(3, "carla"));
  EXPECT_EQ(f.log.Count("TLKMNG001"), 2);
  EXPECT_EQ(f.log.Count("TLKMNG002"), 1);

  f.client.talkers = {{1, 0.25f}, {2, 0.5f}, {3, 1.0f}};
  std::vector<OVCL_Talker> records;
  // Talker 2 has no name and is left out without a gap, so talker 3 moves up to the second record.
  ASSERT_EQ(f.Query(records), 2u);
  EXPECT_EQ(std::string(records[0].name, 256), longest);
  // The terminator sits behind the 256 characters, so the name field must hold at least 257.
  EXPECT_EQ(records[0].name[256], '\0');
  EXPECT_EQ(records[0].level, 0.25f);
  EXPECT_STREQ(records[1].name, "carla");
  EXPECT_EQ(f.client.RequestSizes(), (std::vector<size_t>{1}));  // only id 2

  // A name that arrives ends the pending request.
  EXPECT_TRUE(f.manager.AddIdMapping(2, "bob"));
  std::ostringstream dump;
  f.manager.Dump(dump, "\t", "");
  EXPECT_EQ(dump.str(), "\tmissing: \n\ttalkers: \n\t1:" + longest + "\n\t2:bob\n\t3:carla\n");
}

TEST(TalkerManager, QueryResultsAndProtocolFive) {
  Fixture f;
  for (uint64_t id = 1; id <= 3; ++id) f.client.talkers[id] = 0;
  OVCL_Talker two[2];
  uint32_t count = 2;
  // With room for two of three talkers, the source's result 16 and the needed count are passed on
  // to the caller.
  EXPECT_EQ(f.manager.GetTalkers(two, &count), 16);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(f.manager.GetTalkers(nullptr, &count), 15);

  // Under protocol 5 unknown names are not requested, although none of the three talkers has one.
  f.client.proto = 5;
  std::vector<OVCL_Talker> records;
  f.Query(records);
  EXPECT_TRUE(f.client.sent.empty());
}

TEST(TalkerManager, RequestTextAndTime) {
  Packet::NameUpdateRequest request;
  // The largest 64-bit id must print unsigned, not as -1.
  request.ids = {1, 18446744073709551615ull};
  EXPECT_EQ(request.Print(), "NAME_UPDATE_REQUEST\n\tids: (size 2) 1 18446744073709551615");
  // The time is given in UTC, with the last three digits of the input as milliseconds.
  EXPECT_EQ(OVCL::TalkerManager::FormatTime(1'700'000'000'123), "2023-11-14 22:13:20.123");
}

}  // namespace
