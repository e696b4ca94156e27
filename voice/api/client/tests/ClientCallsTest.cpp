/*
 * Runs the exported client calls end to end: a test initialises a library through the fixture,
 * creates clients by handle, and checks result codes, counters, log lines and the status changes
 * that reach the host. The connecting tests start RTP audio and wait for status 2; some then make
 * the fixture's server go quiet or send bad packets. Where the exports show too little, the client
 * object is looked up and the configuration of its last start is read. Handles belong to one
 * initialised library, so Init comes before the first client.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "LibraryFixture.h"
#include "voice/api/ConfLib.h"
#include "voice/api/LibraryHolder.h"
#include "voice/api/client/RtpClient.h"
#include "voice/client/OVCL.h"

namespace OVConferenceClient {
namespace {

using ovccl_test::Library;

// Reaches behind the exports to the object for a handle. It needs an initialised library; at()
// throws for an unknown handle and the reference cast throws if the client is of another type, so
// a wrong lookup ends the test instead of giving a null.
RtpClient& ClientObject(OVCCL_ClientHandle handle) {
  ConfLib* library = LibraryHolder::Instance().Library();
  return dynamic_cast<RtpClient&>(*library->Clients().at(handle));
}

// Ids are handed out in order and never reused within one library: after 1 and 2 are created and 1
// is destroyed, the next is 3. A shutdown followed by a new Init starts at 1 again. The codes told
// apart here are 2 for no initialised library, 5 for a null output and 11 for an unknown handle.
TEST(ClientCalls, HandlesCountFromOneAndStartAgainAfterANewInitialise) {
  Library lib;
  const std::string logFile = ::testing::TempDir() + "ovccl_client_ids.log";
  // A log left by an earlier run would satisfy the text search below, so it goes first.
  std::remove(logFile.c_str());
  // The config holds only a pointer into logFile, so the string has to outlive the Init that reads
  // it.
  lib.config.logging.file = logFile.c_str();
  OVCCL_ClientHandle h = 0;
  EXPECT_EQ(OVCCL_CreateClient(&h), 2) << "before initialise";
  ASSERT_EQ(lib.Init(), 0);
  EXPECT_EQ(OVCCL_CreateClient(nullptr), 5);
  ASSERT_EQ(OVCCL_CreateClient(&h), 0);
  EXPECT_EQ(h, 1);
  ASSERT_EQ(OVCCL_CreateClient(&h), 0);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(OVCCL_DestroyClient(1), 0);
  EXPECT_EQ(OVCCL_DestroyClient(1), 11);
  ASSERT_EQ(OVCCL_CreateClient(&h), 0);
  EXPECT_EQ(h, 3) << "a destroyed id is not handed out again";
  int32_t latency = 0;
  EXPECT_EQ(OVCCL_HandleRtpAudio(1, "x", 1), 11);
  lib.StopRelay();
  EXPECT_EQ(OVCCL_Shutdown(), 0);
  // Read only after the shutdown, because the line searched for is written during it.
  std::ifstream written(logFile);
  const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Tunnel API doesn't contain any tunnel."), std::string::npos) << "logged at shutdown";
  lib.config.logging.file = nullptr;
  EXPECT_EQ(OVCCL_GetDownlinkMinimumLatency(1, &latency), 2) << "no library object at all";
  ASSERT_EQ(lib.Init(), 0);
  ASSERT_EQ(OVCCL_CreateClient(&h), 0);
  EXPECT_EQ(h, 1);
}

// Seven clients are created so that the name in the log has to come from the handle, 7, and not
// from a constant.
TEST(ClientCalls, EachClientLogsUnderItsOwnName) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = 0;
  for (int i = 0; i < 7; ++i) ASSERT_EQ(OVCCL_CreateClient(&h), 0);
  ASSERT_EQ(h, 7);
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  // The start line is waited for. The creation line is older than that, so afterwards it is
  // checked without a wait.
  EXPECT_TRUE(lib.PumpUntil([&] { return lib.Logged("client_7 RTPCL630 Starting RTP communication using payload 97"); }));
  EXPECT_TRUE(lib.Logged("Creating client object supporting external RTP audio communication with id: 7"));
}

// A packet's arguments are checked before its client counts it: null data gives 5 and a size of 0
// or less gives 6, with no count. A well-formed packet for a stopped client is counted and then
// refused with 18.
TEST(ClientCalls, PacketsBeforeAStartAndAfterAStopAreRefusedButCounted) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = lib.Client();
  // Twelve bytes are the fixed RTP header: 0x80 is version 2 with no padding, extension or CSRC,
  // and 97 is the payload type a default start uses.
  const uint8_t packet[12] = {0x80, 97};
  struct Case {
    const void* data;
    int32_t size;
    int32_t result;
  } refused[] = {{packet, 12, 18}, {nullptr, 12, 5}, {packet, 0, 6}, {packet, -1, 6}};
  for (const auto& c : refused) EXPECT_EQ(OVCCL_HandleRtpAudio(h, c.data, c.size), c.result) << c.size;
  OVCCL_ClientStats stats{};
  ASSERT_EQ(OVCCL_GetClientStats(h, &stats), 0);
  // Of the four calls above only the first had usable arguments, hence 1 and not 4.
  EXPECT_EQ(stats.downlink_packet_count, 1u) << "the refused packet is still counted";
  // A stop or start that finds the client already in that state answers 1, which keeps it apart
  // from the 0 of a call that did the work.
  EXPECT_EQ(OVCCL_StopRtpAudioCommunication(h), 1) << "stop while stopped";
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  EXPECT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 1) << "second start";
  EXPECT_EQ(OVCCL_StopRtpAudioCommunication(h), 0);
  EXPECT_EQ(OVCCL_HandleRtpAudio(h, packet, 12), 18);
}

// Follows one call against a server of each protocol. The negotiated value reads 0 before the
// start and the protocol's number once status 2 has arrived.
TEST(ClientCalls, NormalCallReportsPendingConnectingConnectedPending) {
  for (int protocol : {4, 6}) {
    SCOPED_TRACE(protocol);
    Library lib(std::to_string(protocol));
    ASSERT_EQ(lib.Init(), 0);
    OVCCL_ClientHandle h = lib.Client();
    int32_t negotiated = -1;
    EXPECT_EQ(OVCCL_GetNegotiatedProtocol(h, &negotiated), 0);
    EXPECT_EQ(negotiated, 0);
    // The 255 is not taken as a payload type: the configuration read below carries 97, as in a
    // start without a config. The last field is the FEC mode, and mode 1 turns into a delay and
    // bitrate of 0.
    OVCCL_ProtocolConfig protocolConfig{nullptr, 255, 0, 0, 0, 1};
    OVCCL_RtpConfig rtp{&protocolConfig, nullptr};
    ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, &rtp), 0);
    ASSERT_TRUE(lib.WaitStatus(h, 2));
    EXPECT_EQ(OVCCL_GetNegotiatedProtocol(h, &negotiated), 0);
    EXPECT_EQ(negotiated, protocol);
    const OVCL_ClientConfig& config = ClientObject(h).LastConfiguration();
    EXPECT_EQ(config.fec_delay, 0) << "FEC mode 1";
    EXPECT_EQ(config.fec_bitrate, 0);
    EXPECT_EQ(config.rtp_payload_type, 97);
    EXPECT_EQ(config.dtmf_payload_type, 101);
    EXPECT_EQ(OVCCL_StopRtpAudioCommunication(h), 0);
    ASSERT_TRUE(lib.WaitStatus(h, 0));
    auto seen = lib.Statuses(h);
    ASSERT_EQ(seen.size(), 3u);
    // Pairs of current and previous status. Each previous equals the current one before it, so a
    // lost or repeated callback breaks the chain; the initial pending state is not reported by
    // itself.
    const int32_t expected[3][2] = {{1, 0}, {2, 1}, {0, 2}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(seen[i].current.status, expected[i][0]) << i;
      EXPECT_EQ(seen[i].previous.status, expected[i][1]) << i;
    }
    EXPECT_EQ(seen[0].current.component, 3);
  }
}

// Volume, mute and latency set on a stopped client are kept by it and copied into the
// configuration of the next start.
TEST(ClientCalls, SettingsMadeWhileStoppedReachTheNextStart) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = lib.Client();
  struct Volume {
    float value;
    int32_t result;
  } volumes[] = {{4.01f, 6}, {-0.01f, 6}, {4.0f, 0}, {0.0f, 0}, {0.5f, 0}};
  // The limits 0 and 4 themselves are accepted, and values just outside give 6. The row order
  // matters: 0.5 comes last and is the volume the rest of the test expects.
  for (const auto& v : volumes) EXPECT_EQ(OVCCL_SetOutputVolume(h, v.value), v.result) << v.value;
  // Floats in the API lines read as a stream writes them.
  EXPECT_TRUE(lib.PumpUntil([&] { return lib.Logged("OVCCL_SetOutputVolume(handle:00000001, volume:0.5)"); }));
  float volume = 0;
  EXPECT_EQ(OVCCL_GetOutputVolume(h, &volume), 0);
  EXPECT_FLOAT_EQ(volume, 0.5f);
  ASSERT_EQ(OVCCL_SetInputMute(h, 1), 0);
  int32_t latency = -1;
  ASSERT_EQ(OVCCL_SetDownlinkMinimumLatency(h, 0), 0);
  EXPECT_EQ(OVCCL_SetDownlinkMinimumLatency(h, -1), 6);
  ASSERT_EQ(OVCCL_GetDownlinkMinimumLatency(h, &latency), 0);
  int32_t minimum = 0, maximum = 0, def = -1;
  ASSERT_EQ(OVCL_GetDownlinkMinimumLatencyRange(&minimum, &maximum, &def), 0);
  EXPECT_EQ(latency, def) << "a kept 0 answers the engine's default";
  // The second round shows that a stop does not use up the kept settings.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
    const OVCL_ClientConfig& config = ClientObject(h).LastConfiguration();
    EXPECT_EQ(config.input_mute, 1) << "muted while stopped starts muted, round " << round;
    EXPECT_EQ(config.output_mute, 0);
    EXPECT_FLOAT_EQ(config.output_gain, 0.5f);
    int32_t muted = 0;
    EXPECT_EQ(OVCCL_GetInputMute(h, &muted), 0);
    EXPECT_EQ(muted, 1);
    ASSERT_EQ(OVCCL_StopRtpAudioCommunication(h), 0);
  }
}

// The codes are checked first, then the handle, then the connection: bad text gives 5 or 6, a good
// code on handle 99 gives 11, and on a client that is not connected 18. Letters count only in
// upper case, so "12a" is refused while "ABCD" passes.
TEST(ClientCalls, DtmfIsCheckedBeforeTheLockAndSentOnlyWhenConnected) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = lib.Client();
  struct Case {
    const char* codes;
    int32_t result;
  } checks[] = {{nullptr, 5}, {"", 6}, {"12a", 6}, {"1 2", 6}, {"E", 6}};
  for (const auto& c : checks) EXPECT_EQ(OVCCL_SendOutOfBandDtmf(h, c.codes, 100), c.result);
  EXPECT_EQ(OVCCL_SendOutOfBandDtmf(99, "1", 100), 11);
  EXPECT_EQ(OVCCL_SendOutOfBandDtmf(h, "1", 100), 18) << "pending";
  EXPECT_EQ(OVCCL_SetFecDelay(h, 2), 34);
  EXPECT_EQ(OVCCL_SetFecBitrate(h, 8000), 34);
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  ASSERT_TRUE(lib.WaitStatus(h, 2));
  EXPECT_EQ(OVCCL_SendOutOfBandDtmf(h, "09*#ABCD", 0), 0);
  EXPECT_TRUE(lib.PumpUntil([&] { return lib.Logged("Duration:{200}"); })) << "duration 0 is sent as 200 ms";
}

// Stops the client while it is still trying to reconnect. That has to lead back to pending, from
// where a new start connects.
TEST(ClientCalls, SilentServerTimesOutAndANewStartConnects) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = lib.Client();
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  ASSERT_TRUE(lib.WaitStatus(h, 2));
  // The server goes quiet: the engine loses its connection, the client tries again for 30 s.
  lib.Server().hostile.silent = true;
  ASSERT_TRUE(lib.WaitStatus(h, 1, 20000));
  EXPECT_EQ(OVCCL_StopRtpAudioCommunication(h), 0);
  ASSERT_TRUE(lib.WaitStatus(h, 0));
  // The server has to answer again before the start, or the new attempt would get no replies.
  lib.Server().hostile.silent = false;
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  EXPECT_TRUE(lib.WaitStatus(h, 2));
}

// Lets the reconnection run out. The failure comes from connecting, status 1, and not directly
// from connected, with component 3 and error 26.
TEST(ClientCalls, SilenceAfterConnectedEndsInMediaTimeout) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = lib.Client();
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  ASSERT_TRUE(lib.WaitStatus(h, 2));
  lib.Server().hostile.silent = true;
  ASSERT_TRUE(lib.WaitStatus(h, 1, 20000));
  // The reconnection has 30 s; then the client fails and stays failed while the host goes on.
  ASSERT_TRUE(lib.WaitStatus(h, 3, 45000));
  const auto seen = lib.Statuses(h);
  EXPECT_EQ(seen.back().current.component, 3);
  EXPECT_EQ(seen.back().current.error, 26);
  EXPECT_EQ(seen.back().previous.status, 1);
  OVCCL_ClientStats stats{};
  EXPECT_EQ(OVCCL_GetClientStats(h, &stats), 0) << "the library still answers";
  // A failed client still counts as started: the stop answers 0, not the 1 of a stopped client,
  // and takes it back to pending.
  EXPECT_EQ(OVCCL_StopRtpAudioCommunication(h), 0);
  ASSERT_TRUE(lib.WaitStatus(h, 0));
  lib.Server().hostile.silent = false;
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  EXPECT_TRUE(lib.WaitStatus(h, 2));
}

TEST(ClientCalls, MalformedAndReplayedServerPacketsChangeNothingButCounters) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  OVCCL_ClientHandle h = lib.Client();
  ASSERT_EQ(OVCCL_StartRtpAudioCommunication(h, nullptr), 0);
  ASSERT_TRUE(lib.WaitStatus(h, 2));
  OVCCL_ClientStats before{};
  ASSERT_EQ(OVCCL_GetClientStats(h, &before), 0);
  lib.Server().hostile.replay = true;
  lib.Server().hostile.malformed = true;
  // Nothing is expected to change, so there is no event to wait for; the server simply gets 1.5 s
  // to send its bad packets.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  lib.Server().hostile.malformed = false;
  lib.Server().hostile.replay = false;
  OVCCL_ClientStats after{};
  ASSERT_EQ(OVCCL_GetClientStats(h, &after), 0);
  EXPECT_GT(after.downlink_packet_count, before.downlink_packet_count);
  EXPECT_EQ(lib.LastStatus(h), 2) << "still connected";
  // Three bytes are shorter than an RTP header, and 0xFF carries version 3 instead of 2. The call
  // still answers 0, as it does not judge the content.
  const uint8_t garbage[] = {0xFF, 0x00, 0x13};
  EXPECT_EQ(OVCCL_HandleRtpAudio(h, garbage, sizeof garbage), 0) << "queued for the engine, which drops it";
}

}  // namespace
}  // namespace OVConferenceClient
