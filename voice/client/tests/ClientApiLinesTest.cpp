// The entry and result lines that each public method of the audio client writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ClientHarness.h"

namespace {

using client_test::ClientRig;
using client_test::World;

// Formats an address with %p, because addresses differ from run to run and cannot be written into
// the expected text.
std::string P(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

std::string R(int32_t result) { return "result:" + std::to_string(result); }

// The argument text and the result text (after "<method> : ") of one call.
using Lines = std::pair<std::string, std::string>;

// The call is stored, not made, when the table is built. Running it invokes the client method and
// returns the expected texts, with the result text made from the value the method really returned.
struct Row {
  const char* method;
  std::function<Lines()> call;
};

// Picks one method's lines in logged order. The name must be followed by "(" or " : ", so that
// asking for Mute does not also collect MuteMic, or Stop collect StopBridging.
std::vector<std::string> ApiLines(client_test::RecordingLog& log, const std::string& method) {
  const std::string name = "API OVCL::Client::" + method;
  std::vector<std::string> out;
  std::lock_guard<std::mutex> guard(log.lock);
  for (const auto& line : log.lines) {
    if (line.rfind(name + "(", 0) == 0 || line.rfind(name + " : ", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(ClientApiLines, EveryMethodWritesItsArgumentsAndResult) {
  // Declared before the rigs, which are given pointers to its clock, timers, network and server,
  // so it is destroyed after them.
  World w;
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  // A second client, needed only as the partner in the two bridging rows.
  ClientRig other(&w.clock, &w.timers, &w.network, &w.server);
  OVCL::Client& c = rig.client;
  bool muted = false;
  float volume = 0;
  const uint32_t tones[] = {1, 2, 3};

  // One client serves all the rows, so each call meets the state left by those before it. No
  // particular result code is demanded: the test requires that the logged result equals the
  // returned one. The SetID row uses the largest 64-bit value, which would show as -1 if it were
  // printed as signed.
  const std::vector<Row> rows = {
      {"Configure", [&] { return Lines{"config: (NULL), internal_config: (NULL)", R(c.Configure(nullptr))}; }},
      {"Start", [&] { return Lines{"", R(c.Start())}; }},
      {"Stop", [&] { return Lines{"", R(c.Stop())}; }},
      {"CancelInbandDTMF", [&] { return Lines{"", R(c.CancelInbandDTMF())}; }},
      {"ConfigureLatencyDebugging",
       [&] { return Lines{"tx_enable: 1, history: 10, log_at_level: 3", R(c.ConfigureLatencyDebugging(true, 10, 3))}; }},
      {"GetMuteMicHardware", [&] { return Lines{"mute: " + P(&muted), R(c.GetMuteMicHardware(&muted))}; }},
      {"Mute", [&] { return Lines{"mute: 1", R(c.Mute(true))}; }},
      {"MuteMic", [&] { return Lines{"mute: 0", R(c.MuteMic(false))}; }},
      {"GetOutputVolume", [&] { return Lines{"volume: " + P(&volume), R(c.GetOutputVolume(&volume))}; }},
      {"SetOutputVolume", [&] { return Lines{"volume: 0.5", R(c.SetOutputVolume(0.5f))}; }},
      {"SendInbandDTMF", [&] { return Lines{"tones: " + P(tones) + " 3", R(c.SendInbandDTMF(tones, 3))}; }},
      {"SendOutOfBandDtmf", [&] { return Lines{"codes: 12#, duration: 100", R(c.SendOutOfBandDtmf("12#", 100))}; }},
      {"SetDownlinkMinimumLatency",
       [&] { return Lines{"Downlink min latency: 40", R(c.SetDownlinkMinimumLatency(40))}; }},
      {"SetFecBitrate", [&] { return Lines{"FEC bitrate: 8", R(c.SetFecBitrate(8))}; }},
      {"SetFecDelay", [&] { return Lines{"FEC delay: 2", R(c.SetFecDelay(2))}; }},
      {"SetID", [&] { return Lines{"id: 18446744073709551615", R(c.SetID(UINT64_MAX))}; }},
      {"SetMaxSilenceDuration",
       [&] { return Lines{"Maximum silence duration: 30[s]", R(c.SetMaxSilenceDuration(30))}; }},
      {"SetMinProbeDuration",
       [&] { return Lines{"Minimum probing duration: 500[ms]", R(c.SetMinProbeDuration(500))}; }},
      {"SetRotation", [&] { return Lines{"rotation: -1", R(c.SetRotation(-1))}; }},
      {"StartBridging", [&] { return Lines{"client: " + P(&other.client), R(c.StartBridging(&other.client))}; }},
      {"StopBridging", [&] { return Lines{"client: " + P(&other.client), R(c.StopBridging(&other.client))}; }},
      {"UpdateNetworkProbing", [&] { return Lines{"Network Probing Event: 2[s]", R(c.UpdateNetworkProbing(2))}; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    {
      // Empties the log so that lines from earlier rows, or from building the rigs, are not
      // counted. The inner block releases the lock before the method is called, so the test does
      // not hold it while the client logs.
      std::lock_guard<std::mutex> guard(rig.api.lock);
      rig.api.lines.clear();
    }
    const Lines want = row.call();
    const std::string name = std::string("API OVCL::Client::") + row.method;
    // Comparing whole lists demands exactly two lines, entry before result. If Mute(true) returned
    // 0, they would be "API OVCL::Client::Mute(mute: 1)" and "API OVCL::Client::Mute : result:0".
    EXPECT_EQ(ApiLines(rig.api, row.method),
              (std::vector<std::string>{name + "(" + want.first + ")", name + " : " + want.second}));
  }
}

}  // namespace
