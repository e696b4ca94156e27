// The shared event-log router: handles, targets, the archive of earlier global logs and the
// adoption of logs earlier runs left in the temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "Filum/Util/Log.h"
#include "voice/client/GlobalLog.h"
#include "voice/client/tests/PrivateTempDir.h"
#include "voice/common/Exception.h"
#include "voice/common/FileInfo.h"

namespace {

// Paths are built by plain concatenation, so this value must end in a slash. The last test also
// needs new routers to search this same directory.
const std::string& kTempDir = ovcl_test::PrivateTempDir();

// The length comes from size, so the bytes need no terminator.
std::string Text(const OVCL::StateDumpData& data) {
  return std::string(reinterpret_cast<const char*>(data.data.get()), data.size);
}

// The collection starts with an empty name, so the name checked here must have been set by
// GlobalEventLogEntry.
std::string GlobalEventLogText(OVCL::GlobalLog& log) {
  OVCL::StateDumpEntryCollection collection("", 0);
  log.GlobalEventLogEntry(collection);
  EXPECT_EQ(collection.name, "global_event_log.txt");
  return Text(collection.GetData());
}

// lstat looks at the directory entry itself, so a symbolic link counts as present whatever its
// target is.
bool FileExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The temporary stream closes at the end of the statement, so the text is written out before the
// caller goes on.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Returns the exception's text, or "no error" when nothing is thrown, so a missing throw shows up
// as a plain string mismatch.
template <typename Call>
std::string ErrorOf(Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(GlobalLog, HandlesShareOneRouterAndTheLastReleaseArchivesTheText) {
  auto first = std::make_unique<OVCL::GlobalLog>();
  OVCL::GlobalLog second;
  ASSERT_EQ(first->Router(), second.Router());
  first->CreateGlobalTarget(Filum::Util::INFO);
  second.CreateGlobalTarget(Filum::Util::DEBUG);  // the first level stays
  // Both records go to channel 3; the DEBUG one must be dropped because the second
  // CreateGlobalTarget call did not widen the level from INFO.
  Filum::Util::LogFrontend component("Component", first->Router(), 3);
  component.Log("C01", Filum::Util::INFO, "earlier session");
  component.Log("C02", Filum::Util::DEBUG, "too detailed");
  component.DetachRouter();
  first.reset();  // the router lives on with the second handle
  EXPECT_NE(GlobalEventLogText(second).find("[Component C01 INFO] earlier session"), std::string::npos);

  // Moving hands over the handle and leaves the source unusable. The source must no longer count
  // as a holder, or destroying the last handle below would not archive the text.
  OVCL::GlobalLog moved(std::move(second));
  EXPECT_EQ(ErrorOf([&] { second.Router(); }), "Invalid GlobalLog.");
  {
    OVCL::GlobalLog last(std::move(moved));
  }  // the last handle: the text goes into the archive

  // A fresh router starts here, so "earlier session" can reach the text only through the archive,
  // which is placed before the live records.
  OVCL::GlobalLog next;
  next.CreateGlobalTarget(Filum::Util::INFO);
  Filum::Util::LogFrontend again("Component", next.Router(), 3);
  again.Log("C03", Filum::Util::INFO, "this session");
  const std::string text = GlobalEventLogText(next);
  const size_t earlier = text.find("earlier session");
  ASSERT_NE(earlier, std::string::npos) << text;
  EXPECT_LT(earlier, text.find("this session"));
  EXPECT_EQ(text.find("too detailed"), std::string::npos);
  again.DetachRouter();
}

// Creating a handle gives a router but no targets. The calls that need a target throw and name the
// missing kind, whereas the global event log can still be read and then holds just the archived
// text.
TEST(GlobalLog, TargetsMustBeCreatedBeforeUse) {
  OVCL::GlobalLog log;
  EXPECT_EQ(ErrorOf([&] { log.GlobalTarget(); }), "Use of uninitialized GlobalLogTarget.");
  EXPECT_EQ(ErrorOf([&] { log.SetGlobalLevelMask(30); }), "Use of uninitialized GlobalLogTarget.");
  EXPECT_EQ(ErrorOf([&] { log.ServiceProviderEntry(); }), "Use of uninitialized ServiceProviderLogTarget.");
  EXPECT_EQ(ErrorOf([&] { log.AddServiceProviderChannel(4); }), "Use of uninitialized ServiceProviderLogTarget.");
  // The archive is the process's: earlier cases may have filled it. Nothing is added to it.
  OVCL::StateDumpEntryCollection archived("", 0);
  OVCL::GlobalLogArchive::Instance().AddRewoundTo(archived);
  EXPECT_EQ(GlobalEventLogText(log), Text(archived.GetData()));
}

TEST(GlobalLog, ServiceProviderLogTakesEventFrontendsAndChannelErrors) {
  OVCL::GlobalLog log;
  // The target has to exist before AddServiceProviderChannel is called, which otherwise throws.
  log.CreateServiceProviderTarget();
  Filum::Util::LogFrontend events("DeviceManager");
  // An attached frontend gets its INFO records through, unlike the channels below, where INFO and
  // WARNING are left out but ERROR and CRITICAL are kept.
  log.AttachFrontend(events);
  const int32_t clientChannel = log.Router()->CreateChannel();
  log.AddServiceProviderChannel(clientChannel);
  Filum::Util::LogFrontend client("Client", log.Router(), clientChannel);
  // Channel 4 is not added in this test, yet its critical record is expected in the log.
  Filum::Util::LogFrontend fixed("Core", log.Router(), 4);
  events.Log("SPL31", Filum::Util::INFO, "Device with %s has been added.", "GUID:{x}");
  client.Log("C1", Filum::Util::INFO, "client info");
  client.Log("C2", Filum::Util::ERROR, "client error");
  fixed.Log("F1", Filum::Util::CRITICAL, "core critical");
  fixed.Log("F2", Filum::Util::WARNING, "core warning");
  const std::string text = Text(log.ServiceProviderEntry().GetData());
  EXPECT_NE(text.find("[DeviceManager SPL31 INFO] Device with GUID:{x} has been added."), std::string::npos) << text;
  EXPECT_NE(text.find("client error"), std::string::npos);
  EXPECT_NE(text.find("core critical"), std::string::npos);
  EXPECT_EQ(text.find("client info"), std::string::npos);
  EXPECT_EQ(text.find("core warning"), std::string::npos);
  for (Filum::Util::LogFrontend* f : {&events, &client, &fixed}) f->DetachRouter();
}

// The archive is told an entry's size separately, so one-letter texts can stand for entries of
// several mebibytes.
std::unique_ptr<OVCL::LogTargetEntry> TextEntry(const std::string& text) {
  auto entry = std::make_unique<OVCL::MemoryLogTargetStateDumpEntry>(OVCL_DUMP_TYPE_TEXT);
  entry->Append(text);
  return entry;
}

TEST(GlobalLogArchive, DropsOldestOverTenMebibytesButKeepsALoneLargeEntry) {
  OVCL::GlobalLogArchive archive;
  const uint32_t four = 4u << 20;
  archive.Add(TextEntry("a"), four);
  archive.Add(TextEntry("b"), four);
  EXPECT_EQ(archive.Count(), 2u);
  // Dropping "a" brings the total from 12 MiB back to 8, which fits, so "b" and "c" stay in their
  // order.
  archive.Add(TextEntry("c"), four);  // 12 MiB: the oldest goes
  EXPECT_EQ(archive.Count(), 2u);
  EXPECT_EQ(archive.Total(), 2 * four);
  OVCL::StateDumpEntryCollection all("all", OVCL_DUMP_TYPE_TEXT);
  archive.AddRewoundTo(all);
  EXPECT_EQ(Text(all.GetData()), "bc");
  // Both older entries go, but the new one stays although it exceeds the limit by one byte;
  // dropping until the total fits would leave nothing.
  archive.Add(TextEntry("huge"), OVCL::GlobalLogArchive::kLimit + 1);
  EXPECT_EQ(archive.Count(), 1u);
  EXPECT_EQ(archive.Total(), OVCL::GlobalLogArchive::kLimit + 1);

  const std::string path = kTempDir + "listed.txt";
  WriteFile(path, "x");
  archive.Add(std::make_unique<OVCL::ExistingFileStateDumpEntry>(path, OVCL_DUMP_TYPE_TEXT), 1);
  EXPECT_TRUE(archive.HasPath(path));
  // A path may be listed once; adding it again throws instead of repeating the file's text in the
  // log.
  EXPECT_EQ(ErrorOf([&] {
              archive.Add(std::make_unique<OVCL::ExistingFileStateDumpEntry>(path, OVCL_DUMP_TYPE_TEXT), 1);
            }),
            "File \"" + path + "\" is already in the global log.");
}

TEST(GlobalLogAdoption, TakesOnlyThisUsersOwnRegularFiles) {
  const std::string folder = kTempDir + "adopt/";
  mkdir(folder.c_str(), 0700);
  const std::string secret = kTempDir + "secret.txt";
  WriteFile(secret, "private key");
  // The two flags are independent: an adopted file also stays on disk, a refused one is left
  // alone, and an empty one is not adopted but deleted.
  struct Case {
    std::string name;
    bool adopted;
    bool remains;
  };
  WriteFile(folder + "ovcl.global.older", "older log\n");
  WriteFile(folder + "ovcl.global.newer", "newer log\n");
  // Sets the modification time to 1000 seconds after the epoch, so the order does not hang on how
  // quickly the two files were written. By name "newer" would sort first, so the expected text
  // proves ordering by time.
  timeval times[2] = {{1000, 0}, {1000, 0}};
  utimes((folder + "ovcl.global.older").c_str(), times);
  WriteFile(folder + "ovcl.global.empty", "");
  WriteFile(folder + "other.global.name", "not ours by name\n");
  ASSERT_EQ(symlink(secret.c_str(), (folder + "ovcl.global.symlink").c_str()), 0);
  // A hard link is a regular file with this user as owner, so type and owner alone would not rule
  // it out; its link count of 2 sets it apart.
  ASSERT_EQ(link(secret.c_str(), (folder + "ovcl.global.hardlink").c_str()), 0);
  std::vector<Case> cases = {{"ovcl.global.older", true, true},    {"ovcl.global.newer", true, true},
                             {"ovcl.global.empty", false, false},  {"other.global.name", false, true},
                             {"ovcl.global.symlink", false, true}, {"ovcl.global.hardlink", false, true}};
  // Giving a file to another user normally takes root, so this case is added only then.
  if (geteuid() == 0) {
    WriteFile(folder + "ovcl.global.foreign", "another user's file\n");
    ASSERT_EQ(chown((folder + "ovcl.global.foreign").c_str(), 65534, 65534), 0);
    cases.push_back({"ovcl.global.foreign", false, true});
  }

  OVCL::GlobalLogArchive archive;
  // The archive is local, so the process-wide one does not affect the exact text compared below.
  OVCL::AdoptOldGlobalLogs(folder, archive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(archive.HasPath(folder + c.name), c.adopted);
    EXPECT_EQ(FileExists(folder + c.name), c.remains);
  }
  OVCL::StateDumpEntryCollection all("all", OVCL_DUMP_TYPE_TEXT);
  archive.AddRewoundTo(all);
  EXPECT_EQ(Text(all.GetData()), "older log\nnewer log\n");  // oldest first
  EXPECT_TRUE(FileExists(secret));
}

TEST(GlobalLogAdoption, ARouterAdoptsFromTheTemporaryDirectory) {
  WriteFile(kTempDir + "ovcl.global.before", "left by an earlier run\n");
  WriteFile(kTempDir + "ovcl.global.zero", "");
  // Both files must exist before this line, since constructing the handle already runs the
  // adoption: the empty file is gone before any target is created.
  OVCL::GlobalLog log;
  EXPECT_FALSE(FileExists(kTempDir + "ovcl.global.zero"));
  log.CreateGlobalTarget(Filum::Util::INFO);
  // rfind with position 0 can match only at the very start, so the adopted text has to come first.
  EXPECT_EQ(GlobalEventLogText(log).rfind("left by an earlier run\n", 0), 0u);
}

}  // namespace
