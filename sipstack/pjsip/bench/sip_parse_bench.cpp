// Parse (and parse + print) throughput of the SIP message parser beside libre's
// sip_msg_decode on the same messages in the same run.
#include <pjsip/sip_parser.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <re.h>
}

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> &messages() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(KST_SIP_CORPUS)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out.push_back(ss.str());
        }
        return out;
    }();
    return all;
}

std::size_t totalBytes() {
    std::size_t n = 0;
    for (const auto &m : messages()) n += m.size();
    return n;
}

void OurParse(benchmark::State &state) {
    for (auto _ : state) {
        for (const std::string &text : messages()) {
            pjsip_msg msg;
            pj_status_t st = pjsip_parse_msg(text, msg);
            benchmark::DoNotOptimize(st);
            benchmark::DoNotOptimize(msg.hdrs.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}

void OurParsePrint(benchmark::State &state) {
    std::string out;
    for (auto _ : state) {
        for (const std::string &text : messages()) {
            pjsip_msg msg;
            pjsip_parse_msg(text, msg);
            out.clear();
            pjsip_msg_print(msg, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}

void LibreDecode(benchmark::State &state) {
    std::vector<mbuf *> bufs;
    for (const std::string &text : messages()) {
        mbuf *mb = mbuf_alloc(text.size());
        mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(text.data()), text.size());
        bufs.push_back(mb);
    }
    // Messages the reference refuses are counted, so that the comparison stays honest.
    int refused = 0;
    for (mbuf *mb : bufs) {
        mb->pos = 0;
        sip_msg *msg = nullptr;
        if (sip_msg_decode(&msg, mb) != 0) ++refused;
        mem_deref(msg);
    }
    state.counters["refused"] = refused;
    for (auto _ : state) {
        for (mbuf *mb : bufs) {
            mb->pos = 0;
            sip_msg *msg = nullptr;
            int err = sip_msg_decode(&msg, mb);
            benchmark::DoNotOptimize(err);
            mem_deref(msg);
        }
    }
    for (mbuf *mb : bufs) mem_deref(mb);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}

}  // namespace

BENCHMARK(OurParse);
BENCHMARK(OurParsePrint);
BENCHMARK(LibreDecode);
BENCHMARK_MAIN();
