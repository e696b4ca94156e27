/*
 * Tests dumpers that collect named parts, either as files below a directory or as texts in memory.
 * A part is opened, written through its stream and closed; the memory dumper then queues it until
 * TakeCompletedFiles hands it to the caller, who must delete it. Dumpers count references from
 * one, and the release that drops the last runs the completion callback. Two tests use several
 * threads to check that the count and the queue hold up under concurrent calls.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/StateDumper.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

// Binary mode keeps each byte as it is. A file that cannot be opened reads as an empty string, so
// a comparison with expected text fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scratch folder removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/state_dumper_test_XXXXXX";
    // The mkdtemp call writes the real name over the X characters in pattern. The added slash lets
    // tests append names directly.
    path_ = mkdtemp(pattern) != nullptr ? std::string(pattern) + "/" : "";
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(StateDumper, LastReleaseRunsTheCallbackOnce) {
  int calls = 0;
  StateDumper* seen = nullptr;
  // The dumper lives on the stack, so Release must not delete it; ending its life is left to the
  // callback or the owner.
  MemoryStateDumper dumper([&](StateDumper* d) {
    ++calls;
    seen = d;
  });
  // The count goes from 1 to 2. The first Release brings it to 1 and returns false, the second to
  // 0, which runs the callback and returns true.
  dumper.AddRef();
  EXPECT_FALSE(dumper.Release());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(dumper.Release());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, &dumper);

  MemoryStateDumper silent;
  EXPECT_TRUE(silent.Release());
}

TEST(StateDumper, ConcurrentReleasesCompleteExactlyOnce) {
  std::atomic<int> calls{0};
  auto* dumper = new MemoryStateDumper([&](StateDumper* d) {
    ++calls;
    // The callback may delete the dumper, so the last Release must not touch the object after
    // calling it.
    delete d;
  });
  constexpr int kHolders = 8;
  // The references are added before a thread starts, giving 1 + 8 = 9. The eight releases leave 1,
  // so none of the threads can be the last, in whatever order they run.
  for (int i = 0; i < kHolders; ++i) dumper->AddRef();
  std::atomic<int> lastReleases{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kHolders; ++i)
    threads.emplace_back([&] { lastReleases += dumper->Release() ? 1 : 0; });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lastReleases.load(), 0);
  EXPECT_TRUE(dumper->Release());
  EXPECT_EQ(calls.load(), 1);
}

TEST(StateDumper, NamesOfBothDumpers) {
  // The first three fields are inputs. The file name starts with the directory, where an empty one
  // becomes "./"; the memory name leaves the directory out.
  struct Case {
    std::string directory, folder, name, fileName, memoryName;
  } cases[] = {
      {"", "", "a.txt", "./a.txt", "a.txt"},
      {"dumps", "", "a.txt", "dumps/a.txt", "a.txt"},
      {"/x/", "net", "a.txt", "/x/net/a.txt", "net/a.txt"},
      {"c:/d/", "net/", "a.txt", "c:/d/net/a.txt", "net/a.txt"},
      {"d\\", "net\\", "b", "d\\/net\\/b", "net\\b"},
  };
  // The last case shows a difference: the file dumper adds a slash after a backslash, giving
  // d\/net\/b, while the memory dumper takes the backslash as a separator and gives net\b.
  for (const Case& c : cases) {
    FileStateDumper files(c.directory);
    MemoryStateDumper memory;
    // The old text shows that MakeName replaces the string and does not append to it.
    std::string out = "stale";
    EXPECT_EQ(files.MakeName(out, c.name, c.folder), c.fileName) << c.directory << "|" << c.folder;
    EXPECT_EQ(memory.MakeName(out, c.name, c.folder), c.memoryName) << c.folder;
  }
  EXPECT_EQ(FileStateDumper("").directory, "./");
  EXPECT_EQ(FileStateDumper("c:/d/").directory, "c:/d/");
}

TEST(FileStateDumper, WritesPartsIntoFoldersItCreates) {
  ScratchFolder root;
  // The dump folder does not exist yet, so Open has to create it along with net and peers below
  // it.
  FileStateDumper dumper(root.Path() + "dump");
  StateDumpFile* text = dumper.Open(StateDumpFile::kText, "a.txt", "net/peers");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->id, 1);
  EXPECT_EQ(text->name, "a.txt");
  EXPECT_EQ(text->folder, "net/peers");
  *text->stream << "line one\nline two\n";
  EXPECT_TRUE(dumper.Close(text));

  // The explicit length of 4 is needed because the data contains a zero byte, at which the plain
  // constructor would stop. The line ending and the 0xff byte must reach the file unchanged.
  const std::string raw = std::string("\r\n\0\xff", 4);
  StateDumpFile* data = dumper.Open(7, "b.bin", "");
  ASSERT_NE(data, nullptr);
  data->stream->write(raw.data(), static_cast<std::streamsize>(raw.size()));
  EXPECT_TRUE(dumper.Close(data));

  EXPECT_EQ(ReadFile(root.Path() + "dump/net/peers/a.txt"), "line one\nline two\n");
  EXPECT_EQ(ReadFile(root.Path() + "dump/b.bin"), raw);

  // Opening again truncates.
  StateDumpFile* again = dumper.Open(7, "b.bin", "");
  ASSERT_NE(again, nullptr);
  *again->stream << "x";
  dumper.Close(again);
  EXPECT_EQ(ReadFile(root.Path() + "dump/b.bin"), "x");
  // Closing a null part counts as success.
  EXPECT_TRUE(dumper.Close(nullptr));
}

TEST(FileStateDumper, FailuresGiveNullWithTheThreadError) {
  ScratchFolder root;
  FileStateDumper dumper(root.Path());
  // The part's own name is taken by a directory: the stream cannot open.
  ASSERT_EQ(mkdir((root.Path() + "busy").c_str(), 0700), 0);
  // Cleared so that the error read below must come from this Open.
  SetThreadError(kNoError);
  EXPECT_EQ(dumper.Open(1, "busy", ""), nullptr);
  Error error;
  GetThreadError(error);
  EXPECT_EQ(error.Category(), Win32ErrnoError::GetCategory());
  EXPECT_EQ(error.Code(), 21);  // EISDIR
  EXPECT_STREQ(error.File(), "FilumUtil/src/StateDumper");

  // A folder below a file cannot be created.
  std::ofstream(root.Path() + "plain") << "x";
  SetThreadError(kNoError);
  EXPECT_EQ(dumper.Open(1, "a.txt", "plain/sub"), nullptr);
  GetThreadError(error);
  // Only the presence of an error is required here, not a particular code.
  EXPECT_NE(error, kNoError);
}

TEST(MemoryStateDumper, FinishKeepsOnlyTheLastText) {
  MemoryStateDumper dumper;
  // Open returns the base type. The cast gives access to buffer and content, which the memory
  // version adds.
  auto* file = static_cast<MemoryStateDumpFile*>(dumper.Open(1, "a.txt", "net"));
  EXPECT_EQ(file->stream, &file->buffer);
  *file->stream << "first";
  // Finish moves the streamed text into content and empties the buffer for the next text.
  file->Finish();
  EXPECT_EQ(file->content, "first");
  // A stream in a failed state would ignore later writes. Finish must also clear that state, or
  // "second" would be lost.
  file->stream->setstate(std::ios::failbit);
  file->Finish();
  EXPECT_TRUE(file->stream->good());
  *file->stream << "second";
  // Finish is not called after the second text, so Close has to do it before queuing the file.
  EXPECT_TRUE(dumper.Close(file));

  std::vector<MemoryStateDumpFile*> files = dumper.TakeCompletedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->content, "second");
  EXPECT_EQ(files[0]->name, "a.txt");
  EXPECT_EQ(files[0]->folder, "net");
  // Taking the files passes ownership to the caller and empties the queue, so the next take
  // returns nothing.
  delete files[0];
  EXPECT_TRUE(dumper.TakeCompletedFiles().empty());
}

TEST(MemoryStateDumper, DestructionDeletesQueuedFiles) {
  // Leaks would show under the address sanitizer.
  auto* dumper = new MemoryStateDumper;
  // These files are closed but not taken, so they still belong to the dumper when it is deleted.
  for (int i = 0; i < 3; ++i) {
    StateDumpFile* file = dumper->Open(2, "part" + std::to_string(i), "");
    *file->stream << std::string(100, 'x');
    dumper->Close(file);
  }
  delete dumper;
}

// Four writers close 1000 files each while the owner drains the queue.
TEST(MemoryStateDumper, ManyWritersOneConsumer) {
  constexpr int kWriters = 4;
  constexpr int kFilesEach = 1000;
  MemoryStateDumper dumper;
  // Holds the writers back until the owner is about to drain, so that writing and taking overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kFilesEach; ++i) {
        // The name carries the writer's number and the content its running index, which lets the
        // check below recover the order. After Close the file may already belong to the owner, so
        // the writer must not use it again.
        StateDumpFile* file = dumper.Open(1, std::to_string(w), "");
        *file->stream << i;
        dumper.Close(file);
      }
    });

  std::vector<MemoryStateDumpFile*> taken;
  go = true;
  // These takes run alongside the writers and may return nothing. The final take after the joins
  // collects what is left.
  for (int rounds = 0; rounds < 20; ++rounds) {
    std::vector<MemoryStateDumpFile*> some = dumper.TakeCompletedFiles();
    taken.insert(taken.end(), some.begin(), some.end());
  }
  for (std::thread& t : writers) t.join();
  std::vector<MemoryStateDumpFile*> rest = dumper.TakeCompletedFiles();
  taken.insert(taken.end(), rest.begin(), rest.end());

  ASSERT_EQ(taken.size(), static_cast<size_t>(kWriters * kFilesEach));
  // Holds the index expected next from each writer. If writer 2 has delivered 0 and 1, its next
  // file must contain 2. Files of different writers may mix freely, but those of one writer must
  // keep their closing order.
  std::vector<int> next(kWriters, 0);
  for (MemoryStateDumpFile* file : taken) {
    int writer = std::stoi(file->name);
    EXPECT_EQ(file->content, std::to_string(next[writer])) << "writer " << writer;
    ++next[writer];
    delete file;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kFilesEach);
}

}  // namespace
}  // namespace Filum::Util
