/*
 * Tests the name generator, temporary files, file information, name splitting and removal on the
 * real file system. Generator tests use fixed seeds and often a twin with the same seed, whose
 * names predict what the tested one must give. Tests that write files work in a scratch folder,
 * which disappears at the end of the test if its files were tracked or removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "voice/common/Exception.h"
#include "voice/common/FileInfo.h"

namespace OVC {
namespace {

using Name = TempNameGenerator::Name;

std::string Text(const Name& name) { return std::string(name.data(), name.size()); }

bool IsLowercaseName(const std::string& text) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// A scratch folder below the temporary directory, removed with its files.
class ScratchFolder {
 public:
  ScratchFolder() {
    path_ = GetTempDirectory() + "ovc_file_test_XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs the string's writable buffer, and the
    // slash can be added only afterwards.
    if (mkdtemp(path_.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << errno;
    path_ += '/';
  }
  // rmdir removes only an empty folder, so a file that was neither tracked nor deleted by its test
  // would leave the folder behind. Tracked names that do not exist do no harm.
  ~ScratchFolder() {
    for (const std::string& file : created_) unlink(file.c_str());
    rmdir(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  void Track(const std::string& file) { created_.push_back(file); }

 private:
  std::string path_;
  std::vector<std::string> created_;
};

TEST(OvcTempNameGenerator, SequentialNamesStepLikeAnOdometerAndRedrawEvery128th) {
  TempNameGenerator generator(42);
  Name first = generator.Next(false);
  ASSERT_TRUE(IsLowercaseName(Text(first)));

  Name previous = first;
  int carries = 0;
  // Together with the request above this makes 128 requests, so all 127 in the loop step and none
  // of them draws.
  for (int i = 1; i < 128; ++i) {
    Name next = generator.Next(false);
    if (previous[5] == 'z') {
      // A z wraps to a and carries into the fifth letter.
      EXPECT_EQ(next[5], 'a');
      EXPECT_EQ(next[4], previous[4] == 'z' ? 'a' : previous[4] + 1);
      ++carries;
    } else {
      EXPECT_EQ(next[5], previous[5] + 1);
      EXPECT_EQ(std::string(next.data(), 5), std::string(previous.data(), 5));
    }
    previous = next;
  }
  EXPECT_GE(carries, 4);  // 127 steps pass z at least four times

  // The 128th request draws six new letters, as the same engine does from scratch.
  TempNameGenerator twin(42);
  // Uses up the six letters that gave the generator its first name, so that the twin's next draw
  // matches the generator's redraw.
  twin.Next(true);
  Name redrawn = twin.Next(true);
  EXPECT_EQ(Text(generator.Next(false)), Text(redrawn));
}

TEST(OvcTempNameGenerator, FreshRequestsDrawAndRestartTheRun) {
  TempNameGenerator generator(7), twin(7);
  // The counter starts at its limit, so even a sequential request draws.
  EXPECT_EQ(Text(generator.Next(false)), Text(twin.Next(true)));  // the very first request draws
  Name fresh = generator.Next(true);
  EXPECT_EQ(Text(fresh), Text(twin.Next(true)));
  Name after = generator.Next(false);
  // A step leaves the first five letters alone unless the last one is z, so this comparison rests
  // on the name that seed 7 draws.
  EXPECT_EQ(std::string(after.data(), 5), std::string(fresh.data(), 5));
}

TEST(OvcTempNameGenerator, SharedAcrossThreadsWithoutRepeats) {
  TempNameGenerator generator(3);
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes to its own vector, whose slot exists before the threads start; the
      // generator is the only object they change in common.
      for (int i = 0; i < 64; ++i) seen[t].push_back(Text(generator.Next(false)));
    });
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& names : seen) all.insert(names.begin(), names.end());
  // Four threads with 64 requests each make 256 names. The set merges equal ones, so a smaller
  // size would mean a repeat.
  EXPECT_EQ(all.size(), 256u);
}

TEST(OvcTempFiles, MakeTempFilePathCreatesANewFile) {
  ScratchFolder folder;
  std::string prefix = folder.Path() + "statedump.";
  std::string path = MakeTempFilePath(prefix);
  folder.Track(path);
  ASSERT_EQ(path.rfind(prefix, 0), 0u);
  EXPECT_TRUE(IsLowercaseName(path.substr(prefix.size())));
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0) << "the name is taken by the call itself";
  EXPECT_EQ(status.st_size, 0);
  // The process's umask can only take bits away from the requested 0600.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  std::string second = MakeTempFilePath(prefix);
  folder.Track(second);
  EXPECT_NE(second, path);
}

TEST(OvcTempFiles, AnExistingFirstCandidateIsFollowedByARandomName) {
  ScratchFolder folder;
  std::string prefix = folder.Path() + "p";
  TempNameGenerator generator(11), twin(11);
  // The twin foretells the first name that the generator will offer, and a file is put there to
  // force a collision.
  std::string taken = prefix + Text(twin.Next(false));
  std::ofstream(taken).put('x');
  folder.Track(taken);

  std::string path = MakeTempFilePath(prefix, generator);
  folder.Track(path);
  // After the collision MakeTempFilePath asks for a fresh name, so the twin's next draw must be
  // the one used.
  EXPECT_EQ(path, prefix + Text(twin.Next(true)));
  std::ifstream kept(taken);
  EXPECT_EQ(kept.get(), 'x') << "an existing file is never touched";
}

TEST(OvcTempFiles, FailuresThrowWithTheSystemText) {
  try {
    // The missing folder gives ENOENT, which ends the search at the first attempt instead of
    // trying further names.
    MakeTempFilePath("/nonexistent-folder-for-test/x");
    ADD_FAILURE() << "expected a throw";
  } catch (const ExceptionWithErrorCode& caught) {
    EXPECT_EQ(caught.GetMessage(), "Can not create temporary file path. [The system cannot find the file specified.].");
  }
}

TEST(OvcTempFiles, TemporaryDirectoryEndsWithSeparatorAndIsKept) {
  const std::string& directory = GetTempDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(directory.back(), '/');
  // Equal addresses show that both calls return the same string object, not two equal ones.
  EXPECT_EQ(&GetTempDirectory(), &directory);
  EXPECT_EQ(FileInfo(directory).type, FileInfo::kDirectory);
}

TEST(OvcFileInfo, SizeTimeAndKind) {
  ScratchFolder folder;
  std::string path = folder.Path() + "five";
  // The unnamed stream is closed at the end of this statement, so the five bytes are on file
  // before the size is read.
  std::ofstream(path) << "12345";
  folder.Track(path);
  FileInfo file(path);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.type, FileInfo::kFile);
  // Allows two minutes between the file system's clock and the process's.
  EXPECT_NEAR(static_cast<double>(file.modified), static_cast<double>(time(nullptr)), 120.0);
  EXPECT_EQ(FileInfo(folder.Path().c_str()).type, FileInfo::kDirectory);

  try {
    FileInfo missing(folder.Path() + "missing");
    ADD_FAILURE() << "expected a throw";
  } catch (const ExceptionWithErrorCode& caught) {
    EXPECT_EQ(caught.GetMessage(), "Can not get information about file: \"" + folder.Path() +
                                       "missing\". [The system cannot find the file specified.].");
  }
}

TEST(OvcFileInfo, FilesOf4GiBOrMoreThrow) {
  ScratchFolder folder;
  std::string path = folder.Path() + "sparse";
  // Tracked before it is created, because a failing ASSERT below returns at once and the
  // destructor must still find the name.
  folder.Track(path);
  std::ofstream(path).put('x');
  ASSERT_EQ(truncate(path.c_str(), 4294967296LL), 0);  // sparse: no blocks written
  try {
    FileInfo big(path);
    ADD_FAILURE() << "expected a throw";
  } catch (const Exception& caught) {
    EXPECT_STREQ(caught.what(), "Conversion error - value does not fit output type limits.");
  }
  // One byte less is the largest size that fits 32 bits and must be accepted.
  ASSERT_EQ(truncate(path.c_str(), 4294967295LL), 0);
  EXPECT_EQ(FileInfo(path).size, 4294967295u);
}

TEST(OvcFileName, PartBehindTheLastSeparatorOfEitherKind) {
  // Both separators count wherever they are mixed, and the later one decides. A path that ends in
  // a separator has an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b\\c.txt", "c.txt"}, {"a\\b/c", "c"}, {"plain", "plain"}, {"dir/", ""}, {"dir\\", ""}, {"", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(GetFileName(path), name) << path;
}

TEST(OvcRemoveFile, ReportsByResult) {
  ScratchFolder folder;
  std::string path = folder.Path() + "gone";
  std::ofstream(path).put('x');
  EXPECT_TRUE(RemoveFile(path));
  // The file is already gone, so the second call reports failure without throwing.
  EXPECT_FALSE(RemoveFile(path));
  // unlink does not remove directories, so the scratch folder survives for its destructor.
  EXPECT_FALSE(RemoveFile(folder.Path()));
}

}  // namespace
}  // namespace OVC
