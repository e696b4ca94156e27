/*
 * Writes UDP payloads to a pcap file as if captured on Ethernet, making up the link, IPv4 and UDP
 * headers around each. open creates the file and the constructor writes the file header; after
 * that each write call appends one record and flushes it.
 */
#include "pjmedia/pcap_capture_writer.h"

#include <pj/log.h>

#include <chrono>
#include <cstring>

namespace KS {
namespace {

constexpr std::size_t kLinkHeaders = 14 + 20 + 8;

void putLe32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }  // the file's order is ours
void putBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void putBe32(std::uint8_t* p, std::uint32_t v) {
  putBe16(p, std::uint16_t(v >> 16));
  putBe16(p + 2, std::uint16_t(v));
}

// The clock has millisecond steps, scaled to the microseconds the records use.
std::uint64_t wallClockMicros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) * 1000;
}

}  // namespace

// Returns null if the file can't be created. A clock passed in must give microseconds; an empty
// one is replaced by the wall clock.
std::unique_ptr<PCapWriter> PCapWriter::open(const std::string& path, Clock clock) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    PJ_LOG(2, ("pcapwriter", "Cannot open capture file %s", path.c_str()));
    return nullptr;
  }
  return std::unique_ptr<PCapWriter>(new PCapWriter(std::move(file), clock ? std::move(clock) : wallClockMicros));
}

PCapWriter::PCapWriter(std::ofstream file, Clock clock) : file_(std::move(file)), clock_(std::move(clock)) {
  // The second word packs version 2.4, major number in the low half; the final 1 is the Ethernet
  // link type.
  const std::uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, kSnapshotLength, 1};
  std::uint8_t bytes[24];
  for (int i = 0; i < 6; ++i) putLe32(bytes + 4 * i, header[i]);
  file_.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  file_.flush();
}

PCapWriter::~PCapWriter() {
  std::lock_guard<std::recursive_mutex> lock(pcapMutex_);
  file_.close();
}

int PCapWriter::write(const std::uint8_t* packet, std::size_t length, std::uint32_t dstIp, std::uint32_t srcIp,
                      std::uint16_t srcPort, std::uint16_t dstPort) {
  if (!packet) return -1;
  // Lengths that do not fit the headers' fields are cut to what the record can describe.
  const std::size_t wire = std::min<std::size_t>(length + kLinkHeaders, 0xFFFF + 14);
  const std::size_t payload = wire - kLinkHeaders;
  const std::size_t captured = std::min<std::size_t>(wire, kSnapshotLength);

  // Zeroed, so the MAC addresses stay blank and the UDP checksum is 0, which in IPv4 means none
  // was computed.
  std::uint8_t headers[16 + kLinkHeaders] = {};
  // Capture tools read record times as UTC.
  const std::uint64_t micros = clock_();
  putLe32(headers, std::uint32_t(micros / 1000000));
  putLe32(headers + 4, std::uint32_t(micros % 1000000));
  putLe32(headers + 8, std::uint32_t(captured));
  putLe32(headers + 12, std::uint32_t(wire));
  std::uint8_t* eth = headers + 16;
  putBe16(eth + 12, 0x0800);
  std::uint8_t* ip = eth + 14;
  ip[0] = 0x45;
  putBe16(ip + 2, std::uint16_t(payload + 28));
  ip[9] = 17;
  putBe32(ip + 12, srcIp);
  putBe32(ip + 16, dstIp);
  // Summed while the checksum field is still zero, then the carries are folded in: 0x2345F becomes
  // 0x3461, stored inverted as 0xCB9E.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  putBe16(ip + 10, std::uint16_t(~sum));
  std::uint8_t* udp = ip + 20;
  putBe16(udp, srcPort);
  putBe16(udp + 2, dstPort);
  putBe16(udp + 4, std::uint16_t(payload + 8));

  // Headers and payload go out under one lock, so records from different threads don't interleave.
  std::lock_guard<std::recursive_mutex> lock(pcapMutex_);
  file_.write(reinterpret_cast<const char*>(headers), sizeof headers);
  file_.write(reinterpret_cast<const char*>(packet), std::streamsize(payload));
  file_.flush();
  return 0;
}

}  // namespace KS
