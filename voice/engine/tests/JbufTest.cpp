#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "voice/engine/jbuf.h"
#include "voice/engine/tests/ArrivalTrace.h"

namespace {

// A buffer whose free callback counts every packet it gives back, by packet id.
struct Buffer {
  explicit Buffer(uint32_t mask = 1023, uint32_t fec_search = 0, uint32_t log_channels = 0) {
    const jbuf_config config{0, &Freed, this, mask, log_channels, 0, 20, fec_search, 0, 0, 0, nullptr, nullptr};
    EXPECT_EQ(jbuf_new(&config, &b), 0);
  }
  ~Buffer() { jbuf_free(&b); }
  static void Freed(void* context, void* packet) { ++static_cast<Buffer*>(context)->freed[Id(packet)]; }
  static uint32_t Id(const void* packet) { return uint32_t(reinterpret_cast<uintptr_t>(packet)) - 1; }

  void Insert(uint32_t id, uint32_t seq, uint32_t tbn, uint32_t voice, uint32_t time_us, uint32_t fec_delay = 0) {
    jbuf_entry e{};
    e.fec_delay = fec_delay;
    e.owner = reinterpret_cast<void*>(uintptr_t(id) + 1);
    e.arrival_us = time_us;
    e.seq = seq;
    e.talk_burst = tbn;
    e.voice = voice;
    ++inserted;
    jbuf_insert(b, &e);
  }
  int Pull(uint32_t time_us) {
    jbuf_entry out{};
    const int result = jbuf_pull(b, &out, time_us);
    if (result == JBUF_PLAYED) {
      ++played[Id(out.owner)];
      last_played_seq = out.seq;
    }
    return result;
  }

  jbuf* b = nullptr;
  uint32_t inserted = 0;
  uint32_t last_played_seq = 0;
  std::map<uint32_t, int> freed, played;
};

struct Packet {
  uint32_t block;  // arrives just before this block's pull
  uint32_t seq;
  uint32_t tbn;
};

// One pull per 20 ms block, packets inserted before the pull of their block.
std::vector<int> RunBlocks(Buffer& buffer, const std::vector<Packet>& packets, uint32_t blocks) {
  std::vector<int> results;
  size_t next = 0;
  for (uint32_t block = 0; block < blocks; ++block) {
    for (; next < packets.size() && packets[next].block == block; ++next)
      buffer.Insert(uint32_t(next), packets[next].seq, packets[next].tbn, 1, block * 20000);
    results.push_back(buffer.Pull(block * 20000));
  }
  return results;
}

// Blocks from each packet's insert to its play (-1 when never played).
std::vector<int> PlayDelays(const std::vector<Packet>& packets, uint32_t blocks, uint32_t min_latency_ms) {
  Buffer buffer;
  jbuf_set_min_latency(buffer.b, min_latency_ms);
  std::vector<int> delays(packets.size(), -1);
  size_t next = 0;
  for (uint32_t block = 0; block < blocks; ++block) {
    for (; next < packets.size() && packets[next].block == block; ++next)
      buffer.Insert(uint32_t(next), packets[next].seq, packets[next].tbn, 1, block * 20000);
    jbuf_entry out{};
    if (jbuf_pull(buffer.b, &out, block * 20000) == JBUF_PLAYED) {
      const uint32_t id = Buffer::Id(out.owner);
      delays[id] = int(block - packets[id].block);
    }
  }
  return delays;
}

TEST(JitterBuffer, ArrivalPatternsGivePullResults) {
  {  // fresh: silent until the first packet has waited the initial depth
    Buffer buffer;
    EXPECT_EQ(buffer.Pull(0), JBUF_SILENT);
    const auto results = RunBlocks(buffer, {{1, 0, 1}}, 9);
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 0, 2}));
  }
  {  // packets 1, 2 and 4 of one burst, all on time
    Buffer buffer;
    const auto results = RunBlocks(buffer, {{0, 1, 1}, {1, 2, 1}, {3, 4, 1}}, 10);
    EXPECT_EQ(std::vector<int>(results.begin() + 6, results.end()), (std::vector<int>{0, 0, 2, 0}));
  }
  {  // a sequence number above the mask goes straight back
    Buffer buffer;
    buffer.Insert(0, 1024, 1, 1, 0);
    EXPECT_EQ(buffer.freed[0], 1);
    EXPECT_EQ(RunBlocks(buffer, {}, 8), std::vector<int>(8, JBUF_SILENT));
  }
}

// With the redundant-copy search on, a lost packet is covered by the copy that a later packet
// carries: handed out once, with the lost sequence number and no owner.
TEST(JitterBuffer, RedundantCopyCoversALoss) {
  Buffer buffer(1023, 3);
  std::vector<int> results;
  std::vector<uint32_t> seqs;
  const uint32_t arrivals[][2] = {{0, 0}, {1, 0}, {3, 1}, {4, 0}};  // seq, FEC delay; 2 is lost
  for (uint32_t block = 0; block < 11; ++block) {
    for (const auto& a : arrivals)
      if (a[0] == block) buffer.Insert(a[0], a[0], 1, 1, block * 20000, a[1]);
    jbuf_entry out{};
    results.push_back(jbuf_pull(buffer.b, &out, block * 20000));
    seqs.push_back(out.seq);
    if (results.back() == JBUF_REDUNDANT) EXPECT_EQ(out.owner, nullptr);
  }
  EXPECT_EQ(std::vector<int>(results.begin() + 6, results.end()), (std::vector<int>{0, 0, 3, 0, 0}));
  EXPECT_EQ(seqs[8], 2u);
  jbuf_stats_record stats;
  jbuf_read_stats(buffer.b, &stats);
  EXPECT_EQ(stats.corrected, 1u);
  EXPECT_EQ(stats.lost, 0u);
}

TEST(JitterBuffer, MinimumLatencyInFramesAndPlayDelay) {
  Buffer buffer;
  struct Case {
    uint32_t ms, kept;
  };
  for (const Case& c : {Case{50, 60}, Case{900, 900}, Case{1500, 900}, Case{0, 0}, Case{20, 20}})
    EXPECT_EQ(jbuf_set_min_latency(buffer.b, c.ms), c.kept) << c.ms;
  EXPECT_EQ(PlayDelays({{0, 0, 1}}, 60, 0)[0], 6);
  EXPECT_EQ(PlayDelays({{0, 0, 1}}, 60, 900)[0], 45);  // 45 frames
}

// A new talk-burst number restarts the timing at its first packet, which then waits for the
// buffer's depth; the same packet 300 ms late inside its burst plays at once in its turn.
TEST(JitterBuffer, TalkBurstChangeRestartsTiming) {
  std::vector<Packet> packets;
  for (uint32_t i = 0; i < 5; ++i) packets.push_back({i, i, 1});
  packets.push_back({20, 5, 2});
  const int restarted = PlayDelays(packets, 60, 0)[5];
  EXPECT_GE(restarted, 1);
  EXPECT_LE(restarted, 6);
  packets[5].tbn = 1;
  EXPECT_EQ(PlayDelays(packets, 60, 0)[5], 0);
}

TEST(JitterBuffer, DuplicatesAndLatePacketsGoBackOnce) {
  Buffer buffer;
  RunBlocks(buffer, {{0, 0, 1}, {1, 1, 1}, {1, 1, 1}, {2, 2, 1}}, 12);
  buffer.Insert(10, 0, 1, 1, 12 * 20000);  // older than the last played
  buffer.Pull(12 * 20000);
  EXPECT_EQ(buffer.freed[2] + buffer.played[2] + buffer.freed[1] + buffer.played[1], 2);
  EXPECT_EQ(buffer.freed[10], 1);
  for (uint32_t id : {0u, 3u}) EXPECT_EQ(buffer.played[id], 1) << id;
}

// A talker's short pause: the burst's closing packet without voice is still queued when the
// next burst begins, and the burst start gives it up to keep the delay short. It arrived, so
// it is no loss; a closing packet that never came is one.
TEST(JitterBuffer, ClosingPacketGivenUpAtTheNextBurstIsNoLoss) {
  for (bool arrives : {true, false}) {
    SCOPED_TRACE(arrives);
    Buffer buffer;
    uint32_t block = 0, id = 0;
    auto step = [&](int seq, uint32_t tbn, uint32_t voice) {
      if (seq >= 0) buffer.Insert(id++, uint32_t(seq), tbn, voice, block * 20000);
      buffer.Pull(block * 20000);
      ++block;
    };
    for (int seq = 0; seq < 30; ++seq) step(seq, 1, 1);  // voiced, one per block
    step(arrives ? 30 : -1, 1, 0);                       // the burst's closing packet
    step(31, 2, 1);                                       // the next burst at once
    for (int seq = 32; seq < 60; ++seq) step(seq, 2, 1);
    step(60, 2, 0);
    for (int i = 0; i < 10; ++i) step(-1, 0, 0);
    jbuf_stats_record stats;
    jbuf_read_stats(buffer.b, &stats);
    if (arrives) {
      EXPECT_EQ(buffer.freed[30], 1) << "given up, not played";
      EXPECT_EQ(stats.lost, 0u);
      EXPECT_EQ(stats.loss_events, 0u);
    } else {
      EXPECT_EQ(stats.lost, 1u);
      EXPECT_EQ(stats.loss_events, 1u);
    }
  }
}

// Runs a trace from a clock origin, returning pull results and the played sequence numbers;
// checks that every inserted packet comes back exactly once.
struct TraceRun {
  std::vector<int> results;
  std::vector<uint32_t> played;
  jbuf_stats_record stats;
};

TraceRun RunTrace(const std::vector<Arrival>& trace, uint32_t origin_us) {
  TraceRun run;
  {
    Buffer buffer;
    size_t next = 0;
    const double end_ms = trace.back().arrival_ms + 2000.0;
    for (uint32_t block = 0; block * 20.0 < end_ms; ++block) {
      const double now_ms = block * 20.0;
      for (; next < trace.size() && trace[next].arrival_ms <= now_ms; ++next) {
        const Arrival& a = trace[next];
        buffer.Insert(uint32_t(next), a.index & 1023, a.talk_burst, a.voice,
                      origin_us + uint32_t(std::llround(a.arrival_ms * 1000.0)));
      }
      jbuf_entry out{};
      const int result = jbuf_pull(buffer.b, &out, origin_us + block * 20000u);
      run.results.push_back(result);
      if (result == JBUF_PLAYED) {
        run.played.push_back(out.seq);
        ++buffer.played[Buffer::Id(out.owner)];
      }
    }
    jbuf_read_stats(buffer.b, &run.stats);
    jbuf_free(&buffer.b);
    for (uint32_t id = 0; id < trace.size(); ++id)
      EXPECT_EQ(buffer.freed[id] + buffer.played[id], 1) << "packet " << id;
  }
  return run;
}

TEST(JitterBuffer, ClockOriginDoesNotChangeTenMinutes) {
  TraceShape shape;
  shape.packets = 30000;  // 10 minutes
  shape.sigma_ms = 15.0;
  shape.loss = 0.03;
  shape.duplicates = 0.01;
  shape.burst_packets = 250;
  const auto trace = MakeArrivalTrace(shape);
  const TraceRun zero = RunTrace(trace, 0);
  const TraceRun wrapped = RunTrace(trace, 0xFFFFFFFFu - 5000000u + 1u);
  EXPECT_EQ(zero.results, wrapped.results);
  EXPECT_EQ(zero.played, wrapped.played);
  EXPECT_EQ(0, std::memcmp(&zero.stats, &wrapped.stats, sizeof zero.stats));
  EXPECT_GT(zero.played.size(), 26000u);
  EXPECT_EQ(zero.stats.received, trace.size());
}

// The data log keeps one frame of words per insert and per pull; words past its channels are
// left out, and more channels than the records have is refused.
TEST(JitterBuffer, DataLogRecordsInsertsAndPulls) {
  Buffer buffer(1023, 0, 7);
  ASSERT_NE(jbuf_datalog(buffer.b), nullptr);
  buffer.Insert(1, 40, 3, 1, 0xFFFFFFF0u, 2);
  EXPECT_EQ(buffer.Pull(20000), JBUF_SILENT);
  datalog* log = jbuf_datalog(buffer.b);
  ASSERT_EQ(datalog_held(log), 2u);
  const std::vector<std::vector<int32_t>> expected = {{1, -16, 40, 3, 1, 2, 0}, {2, 20000, -1, 255, 0, 6, 6}};
  for (uint32_t frame = 0; frame < 2; ++frame)
    for (uint32_t channel = 0; channel < 7; ++channel)
      EXPECT_EQ(*static_cast<const int32_t*>(datalog_sample(log, channel, frame)), expected[frame][channel])
          << frame << " " << channel;

  Buffer narrow(1023, 0, 3);
  narrow.Insert(1, 7, 1, 1, 100);
  EXPECT_EQ(datalog_sample(jbuf_datalog(narrow.b), 3, 0), nullptr);
  EXPECT_EQ(*static_cast<const int32_t*>(datalog_sample(jbuf_datalog(narrow.b), 2, 0)), 7);
  EXPECT_EQ(jbuf_datalog(Buffer().b), nullptr);
  jbuf* refused = nullptr;
  const jbuf_config wide{0, nullptr, nullptr, 1023, 8, 0, 20, 0, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(jbuf_new(&wide, &refused), -2);
}

TEST(JbufStats, LatenessBinsAndReanchoring) {
  jbuf_stats* s = nullptr;
  ASSERT_EQ(jbuf_stats_new(&s, nullptr), 0);
  auto arrive = [&](uint32_t seq, uint32_t time_us) {
    jbuf_entry e{};
    e.seq = seq;
    e.arrival_us = time_us;
    jbuf_stats_slot(s, &e);
  };
  jbuf_stats_record r;
  arrive(0, 0);
  arrive(1, 20000 + 12000);  // 12 ms late
  jbuf_stats_read(s, &r);
  EXPECT_EQ(r.histogram[3], 1);
  arrive(2, 40000 + 250000);  // 250 ms late
  jbuf_stats_read(s, &r);
  EXPECT_EQ(r.histogram[9], 1);
  arrive(3, 60000 + 900000);  // beyond 800 ms: counted, and the timeline restarts there
  arrive(4, 60000 + 900000 + 20000);
  jbuf_stats_read(s, &r);
  EXPECT_EQ(r.histogram[9], 2);
  EXPECT_EQ(r.histogram[0], 1);
  EXPECT_EQ(r.received, 5u);
  jbuf_stats_free(&s);
}

TEST(JbufStats, LossFiguresNeedThreePeriods) {
  jbuf_stats* s = nullptr;
  ASSERT_EQ(jbuf_stats_new(&s, nullptr), 0);
  // Three periods of pulls with 149 packets expected: seq 75 is lost, the last pull is silent.
  for (int32_t seq = 0; seq < 149; ++seq)
    jbuf_stats_packet(s, seq == 75 ? 74 : seq, seq == 75 ? JBUF_LOST : JBUF_PLAYED, 6);
  jbuf_stats_packet(s, 148, JBUF_SILENT, 6);
  jbuf_stats_record r;
  jbuf_stats_read(s, &r);
  EXPECT_EQ(r.loss_ratio, -1.0f);
  for (int32_t seq = 149; seq < 199; ++seq) jbuf_stats_packet(s, seq, JBUF_PLAYED, 6);
  jbuf_stats_read(s, &r);
  EXPECT_FLOAT_EQ(r.loss_ratio, 1.0f / 199.0f);
  EXPECT_EQ(r.lost, 1u);
  EXPECT_EQ(r.loss_events, 1u);
  EXPECT_EQ(r.concealed, 1u);
  EXPECT_FLOAT_EQ(r.conceal_ratio, 1.0f / 149.0f);  // the window spans the three newest periods
  EXPECT_EQ(r.played, 198u);
  EXPECT_EQ(r.target_ms, 120);
  jbuf_stats_free(&s);
}

TEST(Jopt, TargetFollowsTheLatenessQuantile) {
  const jopt_config config{0.05f, 20, 100.0f, 100.0f, 1260, 120, 1023};
  jopt* o = nullptr;
  ASSERT_EQ(jopt_new(&o, &config), 0);
  EXPECT_EQ(o->target, 6u);
  uint32_t previous = o->target;
  for (int i = 0; i < 300; ++i) {
    jopt_update(o, 0);
    EXPECT_LE(o->target, previous);
    previous = o->target;
  }
  EXPECT_EQ(o->target, 0u);
  // The lateness in frames, rounded up, is where a steady stream settles.
  struct Case {
    uint32_t lateness_us, frames;
  };
  for (const Case& c : {Case{20000, 1}, Case{30000, 2}, Case{40000, 2}, Case{40001, 3}}) {
    jopt_reset(o);
    for (int i = 0; i < 2000; ++i) jopt_update(o, c.lateness_us);
    EXPECT_EQ(o->target, c.frames) << c.lateness_us;
  }
  jopt_free(&o);
  const jopt_config narrow{0.05f, 20, 100.0f, 100.0f, 1260, 120, 10};
  EXPECT_EQ(jopt_new(&o, &narrow), -1);
}

struct Coder {
  explicit Coder(uint32_t bytes) {
    const jbuf_state_coder_config config{nullptr, bytes, 20, nullptr, 1023, 0, 4};
    EXPECT_EQ(jbuf_state_coder_new(&c, &config), 0);
  }
  ~Coder() { jbuf_state_coder_free(&c); }
  uint32_t Insert(uint32_t seq, uint32_t tbn, uint32_t time_us) {
    jbuf_entry e{};
    e.seq = seq;
    e.talk_burst = tbn;
    e.voice = 1;
    e.arrival_us = time_us;
    jbuf_code_insert(c, &e);
    return c->last_code.type;
  }
  uint32_t Pull(uint32_t seq, uint32_t time_us) {
    jbuf_entry e{};
    e.seq = seq;
    e.talk_burst = 1;
    jbuf_code_pull(c, &e, time_us, 0);
    return c->last_code.type;
  }
  jbuf_state_coder* c = nullptr;
};

TEST(JbufStateCoder, CodesAgainstThePreviousEvent) {
  Coder coder(256);
  EXPECT_EQ(coder.Insert(0, 1, 0), JBUF_EVENT_INSERT_FULL);
  EXPECT_EQ(coder.Insert(1, 1, 20000), JBUF_EVENT_INSERT_NEXT);
  EXPECT_EQ(coder.Insert(2, 1, 40000), JBUF_EVENT_INSERT_NEXT);
  EXPECT_EQ(coder.Insert(5, 1, 60000), JBUF_EVENT_INSERT_GAP);
  EXPECT_EQ(coder.c->last_code.e[1], 2u);
  EXPECT_EQ(coder.Insert(10, 1, 80000), JBUF_EVENT_INSERT_FULL);   // jump 5
  EXPECT_EQ(coder.Insert(11, 1, 112000), JBUF_EVENT_INSERT_FULL);  // 32 ms step
  EXPECT_EQ(coder.Insert(12, 2, 130000), JBUF_EVENT_INSERT_FULL);  // new burst
  EXPECT_EQ(coder.Pull(0, 200000), JBUF_EVENT_PULL_FULL);
  EXPECT_EQ(coder.Pull(1, 220000), JBUF_EVENT_PULL_PREDICTED);
  EXPECT_EQ(coder.Pull(2, 241600), JBUF_EVENT_PULL_SHIFTED);
  EXPECT_EQ(coder.c->last_code.e[0], 3u);  // +2 ms
  uint8_t out[64];
  uint32_t bytes = sizeof out;
  EXPECT_GT(jbuf_state_flush(coder.c, out, &bytes), 0);

  Coder off(0);
  off.Insert(0, 1, 0);
  bytes = sizeof out;
  EXPECT_EQ(jbuf_state_flush(off.c, out, &bytes), 0);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(jbuf_state_write_stream(off.c, nullptr), -3);
}

// A code the store could not take is announced by the loss flag (bit 0 of the header byte) of
// the next payload; later payloads carry 0 again.
TEST(JbufStateCoder, RefusedCodeRaisesTheLossFlagOfTheNextPayload) {
  Coder coder(8);  // 64 bits: one full insert code (48 bits) fits, two do not
  EXPECT_EQ(coder.Insert(0, 1, 0), JBUF_EVENT_INSERT_FULL);
  EXPECT_EQ(coder.c->last_status, 0);
  EXPECT_EQ(coder.Insert(1, 2, 20000), JBUF_EVENT_INSERT_FULL);  // new burst: full, no room
  EXPECT_EQ(coder.c->last_status, 1);
  uint8_t out[16];
  uint32_t bytes = sizeof out;
  ASSERT_GT(jbuf_state_flush(coder.c, out, &bytes), 0);
  EXPECT_EQ(out[0] >> 1, 0u);   // sequence 0
  EXPECT_EQ(out[0] & 1, 1u);    // loss flag

  EXPECT_EQ(coder.Insert(2, 2, 40000), JBUF_EVENT_INSERT_FULL);  // forced full after the loss
  EXPECT_EQ(coder.c->last_status, 0);
  bytes = sizeof out;
  ASSERT_GT(jbuf_state_flush(coder.c, out, &bytes), 0);
  EXPECT_EQ(out[0] >> 1, 1u);
  EXPECT_EQ(out[0] & 1, 0u);
}

}  // namespace
