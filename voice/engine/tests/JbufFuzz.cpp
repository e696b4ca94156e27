// Received packets in any order and timing: each 8-byte record of the input is an insert
// (sequence, talk burst, voice, redundancy delay, arrival step, payload length) or a pull, so
// every placement, compaction and redundant-copy path meets arbitrary input. Every packet must
// come back exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "voice/engine/jbuf.h"

namespace {

struct Ledger {
  std::vector<uint8_t> returned;
  static void Free(void* context, void* packet) {
    auto* ledger = static_cast<Ledger*>(context);
    const size_t id = reinterpret_cast<uintptr_t>(packet) - 1;
    if (id >= ledger->returned.size() || ledger->returned[id]++) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t mask = data[0] & 1 ? 1023 : 255;
  const uint32_t fec_search = data[1] & 7;
  Ledger ledger;
  ledger.returned.assign(size / 8 + 1, 0);
  const jbuf_config config{0, &Ledger::Free, &ledger, mask, 0, uint32_t(data[0] >> 7), 20, fec_search, 64, 4, 0, nullptr, nullptr};
  jbuf* buffer = nullptr;
  if (jbuf_new(&config, &buffer) != 0) return 0;
  jbuf_set_min_latency(buffer, (data[1] >> 3) * 20u);
  uint32_t now = 0xFFFF0000u;  // the clock wraps during the run
  uint8_t payload[64] = {};
  size_t id = 0;
  for (size_t at = 2; at + 8 <= size; at += 8, ++id) {
    const uint8_t* r = data + at;
    now += uint32_t(r[5]) * 500;
    if (r[0] & 1) {
      jbuf_entry out{};
      const int result = jbuf_pull(buffer, &out, now);
      if (result == JBUF_PLAYED) Ledger::Free(&ledger, out.owner);
      continue;
    }
    jbuf_entry e{};
    e.owner = reinterpret_cast<void*>(uintptr_t(id) + 1);
    e.seq = (uint32_t(r[1]) | uint32_t(r[2]) << 8) & 2047;
    e.talk_burst = r[3] & 3;
    e.voice = (r[3] >> 2) & 1;
    e.fec_delay = (r[3] >> 3) & 7;
    e.payload = payload;
    e.length = r[4] % sizeof payload;
    e.arrival_us = now - uint32_t(r[6]) * 1000;
    jbuf_insert(buffer, &e);
  }
  jbuf_stats_record stats;
  jbuf_read_stats(buffer, &stats);
  uint8_t trace[256];
  uint32_t bytes = sizeof trace;
  jbuf_trace_flush(buffer, trace, &bytes);
  jbuf_free(&buffer);
  for (size_t i = 0; i < id; ++i)
    if (!(data[2 + i * 8] & 1) && ledger.returned[i] != 1) std::abort();
  return 0;
}
