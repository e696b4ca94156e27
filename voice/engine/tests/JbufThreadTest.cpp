/*
 * Stresses one jitter buffer from three threads and checks that no packet is lost or handed out
 * twice. A packet is just an index carried as an owner pointer, and both ways out, a played pull
 * and the free callback, add to the same atomic counters. They are judged after the joins and
 * jbuf_free.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "voice/engine/jbuf.h"

namespace {

// The network thread inserts while the render thread pulls and a third reads the statistics
// and the trace; every packet still comes back exactly once.
TEST(JitterBufferThreads, InsertPullAndReadsRunTogether) {
  constexpr uint32_t kPackets = 3000;
  std::vector<std::atomic<int>> returned(kPackets);
  struct Ledger {
    std::vector<std::atomic<int>>* returned;
    static void Free(void* context, void* packet) {
      (*static_cast<Ledger*>(context)->returned)[reinterpret_cast<uintptr_t>(packet) - 1]++;
    }
  } ledger{&returned};
  const jbuf_config config{0, &Ledger::Free, &ledger, 1023, 0, 0, 20, 2, 256, 4, 0, nullptr, nullptr};
  jbuf* buffer = nullptr;
  ASSERT_EQ(jbuf_new(&config, &buffer), 0);
  std::atomic<uint32_t> clock_ms{0};
  std::atomic<bool> done{false};
  std::thread network([&] {
    for (uint32_t i = 0; i < kPackets; ++i) {
      jbuf_entry e{};
      // The index is shifted by one so that packet 0 does not get a null owner; both ways out
      // subtract it again.
      e.owner = reinterpret_cast<void*>(uintptr_t(i) + 1);
      e.seq = i & 1023;
      e.talk_burst = (i / 500) & 3;
      e.voice = 1;
      e.fec_delay = i % 3;
      e.arrival_us = clock_ms.fetch_add(20) * 1000;
      jbuf_insert(buffer, &e);
      if (i % 64 == 0) std::this_thread::yield();
    }
    done = true;
  });
  std::thread render([&] {
    while (!done) {
      jbuf_entry out{};
      if (jbuf_pull(buffer, &out, clock_ms.load() * 1000) == JBUF_PLAYED)
        returned[reinterpret_cast<uintptr_t>(out.owner) - 1]++;
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    uint8_t trace[512];
    while (!done) {
      jbuf_stats_record stats;
      jbuf_read_stats(buffer, &stats);
      uint32_t bytes = sizeof trace;
      jbuf_trace_flush(buffer, trace, &bytes);
      jbuf_depth(buffer);
      std::this_thread::yield();
    }
  });
  network.join();
  render.join();
  reader.join();
  // The render loop ends once done is set, so packets may still be queued. Freeing the buffer
  // before the count lets them reach the free callback.
  jbuf_free(&buffer);
  for (uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(returned[i].load(), 1) << i;
}

}  // namespace
