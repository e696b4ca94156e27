// Every RTP and RTCP packet of a call as a classic pcap file, behind synthetic Ethernet, IPv4
// and UDP headers, so that ordinary capture tools read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace KS {

class PCapWriter {
 public:
  static constexpr std::uint32_t kSnapshotLength = 0x100000;
  // Microseconds since 1970 UTC, in whole milliseconds; the wall clock unless a test gives one.
  using Clock = std::function<std::uint64_t()>;

  // Null when the file cannot be opened: a writer that failed is never used.
  static std::unique_ptr<PCapWriter> open(const std::string& path, Clock clock = {});
  ~PCapWriter();

  // Addresses and ports in host order. -1 for a null packet, else 0 with one whole record written.
  // Safe from every media thread at once.
  int write(const std::uint8_t* packet, std::size_t length, std::uint32_t dstIp, std::uint32_t srcIp,
            std::uint16_t srcPort, std::uint16_t dstPort);

 private:
  PCapWriter(std::ofstream file, Clock clock);

  std::ofstream file_;
  Clock clock_;
  std::recursive_mutex pcapMutex_;  // "pcap_mutex": keeps each record contiguous
};

// The writer the capture layers of a call share. Its owner may replace or remove it while the
// layers run: a layer holds the writer for the length of one record, so a removed writer is
// closed once the last record under way is whole, never while one is written.
class PCapWriterSlot {
 public:
  void set(std::shared_ptr<PCapWriter> writer) {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_.swap(writer);
  }
  std::shared_ptr<PCapWriter> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writer_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<PCapWriter> writer_;
};

}  // namespace KS
