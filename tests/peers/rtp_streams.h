// The RTP streams of a capture file as tshark reads them, for comparing two captures of one call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "nat_peers.h"

namespace natpeers {

// (source port, destination port, SSRC) -> the stream's sequence numbers in file order.
using RtpStreams = std::map<std::tuple<int, int, std::uint32_t>, std::vector<std::uint16_t>>;

inline RtpStreams rtpStreams(const std::filesystem::path &file) {
    const std::string fields = run("tshark -r " + file.string() +
                                   " -o rtp.heuristic_rtp:TRUE -Y 'rtp && !rtcp && !stun' -T fields -e udp.srcport"
                                   " -e udp.dstport -e rtp.ssrc -e rtp.seq 2>/dev/null");
    RtpStreams streams;
    std::istringstream lines(fields);
    for (std::string from, to, ssrc, seq; lines >> from >> to >> ssrc >> seq;)
        streams[{std::stoi(from), std::stoi(to), std::uint32_t(std::stoul(ssrc, nullptr, 0))}].push_back(
            std::uint16_t(std::stoul(seq)));
    return streams;
}

// Sequence numbers extended past wraps, counted from the first one.
inline std::vector<long> unwrapFrom(std::uint16_t first, const std::vector<std::uint16_t> &seqs) {
    std::vector<long> out;
    for (std::uint16_t s : seqs) out.push_back(long(std::int16_t(std::uint16_t(s - first))));
    return out;
}

// The numbers `other` holds of a stream within the span of `mine` (the first to the highest),
// both counted from mine's first.
inline std::set<long> withinSpan(const std::vector<std::uint16_t> &mine, const std::vector<std::uint16_t> &other) {
    std::set<long> span;
    if (mine.empty()) return span;
    long high = 0;
    for (long n : unwrapFrom(mine.front(), mine)) high = std::max(high, n);
    for (long n : unwrapFrom(mine.front(), other))
        if (n >= 0 && n <= high) span.insert(n);
    return span;
}

}  // namespace natpeers
