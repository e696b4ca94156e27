// Archives checked by unzip and bsdtar.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "voice/client/zip/ZipWriter.h"
#include "voice/common/Exception.h"

namespace {

// Collects what the shell command prints and stores the pclose status, 0 when the command exits
// with 0. For a pipeline that is the status of its last command.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  *status = pclose(p);
  return out;
}

// Owns a fresh directory and deletes it with its content at the end of the scope. Declared first
// in the test, it goes last, after the objects that use files in it.
struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/ovc_zip_XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

TEST(ZipPeer, UnzipAndBsdtarAcceptStoredAndDeflatedMembers) {
  TempDir dir;
  std::vector<uint8_t> mib(1 << 20);
  // Repeatable bytes that vary with the index. The shift binds tighter than the XOR: for i = 1,
  // 7919 >> 5 is 247, and 247 ^ 1 gives 246.
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = uint8_t((i * 7919) >> 5 ^ i);
  const std::string source = dir.path + "/source.bin";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // FileInput opens it.
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(mib.data()), mib.size());

  struct Member {
    std::string name;
    uint32_t size, crc;
  };
  std::vector<Member> members;
  const std::string archive = dir.path + "/a.zip";
  {
    // Half of 0x40000 is the chunk size, 131072 bytes, so the 1 MiB file takes eight chunks and
    // exercises the loop in add.
    Zip::Writer writer(archive, 0x40000);
    // Both methods go into one archive, which also covers switching between members.
    for (uint32_t method : {0u, 1u}) {
      writer.setCompression(method, 6);
      const std::string m = method == 0 ? "stored/" : "deflated/";
      Zip::MemoryInput empty(m + "empty", nullptr, 0);
      Zip::MemoryInput one(m + "one", "Z", 1);
      Zip::FileInput file(source, m + "mib.bin");
      writer.add(empty);
      writer.add(one);
      writer.add(file);
      // The CRC-32 of no bytes is 0.
      members.push_back({m + "empty", 0, 0});
      members.push_back({m + "one", 1, uint32_t(crc32(0, reinterpret_cast<const Bytef*>("Z"), 1))});
      members.push_back({m + "mib.bin", uint32_t(mib.size()), uint32_t(crc32(0, mib.data(), uInt(mib.size())))});
    }
    // A name past 16 bits fails alone; the members after it stay sound.
    Zip::MemoryInput long_name(std::string(65536, 'n'), "x", 1);
    // The name length is checked before the header placeholder is written, so the refused member
    // leaves no bytes behind.
    EXPECT_THROW(writer.add(long_name), OVC::Exception);
    Zip::MemoryInput after("after", "after", 5);
    writer.add(after);
    members.push_back({"after", 5, uint32_t(crc32(0, reinterpret_cast<const Bytef*>("after"), 5))});
    // Closes the file, so the tools below read a complete archive.
    writer.finish();
  }
  int status = 0;
  const std::string test = RunCommand("unzip -t " + archive + " 2>&1", &status);
  EXPECT_EQ(status, 0) << test;
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;

  const std::string verbose = RunCommand("unzip -v " + archive + " 2>&1", &status);
  EXPECT_EQ(status, 0) << verbose;
  const std::string listing = RunCommand("bsdtar -tvf " + archive + " 2>&1", &status);
  EXPECT_EQ(status, 0) << listing;
  for (const Member& m : members) {
    char crc[9];
    // Eight digits with leading zeros, the form in which unzip -v prints a CRC, plus the
    // terminating zero.
    std::snprintf(crc, sizeof crc, "%08x", m.crc);
    bool found = false;
    std::istringstream lines(verbose);
    for (std::string line; std::getline(lines, line);) {
      // The name is the last column, so a line belongs to the member when it ends with that name.
      if (line.size() < m.name.size() || line.compare(line.size() - m.name.size(), m.name.size(), m.name) != 0) continue;
      found = true;
      std::istringstream fields(line);
      uint32_t size = 0;
      // The first column is the uncompressed length.
      fields >> size;
      EXPECT_EQ(size, m.size) << line;
      EXPECT_NE(line.find(crc), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << m.name << "\n" << verbose;
    // The spaces keep a size of 1 from matching inside 1048576.
    EXPECT_NE(listing.find(" " + std::to_string(m.size) + " "), std::string::npos) << listing;
    EXPECT_NE(listing.find(m.name), std::string::npos) << listing;
  }
  // The status comes from cmp, which is 0 only if the inflated bytes equal the source file.
  const std::string extracted = RunCommand("unzip -p " + archive + " deflated/mib.bin | cmp - " + source + " 2>&1", &status);
  EXPECT_EQ(status, 0) << extracted;
}

}  // namespace
