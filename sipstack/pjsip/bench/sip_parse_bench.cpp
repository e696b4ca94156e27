// Parse time of each message of the SIP corpus, ours beside libre's sip_msg_decode in the
// same run, and ours with printing.
#include <pjsip/sip_parser.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <re.h>
}

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Message {
    std::string name;
    std::string text;
};

const std::vector<Message> &messages() {
    static const std::vector<Message> all = [] {
        std::vector<Message> out;
        for (const auto &entry : std::filesystem::directory_iterator(KST_SIP_CORPUS)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out.push_back({entry.path().stem().string(), ss.str()});
        }
        std::sort(out.begin(), out.end(), [](const Message &a, const Message &b) { return a.name < b.name; });
        return out;
    }();
    return all;
}

void OurParse(benchmark::State &state, const std::string &text) {
    for (auto _ : state) {
        pjsip_msg msg;
        pj_status_t st = pjsip_parse_msg(text, msg);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(msg.hdrs.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void OurParsePrint(benchmark::State &state, const std::string &text) {
    std::string out;
    for (auto _ : state) {
        pjsip_msg msg;
        pjsip_parse_msg(text, msg);
        out.clear();
        pjsip_msg_print(msg, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void LibreDecode(benchmark::State &state, const std::string &text) {
    mbuf *mb = mbuf_alloc(text.size());
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    // A message the reference refuses is marked, so that the comparison stays honest.
    mb->pos = 0;
    sip_msg *first = nullptr;
    state.counters["refused"] = sip_msg_decode(&first, mb) != 0;
    mem_deref(first);
    for (auto _ : state) {
        mb->pos = 0;
        sip_msg *msg = nullptr;
        int err = sip_msg_decode(&msg, mb);
        benchmark::DoNotOptimize(err);
        mem_deref(msg);
    }
    mem_deref(mb);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The thread's own CPU time: on a shared machine the wall clock also counts the time others
// held the core, which swamps a parse of microseconds.
struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    static std::chrono::time_point<ThreadClock, duration> now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::time_point<ThreadClock, duration>(duration(ts.tv_sec * 1000000000LL + ts.tv_nsec));
    }
};

// Seconds for `n` parses by ours and by the reference, one after the other so that both see
// the same machine load; the order alternates between rounds.
struct Pair {
    double ours = 0, libre = 0;
};
Pair timeBoth(const std::string &text, int n, bool oursFirst) {
    using Clock = ThreadClock;
    mbuf *mb = mbuf_alloc(text.size());
    mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    auto ours = [&] {
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            pjsip_msg msg;
            pj_status_t st = pjsip_parse_msg(text, msg);
            benchmark::DoNotOptimize(st);
            benchmark::DoNotOptimize(msg.hdrs.data());
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto libre = [&] {
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            mb->pos = 0;
            sip_msg *msg = nullptr;
            int err = sip_msg_decode(&msg, mb);
            benchmark::DoNotOptimize(err);
            mem_deref(msg);
        }
        return std::chrono::duration<double>(Clock::now() - t0).count();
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

// Our time over the reference's for each message: the median and quartiles of 31 interleaved
// rounds.
void printRatios() {
    std::printf("SIP parse time, ours / libre (31 interleaved rounds):\n  %-32s %6s %6s %6s\n", "message", "q1",
                "median", "q3");
    for (const Message &m : messages()) {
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

}  // namespace

// Each message of the corpus on its own, ours beside the reference.
int main(int argc, char **argv) {
    printRatios();
    for (const Message &m : messages()) {
        benchmark::RegisterBenchmark(("Parse/" + m.name + "/ours").c_str(), OurParse, m.text);
        benchmark::RegisterBenchmark(("Parse/" + m.name + "/libre").c_str(), LibreDecode, m.text);
        benchmark::RegisterBenchmark(("ParsePrint/" + m.name + "/ours").c_str(), OurParsePrint, m.text);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
