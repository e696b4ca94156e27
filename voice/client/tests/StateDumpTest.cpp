// State-dump entries, the memory and zip-file contents, and the libarchive writer and reader.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "voice/client/StateDumpContent.h"
#include "voice/client/StateDumpEntry.h"
#include "voice/client/ZipArchive.h"
#include "voice/common/Exception.h"
#include "voice/common/FileInfo.h"

namespace {

using OVCL::StateDumpData;

std::string Text(const StateDumpData& data) { return std::string(reinterpret_cast<const char*>(data.data.get()), data.size); }

// Everything a zip input yields, chunk by chunk.
std::string ReadAll(Zip::Input& input) {
  Zip::Buffer scratch;
  std::string all;
  // The cap stops an input that never yields an empty chunk from hanging the test; a normal input
  // leaves the loop at its first zero-length chunk.
  for (int guard = 0; guard < 1000; ++guard) {
    Zip::Chunk chunk;
    input.read(chunk, scratch, 4096);
    if (chunk.length == 0) break;
    all.append(reinterpret_cast<const char*>(chunk.data), chunk.length);
  }
  return all;
}

// The answer rests on the FileInfo constructor throwing OVC::Exception for a path it cannot look
// up; an exception of another type would escape and fail the calling test.
bool FileExists(const std::string& path) {
  try {
    OVC::FileInfo info(path);
    return true;
  } catch (const OVC::Exception&) {
    return false;
  }
}

TEST(StateDumpEntry, SingleBufferKeepsStreamAndDirectWritesInOrder) {
  OVCL::SingleBufferStateDumpEntry entry("status.txt", OVCL_DUMP_TYPE_TEXT);
  entry.GetStream() << "one ";
  // This direct write falls between two stream insertions, so text still held by the stream has to
  // reach the buffer before "two " is appended, or the words would come out of order.
  entry.WriteText("two ");
  entry.GetStream() << "three";
  EXPECT_EQ(ReadAll(entry), "one two three");
  entry.GetStream() << " four";
  EXPECT_EQ(ReadAll(entry), " four");  // a read continues where the last one stopped
  // Reading moves a position but discards nothing: both reads had already passed over these 18
  // characters, and GetData still hands over all of them.
  EXPECT_EQ(Text(entry.GetData()), "one two three four");
  EXPECT_EQ(entry.GetData().size, 0u);  // handed over: the second call is empty
  // Handing the data over leaves the entry usable; it starts again from empty, so the earlier text
  // does not reappear.
  entry.GetStream() << "later";
  EXPECT_EQ(Text(entry.GetData()), "later");
}

TEST(StateDumpEntry, SingleBufferGrowsByAtLeast1024) {
  OVCL::SingleBufferStateDumpEntry entry(std::string("b"), OVCL_DUMP_TYPE_BINARY);
  std::vector<uint8_t> bytes(5000, 7);
  // Ten bytes into an empty buffer are a shortfall of 10, which is raised to the minimum step of
  // 1024. The next 1014 bytes fill that exactly (10 + 1014 = 1024) and must not cause growth.
  entry.Write(bytes.data(), 10);
  EXPECT_EQ(entry.Capacity(), 1024u);
  entry.Write(bytes.data(), 1014);
  EXPECT_EQ(entry.Capacity(), 1024u);
  // The 1025th byte is a shortfall of 1, so the capacity again rises by the full step, from 1024
  // to 2048.
  entry.Write(bytes.data(), 1);
  EXPECT_EQ(entry.Capacity(), 2048u);
  // With 1025 bytes in use, 6025 are needed and 2048 are there; the shortfall of 3977 is above the
  // minimum step, so no spare is added.
  entry.Write(bytes.data(), 5000);  // a shortfall of 1024 or more grows to exactly what is needed
  EXPECT_EQ(entry.Capacity(), 1025u + 5000u);
  EXPECT_EQ(entry.GetData().size, 6025u);
}

TEST(StateDumpEntry, CollectionJoinsMembersAndReadingConsumesThem) {
  OVCL::SingleBufferStateDumpEntry a("a", OVCL_DUMP_TYPE_TEXT), c("c", OVCL_DUMP_TYPE_TEXT);
  OVCL::SingleBufferStateDumpEntry empty("e", OVCL_DUMP_TYPE_TEXT);
  const char middle[] = "BB";
  // The length 2 leaves out the terminating zero of the array, which would otherwise show up in
  // the joined text.
  OVCL::MemoryStateDumpEntry b("b", OVCL_DUMP_TYPE_BINARY, middle, 2);
  a.WriteText("AA");
  c.WriteText("CC");
  OVCL::StateDumpEntryCollection all("all.txt", OVCL_DUMP_TYPE_TEXT);
  // The casts give the braced list one element type, without which the loop would not compile. The
  // empty entry sits between two filled ones on purpose of order: ReadAll stops at a zero-length
  // chunk, so a collection that passed on the empty member's end would yield just "AA".
  for (OVCL::StateDumpEntry* e : {static_cast<OVCL::StateDumpEntry*>(&a), static_cast<OVCL::StateDumpEntry*>(&empty),
                                  static_cast<OVCL::StateDumpEntry*>(&b), static_cast<OVCL::StateDumpEntry*>(&c)})
    all.Add(e);
  // The copy must be taken before the read, because reading drops the members from the collection
  // that is read. Both collections refer to the same entries, so text written to a and c later is
  // seen through the copy.
  OVCL::StateDumpEntryCollection copy(all);
  EXPECT_EQ(ReadAll(all), "AABBCC");
  EXPECT_EQ(all.MemberCount(), 0u);
  EXPECT_EQ(copy.MemberCount(), 4u);
  a.WriteText("aa");
  c.WriteText("cc");
  // The first "AA" and "CC" were already read through the other collection, yet they come back
  // together with the new text; the memory entry likewise gives its "BB" again.
  EXPECT_EQ(Text(copy.GetData()), "AAaaBBCCcc");  // single buffers hand over everything unread or not
}

TEST(StateDumpEntry, FileEntryReadsBackAndRemovesItsFile) {
  // The path is kept outside the inner scope so that the file can be looked for after the entry is
  // destroyed.
  std::string path;
  {
    OVCL::FileStateDumpEntry entry("trace.bin", OVCL_DUMP_TYPE_BINARY);
    path = entry.Path();
    EXPECT_NE(path.find("ovcl.statedump."), std::string::npos);
    entry.GetStream() << "text ";
    entry.WriteText("bytes");
    EXPECT_EQ(ReadAll(entry), "text bytes");  // buffered text is flushed before reading
    EXPECT_EQ(Text(entry.GetData()), "text bytes");
    // Unlike the single buffer, a file entry does not start afresh after GetData: later text is
    // dropped, and asking again returns the same contents.
    entry.WriteText("ignored");  // closed by GetData
    EXPECT_EQ(Text(entry.GetData()), "text bytes");
    // GetData leaves the file in place; it goes away with the entry, as the check after the scope
    // shows.
    EXPECT_TRUE(FileExists(path));
  }
  EXPECT_FALSE(FileExists(path));
}

TEST(MemoryStateDumpContent, SplitsNamesIntoPathAndName) {
  // At 300 characters this exceeds the 255 that a record keeps. Path and name are cut separately,
  // so "d/" plus this name keeps its whole path, while this name used as a folder is cut to 255
  // characters and loses its closing slash.
  const std::string longName(300, 'n');
  struct Case {
    std::string full, path, name;
  } cases[] = {{"a/b/c.txt", "a/b/", "c.txt"}, {"c.txt", "", "c.txt"}, {longName, "", longName.substr(0, 255)},
               {"d/" + longName, "d/", longName.substr(0, 255)}, {longName + "/x", longName.substr(0, 255), "x"}};
  OVCL::MemoryStateDumpContent content;
  // The entries are held by pointer, so growth of the vector moves the pointers and leaves the
  // entries at their addresses.
  std::vector<std::unique_ptr<OVCL::SingleBufferStateDumpEntry>> entries;
  for (const Case& c : cases) {
    entries.push_back(std::make_unique<OVCL::SingleBufferStateDumpEntry>(c.full, OVCL_DUMP_TYPE_TEXT));
    // Each entry's contents are the first three characters of its expected name, such as "c.t", or
    // just "x" for the last case, so a record paired with the wrong data or size is noticed.
    entries.back()->WriteText(c.name.substr(0, 3));
    content.Add(*entries.back());
  }
  // A name ending in a slash leaves nothing for the file name. It must be refused by an exception
  // and add no record, which is why the count below is still 5.
  OVCL::SingleBufferStateDumpEntry folder("a/b/", OVCL_DUMP_TYPE_TEXT);
  try {
    content.Add(folder);
    FAIL() << "a folder name was taken";
  } catch (const OVC::Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid path.");
  }
  // The caller owns the returned list and has to release it with FreeStateDump, and that goes for
  // an empty list too.
  OVCL_StateDump* list = content.TakeList();
  ASSERT_EQ(list->count, 5);
  for (int i = 0; i < list->count; ++i) {
    const OVCL_DumpEntry& record = list->entries[i];
    SCOPED_TRACE(cases[i].full);
    EXPECT_EQ(std::string(record.path), cases[i].path);
    EXPECT_EQ(std::string(record.name), cases[i].name);
    EXPECT_EQ(record.type, OVCL_DUMP_TYPE_TEXT);
    EXPECT_EQ(std::string(static_cast<const char*>(record.data), record.size), cases[i].name.substr(0, 3));
  }
  OVCL::FreeStateDump(list);
  OVCL_StateDump* empty = content.TakeList();  // taken: nothing left
  EXPECT_EQ(empty->count, 0);
  EXPECT_EQ(empty->entries, nullptr);
  OVCL::FreeStateDump(empty);
}

TEST(MemoryStateDumpContent, ExcludedTypesArePassedOver) {
  OVCL::MemoryStateDumpContent content;
  // The exclusion is set before anything is added. Adding the audio entry afterwards is no error;
  // it simply leaves no record.
  content.ExcludeType(OVCL_DUMP_TYPE_AUDIO);
  const char pcm[] = "pcm";
  OVCL::MemoryStateDumpEntry audio("mic.raw", OVCL_DUMP_TYPE_AUDIO, pcm, 3);
  OVCL::MemoryStateDumpEntry text("t.txt", OVCL_DUMP_TYPE_TEXT, pcm, 3);
  content.Add(audio);
  content.Add(text);
  OVCL_StateDump* list = content.TakeList();
  ASSERT_EQ(list->count, 1);
  EXPECT_STREQ(list->entries[0].name, "t.txt");
  OVCL::FreeStateDump(list);
}

std::vector<std::string> Members(const uint8_t* image, uint32_t size) {
  OVCL::ZipArchiveReader reader(std::string(reinterpret_cast<const char*>(image), size));
  std::vector<std::string> members;
  for (;;) {
    std::string member = reader.readNext();
    // The end shows in done() after the call, not in the returned text, since an empty member also
    // reads as "". Testing before the push keeps the final empty result out of the list.
    if (reader.done()) break;
    members.push_back(member);
  }
  return members;
}

TEST(ZipArchiveWriter, WritesImmediateMembersBeforeDeferredOnes) {
  OVCL::ZipArchiveWriter writer(true);
  std::string first = "deferred one";
  writer.addEntry("d/1.txt", first, true);
  first.assign("changed after adding");  // the deferred member was copied
  writer.addEntry("now.txt", "written at once", false);
  writer.addEntry("d/2.txt", std::string(30000, 'x'), true);
  // A null pointer with length 0 is a valid member: it must appear in the archive as an empty one.
  writer.addEntry("empty", nullptr, 0, false);
  uint32_t size = 0;
  const uint8_t* image = writer.finish(&size);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Members(image, size),
            (std::vector<std::string>{"written at once", "", "deferred one", std::string(30000, 'x')}));

  writer.addEntry("late.txt", "too late", true);
  uint32_t again = 0;
  EXPECT_EQ(writer.finish(&again), image);  // finished: the same image, nothing added
  EXPECT_EQ(again, size);
  // Without a place for the size the call returns null, even though a finished image exists.
  EXPECT_EQ(writer.finish(nullptr), nullptr);
}

TEST(ZipArchiveWriter, StoresOrDeflatesAndGrowsItsImageWithSpare) {
  std::string repetitive(200000, 'r');
  for (size_t i = 0; i < repetitive.size(); i += 97) repetitive[i] = 'q';
  for (bool compress : {false, true}) {
    OVCL::ZipArchiveWriter writer(compress);
    writer.addEntry("r.bin", repetitive, false);
    uint32_t size = 0;
    const uint8_t* image = writer.finish(&size);
    const std::string bytes(reinterpret_cast<const char*>(image), size);
    if (compress) {
      // The 200000 bytes have to shrink below a tenth, archive headers included.
      EXPECT_LT(size, 20000u);
    } else {
      EXPECT_NE(bytes.find(repetitive), std::string::npos);  // the member's bytes verbatim
    }
    EXPECT_EQ(Members(image, size), std::vector<std::string>{repetitive});
    // The last growth left 102400 bytes beyond what that write needed.
    EXPECT_GE(writer.ImageCapacity(), size);
    // Growth adds the spare to what the current write needs, and the image can only get longer
    // after that, so the capacity cannot exceed the final size by more than the spare.
    EXPECT_LE(writer.ImageCapacity(), size + OVCL::ZipArchiveWriter::kImageSpare);
    EXPECT_GE(writer.ImageCapacity(), OVCL::ZipArchiveWriter::kImageSpare);
  }
}

TEST(ZipArchiveWriter, ProgressSeesEveryDeferredMemberAndCanCancel) {
  struct Seen {
    std::vector<std::string> calls;
    // This is the zero-based index of the call that cancels; -1 matches no call.
    int cancelAt = -1;
  };
  // The lambda captures nothing, so its state has to travel through the context pointer.
  auto progress = [](const std::string& name, uint32_t entrySize, uint32_t done, uint32_t total, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->calls.push_back(name + ":" + std::to_string(entrySize) + ":" + std::to_string(done) + "/" +
                          std::to_string(total));
    return static_cast<int>(seen->calls.size()) - 1 == seen->cancelAt;
  };
  {
    OVCL::ZipArchiveWriter writer(false);
    writer.addEntry("a", "123", true);
    writer.addEntry("b", "45", true);
    Seen seen;
    uint32_t size = 1;
    EXPECT_NE(writer.finish(&size, progress, &seen), nullptr);
    // "done" counts the deferred bytes before the named member: 0 of 5 for a, 3 of 5 for b. A
    // closing call with an empty name and size 0 then reports 5 of 5.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"a:3:0/5", "b:2:3/5", ":0:5/5"}));
  }
  {
    OVCL::ZipArchiveWriter writer(false);
    writer.addEntry("a", "123", true);
    writer.addEntry("b", "45", true);
    Seen seen;
    // Index 1 is the call for b, so a has been reported, and the closing call must not follow.
    seen.cancelAt = 1;
    // The nonzero start value proves that a cancelled finish writes 0 itself.
    uint32_t size = 1;
    EXPECT_EQ(writer.finish(&size, progress, &seen), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(seen.calls.size(), 2u);
  }
}

TEST(ZipArchiveReader, DamagedImagesEndTheReader) {
  OVCL::ZipArchiveWriter writer(true);
  writer.addEntry("a.txt", std::string(50000, 'a'), false);
  uint32_t size = 0;
  const uint8_t* image = writer.finish(&size);
  const std::string whole(reinterpret_cast<const char*>(image), size);
  for (const std::string& bytes : {std::string(), std::string("PK\x03\x04"), whole.substr(0, size / 2),
                                   whole.substr(0, 40) + std::string(100, '\xff')}) {
    OVCL::ZipArchiveReader reader(bytes);
    // A damaged image may still yield something first, so a few calls are allowed, but the reader
    // must reach its end within four.
    for (int i = 0; i < 4 && !reader.done(); ++i) reader.readNext();
    EXPECT_TRUE(reader.done());
  }
  OVCL::ZipArchiveReader reader(whole);
  // A flag already set makes the read return an empty string without ending the reader, so a
  // caller must ask done() to tell an abort from the end.
  volatile bool abort = true;
  EXPECT_EQ(reader.readNext(&abort), "");
  EXPECT_FALSE(reader.done());
}

TEST(ZipFileStateDumpContent, ArchivesEntriesInATemporaryFile) {
  std::string path;
  {
    OVCL::ZipFileStateDumpContent content;
    path = content.ArchivePath();
    EXPECT_NE(path.find("ovcl_dump."), std::string::npos);
    OVCL::SingleBufferStateDumpEntry text("status.txt", OVCL_DUMP_TYPE_TEXT);
    text.GetStream() << "state";
    const char raw[] = "0123";
    OVCL::MemoryStateDumpEntry binary("b/raw.bin", OVCL_DUMP_TYPE_BINARY, raw, 4);
    content.Add(text);
    content.Add(binary);
    const int64_t size = content.ArchiveSize();
    ASSERT_GT(size, 0);
    EXPECT_EQ(content.ArchiveSize(), size);
    auto bytes = content.ReadArchive();
    EXPECT_EQ(Members(bytes.get(), static_cast<uint32_t>(size)), (std::vector<std::string>{"state", "0123"}));
    std::unique_ptr<char[]> base64(content.ReadArchiveBase64());
    // Base64 turns each started group of three bytes into four characters: 10 bytes would give 4 *
    // (12 / 3) = 16.
    EXPECT_EQ(std::strlen(base64.get()), static_cast<size_t>(4 * ((size + 2) / 3)));
    EXPECT_TRUE(FileExists(path));
  }
  EXPECT_FALSE(FileExists(path));
}

}  // namespace
