// A scripted engine and a machine owner that builds the real states over it, on a timer
// driver the test runs by hand against a fake clock.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Filum/Util/Log.h"
#include "Filum/Util/LogRouter.h"
#include "Filum/Util/Timer.h"
#include "voice/api/client/RtpClientState.h"

namespace OVConferenceClient::testing {

// The test sets the result fields and the connected flag before it lets a state run, and reads the
// counters afterwards. The struct-filling reads zero the whole record first, so a figure that is
// not scripted reaches the states as zero.
struct ScriptedEngine : ClientEngine {
  int32_t connected = 0;
  int32_t statsResult = 0;
  int32_t dtmfResult = 0, fecDelayResult = 0, fecBitrateResult = 0, probingResult = 0;
  int32_t protocol = 4;
  int calls = 0;  // DTMF, FEC and probing calls
  int statsCalls = 0;
  std::vector<std::pair<std::string, uint32_t>> dtmf;

  int32_t GetClientStats(void*, OVCL_ClientStats* stats) override {
    ++statsCalls;
    std::memset(stats, 0, sizeof(*stats));
    // The flag is filled in even when statsResult is a failure, so a test can check that a caller
    // goes by the result and not by the record.
    stats->connected_to_server = connected;
    return statsResult;
  }
  int32_t GetClientTotals(void*, OVCL_ClientTotals* totals) override {
    std::memset(totals, 0, sizeof(*totals));
    return 0;
  }
  int32_t GetInputDevice(OVCL_DeviceInfo* info) override {
    std::memset(info, 0, sizeof(*info));
    return 0;
  }
  int32_t GetOutputDevice(OVCL_DeviceInfo* info, uint32_t* format) override {
    std::memset(info, 0, sizeof(*info));
    if (format) *format = 0;
    return 0;
  }
  int32_t GetFollowedDevice(OVCL_DeviceId, uint32_t, OVCL_DeviceInfo* info) override {
    std::memset(info, 0, sizeof(*info));
    return 0;
  }
  int32_t GetAudioSubSystem(int32_t* kind) override {
    *kind = 0;
    return 0;
  }
  // Reports 9 and leaves the output struct unwritten, unlike the device reads above, so a caller
  // must not look at it after this result.
  int32_t GetNativeDeviceInfo(OVCL_DeviceId, uint32_t, NativeDeviceInfo*) override { return 9; }
  int32_t ReservedClientCall(void*, uint32_t, uint32_t) override { return 0; }
  int32_t GetStats(OVCL_AudioStats* stats) override {
    std::memset(stats, 0, sizeof(*stats));
    return 0;
  }
  int32_t GetClientProtocol(void*, int32_t* value) override {
    *value = protocol;
    return 0;
  }
  int32_t SendOutOfBandDtmf(void*, const char* codes, uint32_t duration) override {
    ++calls;
    // A std::string must not be built from a null pointer, so null codes are kept as an empty
    // string; the record does not tell the two apart.
    dtmf.emplace_back(codes ? codes : "", duration);
    return dtmfResult;
  }
  // The comma operator counts the call first and then yields the scripted result, so a call that
  // is scripted to fail is counted too.
  int32_t SetFecDelay(void*, int32_t) override { return ++calls, fecDelayResult; }
  int32_t SetFecBitrate(void*, int32_t) override { return ++calls, fecBitrateResult; }
  int32_t UpdateNetworkProbing(void*, int32_t) override { return ++calls, probingResult; }
};

// Mute is kept as a set of reason bits for each direction, and a direction is muted while at least
// one bit is left. After muting with 1 and then with 2, unmuting with 1 leaves 2 set, so
// GetInputMute is still true.
struct BitAudioManager : AudioManager {
  uint32_t in = 0, out = 0;
  bool GetInputMute() override { return in != 0; }
  bool SetInputMute(bool m, uint32_t r) override { return (m ? in |= r : in &= ~r), true; }
  bool GetOutputMute() override { return out != 0; }
  bool SetOutputMute(bool m, uint32_t r) override { return (m ? out |= r : out &= ~r), true; }
  int32_t SetOutputVolume(float) override { return 0; }
  float GetOutputVolume() override { return 1.0f; }
};

struct CountingSender : Network::PacketSender {
  int sent = 0;
  bool SendPacket(Packet::Packet&) override { return ++sent, true; }
};

struct ListenerStub : ClientListener {
  void OnAlarmStatusChanged(void*, uint32_t, uint32_t) override {}
  void OnClientIdChanged(void*, const std::string&) override {}
};

// A frontend without a router keeps what it is given.
struct KeptLog : Filum::Util::LogFrontend {
  using LogFrontend::LogFrontend;
  // Level and text of each record since the last call.
  std::vector<std::pair<int32_t, std::string>> Take() {
    std::vector<Filum::Util::LogRecord*> records;
    // TakeAll hands over raw pointers that the loop below deletes, so level and text are copied
    // out before each record goes.
    TakeAll(records);
    std::vector<std::pair<int32_t, std::string>> out;
    for (auto* r : records) {
      out.emplace_back(r->level, r->Text());
      delete r;
    }
    return out;
  }
};

// Supplies the factories and services that the state machine asks for, each backed by a public
// member the test can script or read. Each created state gets a fresh Context() whose pointers
// lead back into this object, so no state may outlive it.
class FakeOwner : public RtpClientState::Machine {
 public:
  // Members are built in declaration order, so log, engine, events_ and listener_ exist before
  // cache_ takes their addresses, and they are destroyed after it.
  FakeOwner()
      : log("client_1"),
        events_("OVCCL_CC"),
        cache_(&log, &events_, &engine, {this, &listener_}, {this, &listener_}) {}
  // The reset has to happen here: by the time the base class destructor runs, the driver, engine,
  // log and cache that a state's context leads to are already destroyed.
  ~FakeOwner() override { ResetToUnknown(); }

  RtpClientState::State* CreatePendingState() override { return new RtpClientState::Pending(Context()); }
  RtpClientState::State* CreateConnectingAudioState() override {
    return new RtpClientState::ConnectingAudio(Context(), 15000000);
  }
  RtpClientState::State* CreateReconnectingAudioState() override {
    // Reconnecting uses the same class as connecting; only the second argument differs, 30000000
    // here against 15000000 for the first connection.
    return new RtpClientState::ConnectingAudio(Context(), 30000000);
  }
  RtpClientState::State* CreateConnectedState() override {
    return new RtpClientState::Connected(Context(), 0, 0, nullptr);
  }
  RtpClientState::State* CreateFailedState(int32_t error) override {
    return new RtpClientState::Failed(Context(), error);
  }
  void OnStateChanged(ConfClientState n, ConfClientState o) override { changes.emplace_back(n, o); }
  Filum::Util::TimerDriver* GetTimerDriver() override { return &driver; }
  void DeliverTick(RtpClientState::State* token, bool timeout) override {
    // A tick may name a state that has been replaced since it was scheduled. It is counted in
    // dropped and goes no further, so a late timeout cannot hit the successor.
    if (!IsCurrent(token)) {
      ++dropped;
      return;
    }
    if (timeout) {
      ++timeouts;
      Current().OnTimeout();
    } else {
      Current().OnTick();
    }
  }
  Network::PacketSender* GetPacketSender() override { return &sender; }
  AudioManager* GetAudioManager() override { return &audio; }
  ClientEngine* GetEngine() override { return &engine; }
  void StopLibraryAudioTests() override { ++testStops; }

  RtpClientState::StateContext Context() {
    return {&log, &events_, this, handle, &cache_};
  }

  Filum::Util::TimerDriver driver;
  ScriptedEngine engine;
  BitAudioManager audio;
  CountingSender sender;
  // A nonzero value with no object behind it, so it must not be dereferenced. That is enough here
  // because the scripted engine ignores its handle arguments.
  OVCL_Handle handle = reinterpret_cast<OVCL_Handle>(0x1000);
  std::vector<std::pair<ConfClientState, ConfClientState>> changes;
  int timeouts = 0, dropped = 0, testStops = 0;
  KeptLog log;

 private:
  Filum::Util::LogFrontend events_;
  ListenerStub listener_;
  ClientStatisticsCache cache_;
};

}  // namespace OVConferenceClient::testing
