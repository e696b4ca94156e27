// Two engines in one process exchanging one conference's audio: A captures a WAV file and
// sends, B plays what it receives while talking back. Packets cross a simulated network with
// optional jitter and loss; both engines run on injected clocks, so a run is repeatable.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ovc_loopback {

struct Row {
  uint32_t device_rate = 32000;
  double jitter_ms = 0;  // standard deviation of the network delay
  double loss = 0;       // fraction of packets dropped
  uint32_t start_us = 0; // both engine clocks start here
  uint32_t seed = 1;
  uint32_t switches = 0x210;  // A's and B's input device switch word
  double room_tail_ms = 0;    // > 0: A's output reaches A's input through a room with this tail
  int32_t fec_delay = 0;      // both conferences' FEC delay in blocks (0: none)
  int32_t fec_bitrate = 0;    // and their FEC bitrate (0: the conference's own)
  std::vector<float> back;    // B's input when given (else a talker at another time)
};

struct Result {
  int error = 0;                // 0, or the first failing engine result
  std::vector<float> input;     // A's input as read, at the device rate
  std::vector<float> output;    // what B played, at the device rate
  std::vector<float> back;      // B's talk-back, at the device rate
  std::vector<std::vector<uint8_t>> payloads;  // A's packets in send order
  std::vector<uint32_t> send_block;            // the block in which each was sent
};

// The test talker: four bursts of about 1.2 s at -26 dBFS with 0.8 s of digital silence between.
std::vector<float> Talker(uint32_t rate);
// 16-bit mono through the engine's writer: 0 or its result.
int WriteWav(const std::string& path, const std::vector<float>& samples, uint32_t rate);
// Mono samples and rate through the engine's reader: 0 or its result.
int ReadWav(const std::string& path, std::vector<float>* samples, uint32_t* rate);

// The room from A's output lane into A's input lane: the devices' reported latencies (what the
// engine delays its echo reference by) and 5 ms of air before a tail of `tail_ms` whose echo
// returns 10 dB below the loudspeaker.
std::vector<float> Room(uint32_t rate, double tail_ms);

Result Run(const std::string& input_wav, const Row& row);

// The bursts of a signal: runs of non-zero samples separated by at least 0.4 s of zeros.
std::vector<std::pair<size_t, size_t>> FindBursts(const std::vector<float>& x, uint32_t rate);

struct Burst {
  double delay_ms;  // by cross-correlation
  double level_db;  // output level minus input level
  double snr_db;    // segmental, after alignment, leaving out the first 60 ms
};
// `from_ms` .. `to_ms` bounds the delay search; each segment's SNR is held to -10 .. cap_db.
Burst Measure(const std::vector<float>& in, const std::vector<float>& out, uint32_t rate,
              std::pair<size_t, size_t> burst, double from_ms = 20, double to_ms = 400, double cap_db = 35);

double RmsDb(const std::vector<float>& x, size_t from, size_t to);

}  // namespace ovc_loopback
