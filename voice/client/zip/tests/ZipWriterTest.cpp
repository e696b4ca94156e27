/*
 * Builds small archives in memory and reads header fields back at fixed offsets, so the layout is
 * checked without an outside tool. Error cases run through ThrownBy, which turns an exception into
 * its message for comparison. An input that repeats one block of zeros reaches 4 GiB without
 * holding that much, and also supplies the data for a device that refuses writes.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "voice/client/zip/ZipWriter.h"
#include "voice/common/Exception.h"

namespace {

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is cast first, since a value of 0x80 or more shifted by 24 does not fit a signed
  // int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// An empty result means that nothing was thrown; exceptions of other types pass through.
std::string ThrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const OVC::Exception& e) {
    return e.what();
  }
  return "";
}

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  Zip::Writer writer(1024);
  EXPECT_EQ(writer.finish(), 22u);
  // The four signature bytes and 18 zeros, as the counts, directory size, offset and comment
  // length are all 0.
  const std::vector<uint8_t> expect = {0x50, 0x4B, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(writer.memoryImage().bytes(), expect);
  EXPECT_EQ(ThrownBy([&] { writer.finish(); }), "Archive is already finished.");
}

TEST(ZipWriter, HeadersAgreeAndEmptyDeflateIsTwoBytes) {
  Zip::Writer writer(64);
  Zip::MemoryInput empty("empty", nullptr, 0);
  writer.add(empty);
  const std::string text(1000, 'a');
  Zip::MemoryInput stored("dir/stored.txt", text.data(), uint32_t(text.size()));
  // Applies to members added from here on; the empty one was deflated under the defaults.
  writer.setCompression(0, 0);
  writer.add(stored);
  const uint32_t size = writer.finish();
  const std::vector<uint8_t>& b = writer.memoryImage().bytes();
  ASSERT_EQ(b.size(), size);

  // Local header of the empty deflated member: sizes 2/0, CRC 0, data 03 00.
  EXPECT_EQ(Le32(b, 0), 0x04034B50u);
  EXPECT_EQ(Le16(b, 8), 8);
  EXPECT_EQ(Le32(b, 14), 0u);
  EXPECT_EQ(Le32(b, 18), 2u);
  EXPECT_EQ(Le32(b, 22), 0u);
  // Data follows the 30 fixed bytes and the five of the name, at offset 35.
  EXPECT_EQ(b[35], 0x03);
  EXPECT_EQ(b[36], 0x00);

  // The archive has no comment, so the end record is exactly the last 22 bytes.
  const size_t end = b.size() - 22;
  ASSERT_EQ(Le32(b, end), 0x06054B50u);
  EXPECT_EQ(Le16(b, end + 10), 2);
  size_t central = Le32(b, end + 16);
  // The directory must reach right up to the end record.
  EXPECT_EQ(central + Le32(b, end + 12), end);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Le32(b, central), 0x02014B50u);
    const size_t local = Le32(b, central + 42);
    ASSERT_EQ(Le32(b, local), 0x04034B50u);
    // version needed, flags, method, time, date, CRC, sizes, name length agree.
    EXPECT_TRUE(std::equal(b.begin() + local + 4, b.begin() + local + 30, b.begin() + central + 6));
    const uint16_t name = Le16(b, central + 28);
    // A central record is 46 fixed bytes and the name, without extra field or comment.
    central += 46 + name;
  }
  // Skips the first central record, whose name has five letters.
  const size_t second = Le32(b, end + 16) + 46 + 5;
  EXPECT_EQ(Le32(b, second + 16), crc32(0, reinterpret_cast<const Bytef*>(text.data()), 1000));
  EXPECT_EQ(Le32(b, second + 20), 1000u);
}

TEST(ZipWriter, Errors) {
  Zip::Writer writer(256);
  EXPECT_EQ(ThrownBy([&] { writer.setCompression(1, 10); }), "Invalid compression level specified.");
  EXPECT_EQ(ThrownBy([&] { writer.setCompression(1, -1); }), "Invalid compression level specified.");
  // An unknown method is accepted here and refused only when add builds the header.
  writer.setCompression(2, 6);
  Zip::MemoryInput one("one", "x", 1);
  EXPECT_EQ(ThrownBy([&] { writer.add(one); }), "Invalid compression method.");
  EXPECT_EQ(ThrownBy([] { Zip::Writer("/nonexistent/dir/a.zip", 256); }),
            "Can not open file \"/nonexistent/dir/a.zip\" for writing.");
  EXPECT_EQ(ThrownBy([] { Zip::FileInput("/nonexistent/x", ""); }), "Can not open input file \"/nonexistent/x\".");
  Zip::FileInput named("/etc/hostname", "");
  EXPECT_EQ(named.name, "hostname");
}

// Yields one 1 MiB block of zeros `count` times.
struct ZerosInput : Zip::Input {
  explicit ZerosInput(uint32_t count) : Zip::Input("zeros"), left(count), block(1 << 20, 0) {}
  void read(Zip::Chunk& out, Zip::Buffer&, uint32_t) override {
    out.data = block.data();
    // With a count of 1 the first read gives the block and the second gives 0. The counter wraps
    // at that point, so reading must stop there.
    out.length = left-- > 0 ? uint32_t(block.size()) : 0;
  }
  uint32_t left;
  std::vector<uint8_t> block;
};

TEST(ZipWriter, MemberOf4GibIsRefusedNotWrapped) {
  Zip::Writer writer(1 << 20);
  writer.setCompression(1, 1);
  // 4096 blocks of 1 MiB make 2^32 bytes, one more than a 32-bit size can hold, so the last block
  // is refused.
  ZerosInput big(4096);
  EXPECT_EQ(ThrownBy([&] { writer.add(big); }), OVC::kConversionError);
  ZerosInput small(1);
  // The refused member was not recorded, and the writer still takes others.
  writer.add(small);
  EXPECT_GT(writer.finish(), 22u);
}

TEST(ZipWriter, FailedWriteToTheArchiveIsReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::string error = ThrownBy([] {
    Zip::Writer writer("/dev/full", 4096);
    // Two blocks make 2 MiB of stored data. The error may come from add or from finish, so both
    // run inside the lambda.
    ZerosInput data(2);
    writer.setCompression(0, 0);
    writer.add(data);
    writer.finish();
  });
  // Searching from position 0 tests for a prefix, which leaves room for error details behind the
  // message.
  EXPECT_EQ(error.rfind("Can not write file \"/dev/full\".", 0), 0u) << error;
}

}  // namespace
