// Archives of the libarchive writer checked by outside readers. With KST_VOICE_KEEP set to a
// folder, stored.zip and deflated.zip are kept there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "voice/client/ZipArchive.h"

namespace {

// The shell behind popen handles redirections such as 2>&1, so error text lands in the result too.
// pclose gives the wait status, which is 0 for a command that exited with 0.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  *status = pclose(p);
  return out;
}

TEST(ZipArchivePeer, UnzipAndBsdtarAcceptStoredAndDeflatedArchives) {
  const char* keep = std::getenv("KST_VOICE_KEEP");
  char scratch[] = "/tmp/ovcl_archive_XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  const std::string dir = keep != nullptr && keep[0] != '\0' ? std::string(keep) : std::string(mkdtemp(scratch));
  std::string text;
  // Only the size ends this loop: the text stops at the first line that reaches 60000 bytes.
  for (int i = 0; text.size() < 60000; ++i) text += "line " + std::to_string(i) + " of the log\n";
  for (bool compress : {false, true}) {
    const std::string path = dir + (compress ? "/deflated.zip" : "/stored.zip");
    OVCL::ZipArchiveWriter writer(compress);
    writer.addEntry("logs/global.txt", text, true);
    writer.addEntry("status.txt", "ok\n", false);
    ASSERT_TRUE(writer.saveToFile(path));

    int status = 0;
    std::string out = RunCommand("unzip -t " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;

    out = RunCommand("unzip -v " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    const std::string method = compress ? "Defl:" : "Stored";
    // unzip -v prints the length, two spaces and then the method, so one search ties both to the
    // same member.
    EXPECT_NE(out.find(std::to_string(text.size()) + "  " + method), std::string::npos) << out;

    out = RunCommand("bsdtar -tvf " + path + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::to_string(text.size())), std::string::npos) << out;
    // Added second but expected first in the listing. A missing status.txt yields npos, the
    // largest value, and fails here as well.
    EXPECT_LT(out.find("status.txt"), out.find("logs/global.txt")) << out;
  }
  if (keep == nullptr || keep[0] == '\0') std::system(("rm -rf " + dir).c_str());
}

}  // namespace
