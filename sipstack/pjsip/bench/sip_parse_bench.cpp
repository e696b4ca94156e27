// Parse time of each message of the SIP corpus, ours beside libre's sip_msg_decode in the
// same run, and ours with printing.
#include <benchmark/benchmark.h>

#include "parse_ratio.h"

namespace {

const std::vector<sip_parse_ratio::Message> &messages() {
    static const std::vector<sip_parse_ratio::Message> all = sip_parse_ratio::loadCorpus(KST_SIP_CORPUS);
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

}  // namespace

// Each message of the corpus on its own, ours beside the reference.
int main(int argc, char **argv) {
    sip_parse_ratio::printRatios(messages(), "SIP parse time, ours / libre");
    for (const sip_parse_ratio::Message &m : messages()) {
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
