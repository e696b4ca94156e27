// The call's capture writer beside libpcap's pcap_dump on the same packets: one record per unit,
// a 172-byte audio packet and a 1200-byte video packet. libpcap gets the same link headers built
// the same way; "pcap_dump+flush" flushes every record as the writer does (a capture must survive
// a crash), "pcap_dump" leaves it to stdio. The files' bytes are compared before timing.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/BenchMain.h"
#include "common/InterleavedBench.h"
#include "pjmedia/pcap_capture_writer.h"

namespace {

// Addresses and ports are held in host order; put16 and put32 turn them into network order.
constexpr std::uint32_t kSrcIp = 0x7F000001, kDstIp = 0x7F000002;
constexpr std::uint16_t kSrcPort = 40000, kDstPort = 40002;
// Microseconds since the epoch. A fixed time gives both writers the same timestamps, without which
// the files could not be equal.
constexpr std::uint64_t kMicros = 1765800000ull * 1000000 + 123000;

std::string tempPath(const char* name) { return std::string("/tmp/kst_pcap_bench_") + name + ".pcap"; }

// The bytes follow a fixed pattern, so every run writes the same data. The first byte is then set
// to 0x80, which is RTP version 2 with no padding, extension or contributing sources.
std::vector<std::uint8_t> rtpPacket(std::size_t size) {
  std::vector<std::uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = std::uint8_t(i * 31 + 7);
  p[0] = 0x80;
  return p;
}

// Ethernet, IPv4 and UDP headers in front of the payload, as the capture writer builds them.
class LibpcapWriter {
 public:
  LibpcapWriter(const std::string& path, bool flushEach) : flush_(flushEach) {
    // A handle without a device: it only supplies the link type and snapshot length for the file's
    // header.
    dead_ = pcap_open_dead(DLT_EN10MB, KS::PCapWriter::kSnapshotLength);
    dump_ = pcap_dump_open(dead_, path.c_str());
  }
  ~LibpcapWriter() {
    // The dump is closed first, which writes out what stdio still holds. It is null when the file
    // could not be opened, the case ok() reports.
    if (dump_) pcap_dump_close(dump_);
    pcap_close(dead_);
  }
  bool ok() const { return dump_ != nullptr; }
  void write(const std::vector<std::uint8_t>& payload) {
    // 42 bytes are 14 for Ethernet, 20 for IPv4 and 8 for UDP. Clearing them each time leaves the
    // fields not set below at zero, and the vector keeps its memory from one record to the next.
    frame_.assign(42, 0);
    std::uint8_t* eth = frame_.data();
    eth[12] = 0x08;
    std::uint8_t* ip = eth + 14;
    // Version 4 and a header of five 32-bit words, which is 20 bytes.
    ip[0] = 0x45;
    // The IP length covers both headers after Ethernet: 172 bytes of payload give 200.
    put16(ip + 2, std::uint16_t(payload.size() + 28));
    ip[9] = 17;
    put32(ip + 12, kSrcIp);
    put32(ip + 16, kDstIp);
    std::uint32_t sum = 0;
    // Sums the header as ten 16-bit words while its checksum field is still zero. The carries are
    // then folded back in and the complement is stored, so every other IP field must be set before
    // this.
    for (int i = 0; i < 20; i += 2) sum += std::uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put16(ip + 10, std::uint16_t(~sum));
    std::uint8_t* udp = ip + 20;
    put16(udp, kSrcPort);
    put16(udp + 2, kDstPort);
    // The UDP length counts its own header, so 172 becomes 180. The checksum behind it stays zero,
    // which in IPv4 means that none was computed.
    put16(udp + 4, std::uint16_t(payload.size() + 8));
    // Growing the vector may move it and leave eth, ip and udp dangling, so the headers are
    // finished first.
    frame_.insert(frame_.end(), payload.begin(), payload.end());
    pcap_pkthdr header{};
    header.ts.tv_sec = long(kMicros / 1000000);
    header.ts.tv_usec = long(kMicros % 1000000);
    // Both lengths are the same because the frame is recorded whole: 214 bytes for a payload of
    // 172.
    header.caplen = header.len = bpf_u_int32(frame_.size());
    pcap_dump(reinterpret_cast<u_char*>(dump_), &header, frame_.data());
    if (flush_) pcap_dump_flush(dump_);
  }

 private:
  static void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
  }
  static void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, std::uint16_t(v >> 16));
    put16(p + 2, std::uint16_t(v));
  }
  pcap_t* dead_ = nullptr;
  pcap_dumper_t* dump_ = nullptr;
  bool flush_;
  std::vector<std::uint8_t> frame_;
};

std::vector<char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Both writers give the same file for the same records.
bool sameFiles(const std::vector<std::uint8_t>& payload) {
  const std::string ours = tempPath("same_ours"), theirs = tempPath("same_libpcap");
  {
    auto writer = KS::PCapWriter::open(ours, [] { return kMicros; });
    LibpcapWriter reference(theirs, true);
    if (!writer || !reference.ok()) return false;
    for (int i = 0; i < 3; ++i) {
      // This call takes the destination address before the source address, but the source port
      // before the destination port.
      writer->write(payload.data(), payload.size(), kDstIp, kSrcIp, kSrcPort, kDstPort);
      reference.write(payload);
    }
  }
  // Both writers have left their scope by now, so the files are closed and complete when they are
  // read.
  const bool same = fileBytes(ours) == fileBytes(theirs);
  std::remove(ours.c_str());
  std::remove(theirs.c_str());
  return same;
}

void InterleavedTables() {
  for (std::size_t size : {std::size_t(172), std::size_t(1200)}) {
    const auto payload = rtpPacket(size);
    // A difference is only printed, and the timing goes on all the same.
    std::printf("\n%zu-byte packet: files %s\n", size, sameFiles(payload) ? "identical" : "DIFFER");
    // The writers live for one packet size, so each file is closed before the next round opens the
    // same path again.
    auto writer = KS::PCapWriter::open(tempPath("ours"), [] { return kMicros; });
    LibpcapWriter flushed(tempPath("libpcap_flush"), true), buffered(tempPath("libpcap"), false);
    if (!writer || !flushed.ok() || !buffered.ok()) return;
    RunInterleaved("capture record, " + std::to_string(size) + "-byte packet",
                   {{"pcap_dump+flush", [&] { flushed.write(payload); }},
                    {"PCapWriter::write",
                     [&] { writer->write(payload.data(), payload.size(), kDstIp, kSrcIp, kSrcPort, kDstPort); }},
                    {"pcap_dump", [&] { buffered.write(payload); }}},
                   41, 500);
  }
  for (const char* name : {"ours", "libpcap_flush", "libpcap"}) std::remove(tempPath(name).c_str());
}

void BM_PCapWriter(benchmark::State& state) {
  const auto payload = rtpPacket(std::size_t(state.range(0)));
  // The clock is a function returning a constant, so the cost of reading the system time stays out
  // of the measurement.
  auto writer = KS::PCapWriter::open(tempPath("bm_ours"), [] { return kMicros; });
  for (auto _ : state) writer->write(payload.data(), payload.size(), kDstIp, kSrcIp, kSrcPort, kDstPort);
  // The writer still has the file open here; removing it takes away the name, and the space is
  // freed once the writer closes.
  std::remove(tempPath("bm_ours").c_str());
}

void BM_LibpcapDumpFlush(benchmark::State& state) {
  const auto payload = rtpPacket(std::size_t(state.range(0)));
  LibpcapWriter reference(tempPath("bm_libpcap"), true);
  for (auto _ : state) reference.write(payload);
  std::remove(tempPath("bm_libpcap").c_str());
}

}  // namespace

// The same two payload sizes as in the tables, so the two sets of figures can be compared.
BENCHMARK(BM_PCapWriter)->Arg(172)->Arg(1200);
BENCHMARK(BM_LibpcapDumpFlush)->Arg(172)->Arg(1200);

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, InterleavedTables);
}
