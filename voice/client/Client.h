// One audio client: a conference leg with one network module, one engine conference and
// the audio-server protocol on top (handshake, NAT keep-up, telemetry, talkers, DTMF),
// driven by the library's timer thread and task queue, the network thread and the engine.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Filum/Util/Event.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/Log.h"
#include "Filum/Util/StateDumper.h"
#include "Filum/Util/Timer.h"
#include "voice/client/ClientLogging.h"
#include "voice/client/DeviceManagerInterface.h"
#include "voice/client/NetworkModule.h"
#include "voice/client/NetworkThread.h"
#include "voice/client/NetworkTraceLog.h"
#include "voice/client/OVCL_Types.h"
#include "voice/devices/TaskQueue.h"
#include "voice/protocol/DtmfQueue.h"
#include "voice/protocol/NetStatistics.h"
#include "voice/protocol/RtcpHandler.h"
#include "voice/protocol/SrtpHelper.h"
#include "voice/protocol/TalkerDictionary.h"
#include "voice/protocol/TalkerManager.h"

namespace OVCL {

struct ClientTask {
  int32_t kind = 1;
  const char* name = "";
  uint8_t* data = nullptr;  // kind 0: owned, freed with delete[]
  uint64_t size = 0;
  uint64_t count = 0;
  std::shared_ptr<Filum::Util::Event> done;  // kind 3
};

// Bucket counts of samples against ascending bounds; a full bucket halves them all.
class PercentileRange {
 public:
  explicit PercentileRange(std::vector<uint32_t> bounds) : bounds_(std::move(bounds)) { Reset(); }
  void Add(uint32_t value);
  void Reset();
  const std::vector<uint16_t>& Counts() const { return counts_; }

 private:
  std::vector<uint32_t> bounds_;
  std::vector<uint16_t> counts_;
  uint64_t samples_ = 0;
  uint64_t sum_ = 0;
};

// The last ten samples.
struct SampleWindow {
  std::array<uint32_t, 10> samples{};
  uint32_t count = 0;
  uint32_t next = 0;
  void Push(uint32_t value);
  void Clear() { *this = SampleWindow{}; }
  uint32_t Mean() const;
  uint32_t Max() const;
};

// Probing values: maximum silence (s) and minimum probe (ms) for normal, muted, event 4.
struct ProbingSettings {
  int32_t values[6] = {3600, 10000, 0, 0, 1, 100};
};

class Client : public RealtimeTaskQueue<ClientTask>, public TalkerSource {
 public:
  static constexpr int64_t kHandshakeUs = 200000, kNatNormalUs = 4000000, kNatFastUs = 500000,
                           kNatReplyLostUs = 2000000, kNoNatReplyUs = 10000000, kSecondUs = 1000000,
                           kTalkerExpiryUs = 200000, kRtcpUs = 5000000, kDtmfUs = 20000;
  static constexpr uint64_t kNoId = UINT64_MAX;

  // log: the client's messages; apiLog: its API lines. ntl may be null.
  Client(DeviceManagerInterface* devices, Filum::Util::TimerDriver* timers, NetworkThread* network,
         Filum::Util::LogFrontend* log, Filum::Util::LogFrontend* apiLog, NTLManagerBase* ntl = nullptr,
         const ProbingSettings* probing = nullptr, std::optional<int64_t> thirdWindowSeconds = std::nullopt);
  ~Client() override;

  // The channels behind the two front ends, configured by Configure; the library sets them
  // before the first Configure.
  void UseLogging(ClientLogging* logging) { logging_ = logging; }

  // Task queue.
  bool ProcessOne() override { return ProcessTask(); }
  bool ProcessTask();

  // internal: the internal configuration record, which carries nothing this client reads.
  int32_t Configure(const OVCL_ClientConfig* config, const void* internal = nullptr);
  int32_t Start();
  int32_t Stop();
  int32_t GetStats(OVCL_ClientStats* out);
  int32_t GetTotals(OVCL_ClientTotals* out);
  int32_t GetTalkerLevels(uint64_t* ids, float* levels, uint32_t* count) override;
  int32_t GetTalkers(OVCL_Talker* records, uint32_t* count);
  int32_t GetProtocol(int32_t* out);
  int32_t GetOutputVolume(float* out);

  int32_t Mute(bool mute);
  int32_t MuteMic(bool mute);
  int32_t SetFecDelay(int32_t value);
  int32_t SetFecBitrate(int32_t value);
  int32_t SetMaxSilenceDuration(int32_t seconds);
  int32_t SetMinProbeDuration(int32_t ms);
  int32_t SetOutputVolume(float volume);
  int32_t SetRotation(int32_t degrees);
  int32_t SetID(uint64_t id);
  int32_t SetDownlinkMinimumLatency(int32_t ms);
  // The engine's range of the downlink minimum latency; needs no client. Null pointers are skipped.
  static int32_t GetDownlinkMinimumLatencyRange(int32_t* minimum, int32_t* maximum, int32_t* def);
  int32_t GetMuteMicHardware(bool* mute);
  int32_t ConfigureLatencyDebugging(bool txEnable, int32_t history, int32_t logAtLevel);
  // Reserved: takes two values, ignores them and succeeds.
  int32_t Reserved(int32_t, int32_t) { return 0; }
  int32_t StartBridging(Client* other);
  int32_t StopBridging(Client* other);
  int32_t UpdateNetworkProbing(int32_t event);
  void SetHardwareMicMute(bool muted);
  int32_t SendInbandDTMF(const uint32_t* tones, uint32_t count);
  int32_t SendOutOfBandDtmf(const char* codes, uint32_t durationMs);
  int32_t CancelInbandDTMF();
  int32_t ReceiveCapsule(const uint8_t* data, uint32_t size);
  int32_t SendPacketBuffer(const uint8_t* data, uint32_t size);

  // The text entry "client.txt" of a state dump.
  std::string StateDumpText();
  void StateDump(Filum::Util::StateDumper& dumper, const std::string& folder);

  // From the device manager.
  void SetConference(int32_t id);
  void ClearConference();
  // The engine's outgoing-packet callback (engine audio thread); context is the client.
  static void OnEngineFrame(const uint8_t* data, uint32_t size, uint16_t sequence, uint32_t timestamp, bool marker,
                            void* client);

  // TalkerSource.
  void SendEncodedPacket(const Packet::Bytes& bytes) override { SendPackets(bytes); }
  int32_t protocol() const override { return protocol_.load(); }
  uint32_t codec() const { return config_.codec; }
  // Non-zero: the conference runs with forward error correction.
  int32_t fecSetting() const { return config_.fec_delay; }
  int32_t conferenceId() const { return conferenceId_.load(); }
  uint64_t clientId() const { return clientId_.load(); }
  std::string externalId();
  bool connected();
  bool handshaked() const { return handshaked_.load(); }
  bool started() const { return started_.load(); }
  uint32_t rtpSsrc() const { return rtpSsrc_.load(); }
  int32_t lastError() const { return lastError_.load(); }
  int64_t natPeriodUs();
  uint32_t undecodablePackets() const { return undecodable_.load(); }
  // Received capsules the network thread has handled, and a wait for a count of them.
  uint64_t capsulesHandled();
  void WaitForCapsules(uint64_t count);
  // Returns once every packet queued so far has left through the module.
  void FlushNetwork();

  virtual bool SendPackets(const Packet::Bytes& bytes);
  virtual bool SendAudioPackets(const Packet::Bytes& bytes, uint32_t timestamp, bool marker);
  virtual void SendPacket(Packet::Packet& packet);

 private:
  using Timer = std::unique_ptr<Filum::Util::TimerBase>;
  static void OnTransportPacket(uint8_t* data, int32_t size, void* client);
  // The socket network's datagrams carry the server's packets without RTP.
  static void OnServerDatagram(uint8_t* data, int32_t size, void* client);
  void HandleReceived(std::unique_ptr<uint8_t[]> buffer, const Packet::Bytes& payload);
  int32_t CreateNetworkModule(const OVCL_ClientConfig& config);

  void OnPacket(uint8_t* data, uint64_t size);
  void Dispatch(const uint8_t* data, size_t size);
  void AccountSent(uint64_t packets, uint64_t bytes);
  void OnStatsTimer();
  // Engine and device statistics into the records; called under the stats lock.
  void refreshStatistics();
  void FastPath(const Packet::Bytes& payload);
  void PushToEngine(const uint8_t* data, uint32_t size, uint16_t sequence, uint32_t timestamp, bool marker);
  void EngineFrame(const uint8_t* data, uint32_t size, uint16_t sequence, uint32_t timestamp, bool marker);

  void SendHandshake();
  void OnHandshakeResponse(const uint8_t* data, size_t size);
  void OnNatTimer();
  void OnNatReply();
  void OnConnectionLost();
  void OnNoConnectionResponse();
  void SetConnected(bool connected);
  void StopTimersAndDisconnect();
  void SendTelemetry();
  void OnTelemetryReply(const uint8_t* data, size_t size, bool four);
  void SendDictionarySync();
  void OnAudioPos3(const uint8_t* data, size_t size);
  void OnAudioPos5(const uint8_t* data, size_t size);
  void OnDictionarySyncReply(const uint8_t* data, size_t size);
  void OnNameUpdate(const uint8_t* data, size_t size);
  void OnRequest(const uint8_t* data, size_t size);
  void Restart();
  void ExpireTalkers();
  void SendDtmfPackets();
  void OnRtcpTimer();

  int32_t applyOutputGain(float dB);
  int32_t applyFec();
  int32_t SetEngineParam(uint32_t param, int32_t value, const char* failId, const char* failText,
                         const char* okId, const char* okText);
  int32_t CheckRunning();
  int32_t ApplyProbingPair(int pair);
  void OneShot(Timer& timer, int64_t delayUs);
  void DropNetworkModule();
  int64_t NowUs();

  DeviceManagerInterface* devices_;
  Filum::Util::TimerDriver* timerDriver_;
  NetworkThread* network_;
  Filum::Util::LogFrontend* log_;
  Filum::Util::LogFrontend* apiLog_;
  NTLManagerBase* ntl_;
  ClientLogging* logging_ = nullptr;

  OVCL_ClientConfig config_{};
  std::atomic<uint64_t> clientId_{kNoId};
  std::atomic<int32_t> protocol_{0};
  std::atomic<bool> configured_{false}, started_{false}, handshaked_{false};
  std::atomic<int32_t> lastError_{0};
  std::atomic<int32_t> conferenceId_{-1};
  std::atomic<uint32_t> rtpSsrc_{0};
  std::atomic<bool> inputMuted_{false}, outputMuted_{false}, hwMicMuted_{false};
  std::atomic<float> outputGain_{0.0f};
  std::atomic<int32_t> downlinkMinLatency_{-1};
  std::atomic<int32_t> rotation_{-1};
  std::atomic<uint32_t> undecodable_{0};
  Filum::Util::Mutex probingLock_;  // the API and the device manager both probe
  int32_t probingState_ = 0;
  ProbingSettings probing_;
  char externalId_[257] = {};

  SrtpHelper rtp_;
  std::unique_ptr<NetworkModule> module_;
  Filum::Util::SocketAddress serverAddress_;  // the socket network's peer; not set on the host's roads
  bool moduleRegistered_ = false;
  std::unique_ptr<RtcpHandler> rtcp_;
  std::unique_ptr<DtmfQueue> dtmf_;
  OVCL_SendCallback unhandled_ = nullptr;
  void* context_ = nullptr;

  // Talkers.
  std::atomic<int32_t> usingTalkingFlags_{0}, dictionaryVersion_{0}, revertRequest_{1};
  Filum::Util::Mutex clientLock_;
  std::map<Packet::LongId, float> talkers34_;
  std::map<std::string, float> talkers56_;
  Packet::TalkerDictionary dictionary34_;
  Packet::TalkerDictionary_5 dictionary56_;
  TalkerManager talkerManager_;

  // Statistics, under statsLock_.
  Filum::Util::Mutex statsLock_;
  NetStatistics netStats_;
  OVCL_ClientStats stats_{};
  OVCL_ClientTotals totals_{};
  uint64_t secondCounters_[4] = {};  // received bytes, received packets, sent bytes, sent packets
  SampleWindow rttWindow_, rateWindows_[4];
  PercentileRange delayRange_{{5, 15, 40, 75, 150, 250, 400, 600, 1000}};
  int32_t lastDelay_ = 0;

  Filum::Util::Mutex handshakeLock_;
  Timer handshakeTimer_, natTimer_, natReplyLostTimer_, noNatReplyTimer_, statsTimer_, dictSyncTimer_,
      talkerExpiryTimer_, telemetryTimer_, rtcpTimer_, dtmfTimer_;
  std::atomic<int64_t> natPeriod_{kNatNormalUs};

  std::mutex capsuleLock_;
  std::condition_variable capsuleSeen_;
  uint64_t capsules_ = 0;
};

}  // namespace OVCL
