// The call's streams as the bandwidth glue sees them, stood in for by tests.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "marrow/clientcore/callmanager/BwMgr.h"

namespace kst_loft {

// The call's streams stood in for: scripted statistics, recorded rates and TMMBRs.
struct FakeStreams : BwStreams {
  struct Shared {
    std::map<int, BwStreamStats> stats;
    bool videoBothWays = true;
    std::vector<std::pair<int, std::uint32_t>> bitrates;  // (media, rate)
    std::vector<std::uint32_t> rcBandwidth;
    std::vector<std::uint32_t> tmmbr;
    int tmmbrStatus = 0;
    void* hookOwner = nullptr;
    PacketHook hook = nullptr;
  };
  explicit FakeStreams(Shared& s) : s(s) {}
  bool readStats(std::int32_t, int media, BwStreamStats& out) override {
    auto it = s.stats.find(media);
    if (it == s.stats.end()) return false;
    out = it->second;
    return true;
  }
  bool videoRunsBothWays(std::int32_t) override { return s.videoBothWays; }
  void applyBitrate(std::int32_t, int media, std::uint32_t rate) override { s.bitrates.emplace_back(media, rate); }
  void setRateControlBandwidth(std::int32_t, unsigned, std::uint32_t bw, int) override { s.rcBandwidth.push_back(bw); }
  int sendTmmbr(std::int32_t, std::uint32_t rate, unsigned) override {
    s.tmmbr.push_back(rate);
    return s.tmmbrStatus;
  }
  void setPacketHook(void* owner, PacketHook hook) override {
    s.hookOwner = owner;
    s.hook = hook;
  }
  Shared& s;
};

}  // namespace kst_loft
