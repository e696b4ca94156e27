// Reads the UDP payloads of a classic pcap file (Ethernet or raw IPv4, either byte order), for
// replaying recorded media into a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace KS {

class PCapReader {
 public:
  static constexpr int kEndOfFile = -11;
  static constexpr std::size_t kMaxPayload = 2048;

  explicit PCapReader(std::string path) : path_(std::move(path)) {}

  // (Re-)opens the file and reads its global header: 0, or -1 (missing file, bad magic, other
  // link type).
  int open();
  // The next packet: 0; kEndOfFile on a short read at the end; -1 for a record that is not an
  // IPv4 UDP datagram of at most kMaxPayload bytes, or before a successful open.
  int readPacket();

  // The last open succeeded.
  bool isOpen() const { return ready_; }
  const std::uint8_t* payload() const { return buffer_; }
  std::size_t length() const { return length_; }
  // The packet's time after the file's first packet.
  std::int64_t relativeMs() const { return relativeMs_; }

 private:
  std::uint32_t field(const std::uint8_t* p) const;

  std::string path_;
  std::ifstream file_;
  bool ready_ = false;
  bool swapped_ = false;
  std::uint32_t snapshotLength_ = 0;
  std::uint32_t linkType_ = 0;
  bool haveBase_ = false;
  std::int64_t baseMs_ = 0;
  std::int64_t relativeMs_ = 0;
  std::uint8_t buffer_[kMaxPayload] = {};
  std::size_t length_ = 0;
};

}  // namespace KS
