/*
 * Reads UDP payloads one by one from a pcap file with Ethernet or raw IPv4 frames. open checks the
 * file header and settles byte order and link type, which readPacket then relies on. Each
 * successful read leaves the payload, its length and its time relative to the first packet in the
 * object, until the next read replaces them.
 */
#include "pjmedia/pcap_capture_reader.h"

#include <cstring>

namespace KS {
namespace {

constexpr std::uint32_t kMagic = 0xA1B2C3D4;
constexpr std::uint32_t kSwappedMagic = 0xD4C3B2A1;
constexpr std::uint32_t kEthernet = 1;
constexpr std::uint32_t kRawIpv4 = 101;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kIpUdpHeaders = 28;

}  // namespace

// Converts a field to host order; swapped_ is set when the magic number reads back to front.
std::uint32_t PCapReader::field(const std::uint8_t* p) const {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped_ ? __builtin_bswap32(v) : v;
}

// May be called again to start over: the time base and the stream's end-of-file state are dropped
// first.
int PCapReader::open() {
  ready_ = false;
  haveBase_ = false;
  length_ = 0;
  file_.close();
  file_.clear();
  file_.open(path_, std::ios::binary);
  std::uint8_t header[24];
  if (!file_ || !file_.read(reinterpret_cast<char*>(header), sizeof header)) return -1;
  std::uint32_t magic;
  std::memcpy(&magic, header, 4);
  if (magic == kMagic) {
    swapped_ = false;
  } else if (magic == kSwappedMagic) {
    swapped_ = true;
  } else {
    return -1;
  }
  snapshotLength_ = field(header + 16);
  linkType_ = field(header + 20);
  if (linkType_ != kEthernet && linkType_ != kRawIpv4) return -1;
  ready_ = true;
  return 0;
}

int PCapReader::readPacket() {
  if (!ready_) return -1;
  std::uint8_t record[16];
  if (!file_.read(reinterpret_cast<char*>(record), sizeof record)) return file_.eof() ? kEndOfFile : -1;
  const std::uint32_t seconds = field(record);
  const std::uint32_t micros = field(record + 4);
  const std::uint32_t captured = field(record + 8);
  const std::size_t lead = linkType_ == kEthernet ? kEthernetHeader : 0;
  // Shorter than its own headers, the record has no payload to give.
  if (captured < lead + kIpUdpHeaders) return -1;
  // 214 captured Ethernet bytes leave 214 - 14 - 28 = 172. The limit is checked before anything
  // goes into buffer_.
  const std::size_t payload = captured - lead - kIpUdpHeaders;
  if (payload > kMaxPayload) return -1;
  std::uint8_t headers[kEthernetHeader + kIpUdpHeaders];
  if (!file_.read(reinterpret_cast<char*>(headers), std::streamsize(lead + kIpUdpHeaders))) {
    return file_.eof() ? kEndOfFile : -1;
  }
  // Only a plain 20-byte IPv4 header puts the UDP payload where it is read from.
  if (headers[lead] != 0x45) return -1;
  if (!file_.read(reinterpret_cast<char*>(buffer_), std::streamsize(payload))) {
    // The buffer may be partly overwritten by now, so the old length must not stand.
    length_ = 0;
    return file_.eof() ? kEndOfFile : -1;
  }
  length_ = payload;
  const std::int64_t ms = std::int64_t(seconds) * 1000 + micros / 1000;
  // The first packet read after open becomes time 0.
  if (!haveBase_) {
    baseMs_ = ms;
    haveBase_ = true;
  }
  relativeMs_ = ms - baseMs_;
  return 0;
}

}  // namespace KS
