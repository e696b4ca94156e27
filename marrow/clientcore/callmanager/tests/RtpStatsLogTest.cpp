// The RTP statistics table: heading at open, two rows and rules per media, fixed columns.
#include "marrow/clientcore/callmanager/RtpStatsLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kst_loft {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log fails the comparison.
std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RtpStatsLog, HeadingThenRowsAndRulesPerMediaWithTheLocalTimeStamp) {
  // The stamp is in local time, so the zone is pinned; tzset makes the C library pick up the new
  // TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("rtpstats_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string prefix = (dir / "meeting_").string();
  // 5 March 2026, 07:08:09.045 UTC.
  std::chrono::system_clock::time_point now{std::chrono::milliseconds(1772694489045)};
  // The clock is injected and stands still, so both media carry the same stamp, its last field
  // being the 045 milliseconds.
  RtpStatsLog log([&] { return now; });
  log.writeTable([](int, RtpStreamRow&, RtpStreamRow&) { return true; });  // not open: nothing
  ASSERT_TRUE(log.open(3, prefix));
  log.writeTable([](int media, RtpStreamRow& out, RtpStreamRow& in) {
    // False means no such media: index 2 leaves no rows, while 0 and 1 come out as audio and
    // video.
    if (media == 2) return false;
    out = {true, 0xAB12CD34u, media == 0 ? "192.168.1.5:40000" : "", 3000, 12};
    in = {false, 0x1u, media == 0 ? "10.0.0.2:5004" : "", 2990, 11};
    return true;
  });
  log.close();
  // As wide as the stamp " 03-05 07:08:09:045 ", so lines without one stay aligned.
  const std::string blank(20, ' ');
  const std::string rule = "+---------+-----------+-----------+-----------+----------------------+-----------+-----------+";
  const std::string expected =
      blank + rule + "\n" + blank +
      "|  Type   |     Dir   |  Thread   |   SSRC    |        Address       |   RtpCnt  |  RtcpCnt  |\n" + blank +
      rule + "\n" +
      " 03-05 07:08:09:045 |   audio |  outgoing |  running  |  AB12CD34 |    192.168.1.5:40000 |      3000 |        12 |\n" +
      blank + rule + "\n" + blank +
      "|   audio |  incoming |  stopped  |         1 |        10.0.0.2:5004 |      2990 |        11 |\n" + blank + rule +
      "\n" +
      " 03-05 07:08:09:045 |   video |  outgoing |  running  |  AB12CD34 |                      |      3000 |        12 |\n" +
      blank + rule + "\n" + blank +
      "|   video |  incoming |  stopped  |         1 |                      |      2990 |        11 |\n" + blank + rule +
      "\n";
  EXPECT_EQ(contents(prefix + "rtpstats.log.dec"), expected);
  // Opened again for the next call: appended, not truncated.
  ASSERT_TRUE(log.open(4, prefix));
  log.close();
  // Reopening adds just the heading: rule, titles, rule, each 20 blanks, 94 characters and a
  // newline, 345 bytes in all.
  EXPECT_EQ(contents(prefix + "rtpstats.log.dec").size(), expected.size() + 3 * (20 + rule.size() + 1));
  // The parent directory does not exist, and open reports failure instead of creating it.
  EXPECT_FALSE(log.open(5, (dir / "missing" / "x_").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kst_loft
