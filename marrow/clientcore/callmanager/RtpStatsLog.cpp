/*
 * Writes a call's RTP stream figures as a text table that grows by appending. open() puts down the
 * heading, and each writeTable() then asks its callback for the rows of three media and writes
 * them under a time stamp. The stamp and the blank lead are both 20 characters wide, which keeps
 * the columns in line. Without a successful open(), writeTable() does nothing.
 */
#include "marrow/clientcore/callmanager/RtpStatsLog.h"

#include <cstdio>
#include <ctime>

namespace kst_loft {
namespace {

const std::string kBlankLead(20, ' ');
constexpr const char* kRule = "+---------+-----------+-----------+-----------+----------------------+-----------+-----------+";
constexpr const char* kHeading =
    "|  Type   |     Dir   |  Thread   |   SSRC    |        Address       |   RtpCnt  |  RtcpCnt  |";
constexpr const char* kTypes[3] = {"audio", "video", "content"};

std::string row(const char* type, const char* dir, const RtpStreamRow& r) {
  char line[160];
  std::snprintf(line, sizeof line, "|%8s |%10s |%9s  |%10X |%21s |%10d |%10d |", type, dir,
                r.running ? "running" : "stopped", r.ssrc, r.address.c_str(), r.rtpCount, r.rtcpCount);
  return line;
}

}  // namespace

RtpStatsLog::RtpStatsLog(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

bool RtpStatsLog::open(std::int32_t callId, const std::string& logFilePrefix) {
  // Opening a stream that is already open would fail, so the earlier file is closed first.
  close();
  file_.open(logFilePrefix + "rtpstats.log.dec", std::ios::app);
  if (!file_) return false;
  callId_ = callId;
  file_ << kBlankLead << kRule << '\n' << kBlankLead << kHeading << '\n' << kBlankLead << kRule << '\n';
  file_.flush();
  return true;
}

void RtpStatsLog::close() {
  if (file_.is_open()) file_.close();
  // Clears the error flags a failed open or write left, so that the next open() starts fresh.
  file_.clear();
}

// Local time in exactly 20 characters: 5 March, 14:07:09 and 42 ms gives " 03-05 14:07:09:042 ".
std::string RtpStatsLog::timeStamp() const {
  const auto now = clock_();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, " %02d-%02d %02d:%02d:%02d:%03d ", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, static_cast<int>(ms));
  return std::string(text).substr(0, 20);
}

void RtpStatsLog::writeTable(const Rows& rows) {
  if (!file_.is_open()) return;
  for (int media = 0; media < 3; ++media) {
    // Declared inside the loop so that no medium inherits figures from the one before it.
    RtpStreamRow outgoing, incoming;
    if (!rows(media, outgoing, incoming)) continue;
    file_ << timeStamp() << row(kTypes[media], "outgoing", outgoing) << '\n'
          << kBlankLead << kRule << '\n'
          << kBlankLead << row(kTypes[media], "incoming", incoming) << '\n'
          << kBlankLead << kRule << '\n';
  }
  file_.flush();
}

}  // namespace kst_loft
