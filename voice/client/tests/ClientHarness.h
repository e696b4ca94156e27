// A client on a fake clock, a scripted device manager and the fake audio server in process:
// each step runs the due timers, hands what left to the server and handles its answers.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeAudioServer.h"
#include "FakeClock.h"
#include "voice/client/Client.h"

namespace client_test {

// Keeps each record as one line of its id and text, so that a test can count what a client
// reported. The lock lets records arrive from another thread than the one that counts.
class RecordingLog : public Filum::Util::LogFrontend {
 public:
  RecordingLog() : LogFrontend("test", nullptr, 1) {}
  void Enqueue(Filum::Util::LogRecord* record) override {
    std::lock_guard<std::mutex> guard(lock);
    // The id stands first, so the prefix "OVCL12 " with its trailing space matches that id alone.
    // The line must be built before the delete below: the record belongs to this method.
    lines.push_back(record->messageId + " " + record->Text());
    delete record;
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    // With position 0 rfind tries only the start of the line, so an id quoted later in a text does
    // not count.
    for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  std::mutex lock;
  std::vector<std::string> lines;
};

// Records what a client asks of its device manager and answers with results a test sets
// beforehand, such as failParams, bridgeResult and engineStats.
class ScriptedDevices : public OVCL::DeviceManagerInterface {
 public:
  int32_t AddClient(OVCL::Client* client) override {
    ++adds;
    if (addResult != 0) return addResult;
    // The first success gives 7, the next 8, so a client that handshakes again after a restart
    // gets another id. A refusal above uses up no id.
    client->SetConference(nextConference++);
    return 0;
  }
  void RemoveClient(OVCL::Client* client) override {
    ++removes;
    client->ClearConference();
  }
  int32_t SetConferenceParam(int32_t conference, uint32_t param, int32_t value) override {
    std::lock_guard<std::mutex> guard(lock);
    // Recorded before the lookup, so a call that failParams makes fail still shows in Params().
    params.emplace_back(param, value);
    auto fail = failParams.find(param);
    return fail == failParams.end() ? 0 : fail->second;
  }
  int32_t SetConferenceParamFloat(int32_t conference, uint32_t param, float value) override {
    std::lock_guard<std::mutex> guard(lock);
    floatParams.emplace_back(param, value);
    return 0;
  }
  int32_t GetConferenceParamFloat(int32_t, uint32_t param, float* value) override {
    *value = param == OVCL::kParamInLevel ? inLevel : outLevel;
    return 0;
  }
  int32_t ConferenceParamRange(uint32_t, int32_t* min, int32_t* max, int32_t* def) override {
    *min = 0, *max = 1000, *def = 0;
    return 0;
  }
  // The minimum of -60 is what an output volume of 0 is clamped to.
  int32_t ConferenceParamRangeFloat(uint32_t, float* min, float* max, float* def) override {
    *min = -60, *max = 12, *def = 0;
    return 0;
  }
  int32_t PushPacket(int32_t, const uint8_t* data, uint32_t size, uint16_t sequence, uint32_t timestamp,
                     bool marker) override {
    std::lock_guard<std::mutex> guard(lock);
    pushed.emplace_back(data, data + size);
    lastPush = {sequence, timestamp, marker};
    return 0;
  }
  int32_t SendDtmf(int32_t, const uint32_t* tones, uint32_t count) override {
    dtmf.assign(tones, tones + count);
    return 0;
  }
  int32_t CancelDtmf(int32_t) override {
    ++cancels;
    return 0;
  }
  int32_t StartBridge(int32_t, int32_t) override { return bridgeResult; }
  int32_t StopBridge(int32_t, int32_t) override { return bridgeResult; }
  void GetStats(OVCL_AudioStats* stats) override { stats->snr = 17.0f; }
  void GetLevelStats(OVCL_ClientTotals* totals) override { totals->noise_high = 1; }
  int32_t GetConferenceStats(int32_t, OVCL::EngineConferenceStats* stats) override {
    *stats = engineStats;
    return 0;
  }
  OVCL::EngineConferenceStats engineStats;

  std::vector<std::vector<uint8_t>> Pushed() {
    std::lock_guard<std::mutex> guard(lock);
    return pushed;
  }
  std::vector<std::pair<uint32_t, int32_t>> Params() {
    std::lock_guard<std::mutex> guard(lock);
    return params;
  }

  std::mutex lock;
  int32_t addResult = 0;
  int32_t bridgeResult = 0;
  float inLevel = -12.5f, outLevel = -20.0f;
  int32_t nextConference = 7;
  int adds = 0, removes = 0, cancels = 0;
  std::map<uint32_t, int32_t> failParams;
  std::vector<std::pair<uint32_t, int32_t>> params;
  std::vector<std::pair<uint32_t, float>> floatParams;
  std::vector<std::vector<uint8_t>> pushed;
  struct {
    uint16_t sequence;
    uint32_t timestamp;
    bool marker;
  } lastPush{};
  std::vector<uint32_t> dtmf;
};

// What the client's host sends, by audio-server packet type.
struct Host {
  std::mutex lock;
  std::deque<fakeas::Bytes> outgoing;  // RTP datagrams not yet given to the server
  std::vector<uint8_t> sentTypes;      // first payload byte of every datagram
  std::vector<fakeas::Bytes> sent;     // every datagram, in order

  static void Send(const void* data, uint32_t length, void* context) {
    auto* host = static_cast<Host*>(context);
    auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> guard(host->lock);
    host->outgoing.emplace_back(bytes, bytes + length);
    // The RTP header takes 12 bytes, so byte 12 is the packet type. A datagram with no payload is
    // listed as type 0.
    host->sentTypes.push_back(length > 12 ? bytes[12] : 0);
    host->sent.emplace_back(bytes, bytes + length);
  }
  int Count(uint8_t type) {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (uint8_t t : sentTypes) n += t == type;
    return n;
  }
};

// One client with all it talks to. The client is declared after the devices, logs and host it
// points at, so it is destroyed before them. The server's callback captures this rig's address, so
// a rig must not move.
struct ClientRig {
  Filum::Util::Testing::FakeClock* clock;
  Filum::Util::TimerDriver* timers;
  OVCL::NetworkThread* network;
  fakeas::FakeAudioServer* server;
  ScriptedDevices devices;
  RecordingLog log, api;
  Host host;
  OVCL::Client client;
  int serverId = -1;
  // Capsules handed to the client so far. WaitForCapsules compares against this total, so a test
  // that calls ReceiveCapsule itself must count here too, or a later Settle may not wait for its
  // capsule.
  uint64_t expectedCapsules = 0;
  bool deliver = true;  // false: what the client sends is lost

  ClientRig(Filum::Util::Testing::FakeClock* c, Filum::Util::TimerDriver* t, OVCL::NetworkThread* n,
            fakeas::FakeAudioServer* s, OVCL::NTLManagerBase* ntl = nullptr,
            OVCL::DeviceManagerInterface* manager = nullptr)
      : clock(c), timers(t), network(n), server(s),
        client(manager != nullptr ? manager : &devices, t, n, &log, &api, ntl) {
    serverId = server->AddClient([this](const fakeas::Bytes& d) {
      ++expectedCapsules;
      if (client.ReceiveCapsule(d.data(), static_cast<uint32_t>(d.size())) != 0) {
        throw std::runtime_error("capsule refused");
      }
    });
  }

  static OVCL_ClientConfig Config(Host* host) {
    OVCL_ClientConfig config{};
    config.protocol = 0;
    config.codec = 4;
    config.client_id = UINT64_MAX;
    config.rtp_payload_type = 100;
    config.dtmf_payload_type = 101;
    config.output_gain = 1.0f;
    config.callback = &Host::Send;
    config.context = host;
    return config;
  }
  void Begin() {
    OVCL_ClientConfig config = Config(&host);
    // The order matters: Start before Configure returns 4.
    if (client.Configure(&config) != 0 || client.Start() != 0) throw std::runtime_error("client not started");
  }

  // Hands what left to the server and handles every answer, until nothing moves.
  void Settle() {
    for (;;) {
      client.FlushNetwork();
      std::deque<fakeas::Bytes> batch;
      {
        // Only the swap holds the lock. The server answers from inside Receive, and a send that
        // happens meanwhile can still take the lock in Host::Send.
        std::lock_guard<std::mutex> guard(host.lock);
        batch.swap(host.outgoing);
      }
      // The batch is already taken, so undelivered datagrams are gone for good. What the server
      // sends by itself still arrives.
      if (deliver) {
        for (const auto& d : batch) server->Receive(serverId, d.data(), d.size());
      }
      // Without this wait ProcessTask could find nothing yet, and the loop would end with an
      // answer still on its way.
      client.WaitForCapsules(expectedCapsules);
      bool any = false;
      while (client.ProcessTask()) any = true;
      // A handled task may send again, so one quiet pass is needed: the answer to a handshake, for
      // example, leads to a NAT packet that leaves in the next pass.
      if (batch.empty() && !any) return;
    }
  }
};

// Runs the timers of every rig due at each 10 ms step of the fake clock.
inline void Advance(Filum::Util::Testing::FakeClock& clock, Filum::Util::TimerDriver& timers,
                    std::vector<ClientRig*> rigs, int64_t ms) {
  // Steps are whole: 20 ms makes two, and 25 ms would make three and move the clock by 30.
  for (int64_t t = 0; t < ms; t += 10) {
    clock.AdvanceMs(10);
    timers.RunDueTimers();
    // Rigs settle in list order. A packet that a later rig causes for an earlier one waits for the
    // next step or for another Settle.
    for (ClientRig* rig : rigs) rig->Settle();
  }
}

// A fake clock and timer driver, a network thread and the fake audio server.
struct World {
  Filum::Util::Testing::FakeClock clock;
  Filum::Util::TimerDriver timers;
  // Held by pointer so that the destructor can end the thread while the clock is still there to be
  // moved. Rigs must be gone by then, so tests declare the World first.
  std::unique_ptr<OVCL::NetworkThread> networkOwner = std::make_unique<OVCL::NetworkThread>();
  OVCL::NetworkThread& network = *networkOwner;
  fakeas::FakeAudioServer server;
  explicit World(fakeas::ServerOptions options = {}) : server(std::move(options)) {}
  // The network thread's select waits on the fake clock: it moves while the thread stops.
  ~World() {
    std::atomic<bool> joined{false};
    std::thread ticker([&] {
      while (!joined) {
        clock.AdvanceMs(100);
        std::this_thread::yield();
      }
    });
    // This blocks until the thread has stopped, and only then may the ticker end. Setting joined
    // earlier could leave the thread waiting on a clock that no longer moves.
    networkOwner.reset();
    joined = true;
    ticker.join();
  }
  void Advance(std::vector<ClientRig*> rigs, int64_t ms) { client_test::Advance(clock, timers, std::move(rigs), ms); }
};

}  // namespace client_test
