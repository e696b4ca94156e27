// The per-minute table of a call's RTP streams, one outgoing and one incoming row per media.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace kst_loft {

struct RtpStreamRow {
  bool running = false;
  std::uint32_t ssrc = 0;
  std::string address;  // "address:port" of the ICE pair's side; empty without a running ICE session
  std::int32_t rtpCount = 0;
  std::int32_t rtcpCount = 0;
};

class RtpStatsLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The two rows of a media index (0 audio, 1 video, 2 content); false when it has none.
  using Rows = std::function<bool(int media, RtpStreamRow& outgoing, RtpStreamRow& incoming)>;

  explicit RtpStatsLog(Clock clock = {});

  // Appends to <prefix>rtpstats.log.dec, starting with the heading. False when it cannot be opened.
  bool open(std::int32_t callId, const std::string& logFilePrefix);
  // Nothing while the file is not open.
  void writeTable(const Rows& rows);
  void close();
  bool isOpen() const { return file_.is_open(); }

 private:
  std::string timeStamp() const;

  Clock clock_;
  std::ofstream file_;
  std::int32_t callId_ = -1;
};

}  // namespace kst_loft
