// Memory and file log targets as state-dump entries, and entries over existing files.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Filum/Util/Log.h"
#include "Filum/Util/LogRouter.h"
#include "voice/client/LogTargets.h"
#include "voice/client/tests/PrivateTempDir.h"
#include "voice/common/Exception.h"
#include "voice/common/FileInfo.h"

namespace {

// Drives memory-backed and file-backed log targets through a real router and compares the text
// that comes back by reading, through GetData and from a taken entry. Each log test builds its own
// Logging fixture, attaches a target to its router and channel, and logs through its frontend. The
// target is declared after the fixture, so it is destroyed before the router it points to. The
// file cases also check that a file disappears together with the object that owns it.
const std::string& kTempDir = ovcl_test::PrivateTempDir();

// Makes a single read call of up to 1 MiB, so the whole text has to arrive in one chunk. The bytes
// are copied out before scratch, which may back the chunk, goes out of scope.
std::string ReadOnce(Zip::Input& input) {
  Zip::Buffer scratch;
  Zip::Chunk chunk;
  input.read(chunk, scratch, 1 << 20);
  return std::string(reinterpret_cast<const char*>(chunk.data), chunk.length);
}

std::string Text(const OVCL::StateDumpData& data) {
  return std::string(reinterpret_cast<const char*>(data.data.get()), data.size);
}

bool FileExists(const std::string& path) {
  try {
    OVC::FileInfo info(path);
    return true;
  } catch (const OVC::Exception&) {
    return false;
  }
}

struct Logging {
  // Must stay the first member: channel and frontend are initialised from it.
  Filum::Util::LogRouter router{200};
  int32_t channel = router.CreateChannel();
  Filum::Util::LogFrontend frontend{"Tester", &router, channel};
  void Info(const char* text) {
    frontend.Log("T01", Filum::Util::INFO, "%s", text);
    router.FlushAll();
  }
};

TEST(MemoryLogTarget, ReadsContinueAndRewindStartsOver) {
  Logging log;
  OVCL::MemoryLogTarget target(&log.router, log.channel, 100);
  EXPECT_EQ(target.name, "log.txt");
  EXPECT_EQ(ReadOnce(target), "");
  log.Info("first");
  std::string one = ReadOnce(target);
  EXPECT_NE(one.find("[Tester T01 INFO] first"), std::string::npos) << one;
  EXPECT_EQ(ReadOnce(target), "");  // nothing new
  log.Info("second");
  std::string two = ReadOnce(target);
  EXPECT_EQ(two.find("first"), std::string::npos);
  EXPECT_NE(two.find("second"), std::string::npos);
  target.Rewind();
  EXPECT_EQ(ReadOnce(target), one + two);
  EXPECT_EQ(Text(target.GetData()), one + two);  // records moved into the entry only once

  // This record is not read before the take, so TakeEntry itself has to collect what is still
  // pending and count it in the returned size.
  log.Info("third");
  OVCL::LogTarget::TakenEntry taken = target.TakeEntry();
  ASSERT_NE(taken.first, nullptr);
  const std::string all = Text(taken.first->GetData());
  EXPECT_EQ(taken.second, all.size());
  EXPECT_NE(all.find("third"), std::string::npos);
  EXPECT_EQ(taken.first->FilePath(), "");
  EXPECT_EQ(static_cast<Filum::Util::DumpTarget&>(target.GetLogTarget()).Describe(true), "");
  EXPECT_EQ(target.TakeEntry().first, nullptr);
}

TEST(MemoryLogTarget, KeepsTheNewestRecordsAndNamesTheDroppedOnce) {
  Logging log;
  // With a limit of 2, four records push out r1 and r2, which gives the count of 2 in the notice.
  OVCL::MemoryLogTarget target(&log.router, log.channel, 2);
  for (const char* text : {"r1", "r2", "r3", "r4"}) log.Info(text);
  const std::string first = ReadOnce(target);
  EXPECT_NE(first.find("Beware: 2 previous messages for log level INFO have been dropped"), std::string::npos)
      << first;
  EXPECT_EQ(first.find("r2"), std::string::npos);
  EXPECT_LT(first.find("r3"), first.find("r4"));
  log.Info("r5");
  const std::string second = ReadOnce(target);
  EXPECT_EQ(second.find("Beware"), std::string::npos) << second;
  EXPECT_NE(second.find("r5"), std::string::npos);
}

TEST(FileLogTarget, WritesATemporaryFileThatGoesWithItsEntry) {
  Logging log;
  std::string kept;
  {
    OVCL::FileLogTarget target(&log.router, log.channel, "events.");
    EXPECT_EQ(target.name, "log.txt");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(target.Path().rfind(kTempDir + "ovcl.events.", 0), 0u) << target.Path();
    log.Info("to the file");
    std::string text = Text(target.GetData());
    EXPECT_NE(text.find("[Tester T01 INFO] to the file"), std::string::npos) << text;
    target.Rewind();
    EXPECT_EQ(ReadOnce(target), text);

    OVCL::LogTarget::TakenEntry taken = target.TakeEntry();
    ASSERT_NE(taken.first, nullptr);
    EXPECT_EQ(taken.second, text.size());
    log.Info("after taking");  // the target writes no file any more
    EXPECT_EQ(Text(taken.first->GetData()), text);
    kept = taken.first->FilePath();
    EXPECT_EQ(kept, target.Path());
  }  // the taken entry went first: its file with it
  EXPECT_FALSE(FileExists(kept));

  std::string held;
  {
    // No entry is taken here, so the file still belongs to the target and has to go with it.
    OVCL::FileLogTarget target(&log.router, log.channel, "held.");
    held = target.Path();
    EXPECT_TRUE(FileExists(held));
  }
  EXPECT_FALSE(FileExists(held));
}

TEST(ExistingFileStateDumpEntry, OwnsItsFile) {
  const std::string path = kTempDir + "existing.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // entry opens the path.
  std::ofstream(path) << "old text";
  {
    OVCL::ExistingFileStateDumpEntry entry(path, OVCL_DUMP_TYPE_TEXT);
    EXPECT_EQ(Text(entry.GetData()), "old text");
    EXPECT_EQ(Text(entry.GetData()), "old text");
    entry.Rewind();
    EXPECT_EQ(ReadOnce(entry), "old text");
  }
  EXPECT_FALSE(FileExists(path));
  // The first entry removed the file, so this constructor meets a missing path and must throw.
  EXPECT_THROW(OVCL::ExistingFileStateDumpEntry(path, OVCL_DUMP_TYPE_TEXT), OVC::Exception);
}

}  // namespace
