// Writes UDP datagrams into a classic pcap file (raw IPv4 link type) for outside decoders.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace media_test {

// Builds the IPv4 and UDP headers by hand around a payload and appends the result as one capture
// record. The constructor writes the file header, udp() adds records in call order, and the
// destructor closes the file, so a reader must wait until the writer is gone. udp() needs an open
// file, which ok() reports.
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    const uint32_t hdr[] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 101};  // LINKTYPE_RAW
    if (f_) std::fwrite(hdr, 1, 24, f_);
  }
  ~PcapWriter() {
    if (f_) std::fclose(f_);
  }
  bool ok() const { return f_ != nullptr; }
  void udp(uint16_t dst_port, const uint8_t* data, size_t size) {
    std::vector<uint8_t> ip(28 + size, 0);
    ip[0] = 0x45;
    ip[2] = uint8_t(ip.size() >> 8);
    ip[3] = uint8_t(ip.size());
    ip[8] = 64;
    ip[9] = 17;
    const uint8_t addr[4] = {127, 0, 0, 1};
    std::copy(addr, addr + 4, &ip[12]);
    std::copy(addr, addr + 4, &ip[16]);
    // The checksum bytes are still zero while the header is summed; carries are folded back in
    // before the inversion.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    ip[20] = 0x13;  // source port 5000
    ip[21] = 0x88;
    ip[22] = uint8_t(dst_port >> 8);
    ip[23] = uint8_t(dst_port);
    ip[24] = uint8_t((8 + size) >> 8);
    ip[25] = uint8_t(8 + size);
    std::copy(data, data + size, &ip[28]);
    // The packet count serves as the seconds, keeping records in time order.
    const uint32_t rec[] = {uint32_t(1700000000 + count_), 0, uint32_t(ip.size()), uint32_t(ip.size())};
    std::fwrite(rec, 1, 16, f_);
    std::fwrite(ip.data(), 1, ip.size(), f_);
    ++count_;
  }

 private:
  std::FILE* f_;
  unsigned count_ = 0;
};

}  // namespace media_test
