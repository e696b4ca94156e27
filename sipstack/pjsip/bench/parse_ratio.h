// Our parse time over libre's sip_msg_decode for each message of the SIP corpus, timed in
// interleaved rounds on the thread's CPU clock. Shared by the Google Benchmark bench and the
// harness that links only the static libraries, so both time exactly the same loops.
#pragma once

#include <pjsip/sip_parser.h>

extern "C" {
#include <re.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sip_parse_ratio {

struct Message {
  std::string name;
  std::string text;
};

inline std::vector<Message> loadCorpus(const char* folder) {
  std::vector<Message> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back({entry.path().stem().string(), ss.str()});
  }
  std::sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.name < b.name; });
  return out;
}

// Keeps a result alive without a benchmark library, so the parse is not optimised away.
template <class T>
inline void keep(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// The thread's own CPU time: on a shared machine the wall clock also counts the time others
// held the core, which swamps a parse of microseconds.
inline double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Pair {
  double ours = 0, libre = 0;
};

// Seconds for `n` parses by ours and by the reference, one after the other so that both see
// the same machine load; the order alternates between rounds.
inline Pair timeBoth(const std::string& text, int n, bool oursFirst) {
  mbuf* mb = mbuf_alloc(text.size());
  mbuf_write_mem(mb, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto ours = [&] {
    const double t0 = threadSeconds();
    for (int i = 0; i < n; ++i) {
      pjsip_msg msg;
      pj_status_t st = pjsip_parse_msg(text, msg);
      keep(st);
      keep(msg.hdrs.data());
    }
    return threadSeconds() - t0;
  };
  auto libre = [&] {
    const double t0 = threadSeconds();
    for (int i = 0; i < n; ++i) {
      mb->pos = 0;
      sip_msg* msg = nullptr;
      int err = sip_msg_decode(&msg, mb);
      keep(err);
      mem_deref(msg);
    }
    return threadSeconds() - t0;
  };
  Pair p;
  if (oursFirst) {
    p.ours = ours();
    p.libre = libre();
  } else {
    p.libre = libre();
    p.ours = ours();
  }
  mem_deref(mb);
  return p;
}

// The median and quartiles of 31 interleaved rounds of 500 parses per message.
inline void printRatios(const std::vector<Message>& messages, const char* title) {
  std::printf("%s (31 interleaved rounds):\n  %-32s %6s %6s %6s\n", title, "message", "q1", "median", "q3");
  for (const Message& m : messages) {
    timeBoth(m.text, 200, true);  // warm-up
    std::vector<double> ratios;
    for (int round = 0; round < 31; ++round) {
      const Pair p = timeBoth(m.text, 500, round % 2 == 0);
      ratios.push_back(p.ours / p.libre);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("  %-32s %6.2f %6.2f %6.2f\n", m.name.c_str(), ratios[ratios.size() / 4], ratios[ratios.size() / 2],
                ratios[3 * ratios.size() / 4]);
  }
  std::fflush(stdout);
}

}  // namespace sip_parse_ratio
