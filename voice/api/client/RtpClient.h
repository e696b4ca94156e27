// The client the library builds for every handle when the host carries the RTP itself: one
// inner engine client in encapsulation mode per RTP session, the connection state machine
// around it, its statistics cache, its own logger and its packet counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Filum/Util/Lock.h"
#include "Filum/Util/Timer.h"
#include "voice/api/ClientStatisticsCache.h"
#include "voice/api/client/ClientLogger.h"
#include "voice/api/client/ClientParts.h"
#include "voice/api/ConfClientInterface.h"
#include "voice/api/ConfClientState.h"
#include "voice/api/ProtocolSettings.h"
#include "voice/api/client/RtpClientState.h"

namespace OVConferenceClient {

// Defines the client for RTP carried by the host, together with the interface it needs from the
// library that owns it. The client is at once the host's conference client, the machine that
// creates its own states, and the sender and audio manager those states work with. Calls that
// depend on the connection go to the current state, while statistics, logging and mute go to
// member objects. The library object must outlive its clients, because they keep references to it
// and its lock.
class RtpClient;

// What an external-RTP client needs of the library object that owns it.
class RtpClientLibrary {
 public:
  virtual ~RtpClientLibrary() = default;
  // One lock for the library, not one per client. The client's engine and timer callbacks only
  // ever try it and yield, since its holder may be waiting for them.
  virtual Filum::Util::Lockable& LibraryLock() = 0;
  virtual Filum::Util::TimerDriver* LibraryTimerDriver() = 0;
  virtual Filum::Util::LogRouter* LibraryLogRouter() = 0;
  // Read once, in the client's constructor, as are the log router, the log targets and the level
  // mask.
  virtual OVCL::GlobalLog* LibraryGlobalLog() = 0;
  // The host-callback log target and, when the library writes one, its file target.
  virtual std::vector<Filum::Util::LogTarget*> ClientLogTargets() = 0;
  virtual int32_t LogLevelMask() = 0;
  // A client's log record, for the host's log callback with the client's handle.
  virtual void OnClientLog(RtpClient& client, int32_t level, int64_t seconds, uint32_t microseconds,
                           const char* source, const char* messageId, const char* text) = 0;
  // A client's conference state changed; the library queues the host's status callback.
  virtual void OnClientStatusChanged(RtpClient& client, const ConfClientState& newStatus,
                                     const ConfClientState& oldStatus) = 0;
  // Alarm and client-identifier changes of the statistics cache.
  virtual ClientListener* LibraryClientListener() = 0;
  virtual void StopAudioTests() = 0;
  // The cache takes this pointer at construction, while GetEngine() asks anew on each call.
  virtual ClientEngine* Engine() = 0;
};

class RtpClient : public ConfClientInterface, public RtpClientState::Machine, public Network::PacketSender {
 public:
  // Both limits are in microseconds: 15 seconds for a first connection and 30 for a reconnection.
  static constexpr int64_t kConnectTimeoutUs = 15000000;
  static constexpr int64_t kReconnectTimeoutUs = 30000000;
  // Goes into the engine configuration and the statistics cache, and is what GetCodec() answers,
  // so the three agree.
  static constexpr uint32_t kCodec = 4;

  RtpClient(RtpAudioCallbackBinder binder, int32_t id, RtpClientLibrary& library);
  ~RtpClient() override;
  RtpClient(const RtpClient&) = delete;
  RtpClient& operator=(const RtpClient&) = delete;

  // Returns 1 if a session is running and 34 if the engine client cannot be created or started;
  // otherwise the result is that of the state's Start(). Either pointer may be null.
  int32_t StartRtpAudioCommunication(const ProtocolSettings& settings, const void* internalAudioSettings,
                                     const void* creationRecord) override;
  int32_t StopRtpAudioCommunication() override;
  int32_t HandleRtpAudio(const void* data, int32_t size) override;
  ConfClientInterface* Clone(int32_t) override { return nullptr; }
  int32_t Initialize(int32_t logLevel) override;
  int32_t Shutdown() override;
  // Joining, leaving, SIP and transfer calls have no counterpart when the host carries the RTP;
  // they answer 38 without looking at their arguments.
  int32_t JoinReferredConference(const void*, const void*) override { return 38; }
  int32_t JoinConference(const void*) override { return 38; }
  int32_t LeaveConference() override { return 38; }
  int32_t GetClientStats(OVCCL_ClientStats& stats) override;
  int32_t GetNegotiatedProtocol(int32_t* protocol) override;
  int32_t GetTalkingLevels(OVCCL_TalkerLevel* talkers, uint32_t* count) override;
  int32_t SetNetworkType(int32_t type) override { return cache_.SetNetworkType(type) ? 0 : 34; }
  // The cache's code is returned as it is, whereas SetNetworkType turns a bool into 0 or 34.
  int32_t SetSystemInfoField(const char* key, const char* value) override {
    return cache_.SetSystemInfoField(key, value);
  }
  int32_t AddSipCustomHeader(const char*, const char*) override { return 38; }
  int32_t ClearSipCustomHeader() override { return 38; }
  // The handle is the id itself in pointer form, not an address: id 7 gives the pointer value 7.
  // It must not be dereferenced, and it changes with SetId.
  void* GetHandle() override { return reinterpret_cast<void*>(static_cast<intptr_t>(id_)); }
  int32_t SetFecDelay(int32_t delay) override { return Current().SetFecDelay(delay); }
  int32_t SetFecBitrate(int32_t rate) override { return Current().SetFecBitrate(rate); }
  int32_t GetCodec() override { return kCodec; }
  int32_t GetConferenceUri(char*, uint32_t) override { return 38; }
  // Later packets reach the binder under the new id, but the logger keeps the one it was
  // constructed with.
  void SetId(int32_t id) override { id_ = id; }
  int32_t GetId() const override { return id_; }
  void GetStatus(ConfClientState& out) override { out = Current().GetStatus(); }
  ConfClientState GetStatus() { return Current().GetStatus(); }
  // The listener is dropped; status changes reach the host through the library's
  // OnClientStatusChanged instead.
  void SetListener(ConfClientListener*) override {}
  int32_t SendTransferStateUpdate(const char*, int32_t, int32_t) override { return 38; }
  int32_t Swap(ConfClientInterface*) override { return 34; }
  int32_t SendSipInfoMessage(void**, const char**, const char*) override { return 38; }
  int32_t SendOutOfBandDtmf(const char* codes, uint32_t duration) override {
    return Current().SendDtmf(codes, static_cast<int32_t>(duration));
  }
  int32_t SetDownlinkMinimumLatency(int32_t value) override;
  int32_t GetDownlinkMinimumLatency(int32_t* value) override;
  void CreateStateDump(OVCL::StateDumpContent& content, std::string& text) override;
  // Null outside a session. The value is a snapshot, and a stop on another thread may destroy the
  // client behind it.
  OVCL_Handle EngineClient() const { return engineClient_.load(); }
  std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;
  void OnSIPSessionsTick() override {}
  void OnQualityAlarmTick() override { Current().OnQualityAlarmTick(); }
  void OnDeviceRoutingChange() override { Current().OnDeviceRoutingChange(); }
  // Log records queued by the logger are delivered from this tick, so the library has to keep
  // calling it.
  void OnLogCallbacksTick() override { logger_->DeliverQueued(); }
  void OnStatUpdateTick() override { RefreshStatistics(); }
  // Also run by GetClientStats, so a query does not have to wait for the next statistics tick.
  bool RefreshStatistics();
  int32_t UpdateNetworkProbing(int32_t probingCase) { return Current().UpdateNetworkProbing(probingCase); }
  bool SendRtp(const void* data, uint32_t size);

  // AudioManager facet.
  bool GetInputMute() override;
  // Goes beyond audio_: a successful change also updates network probing.
  bool SetInputMute(bool mute, uint32_t reasons) override;
  bool GetOutputMute() override { return audio_->GetOutputMute(); }
  bool SetOutputMute(bool mute, uint32_t reasons) override { return audio_->SetOutputMute(mute, reasons); }
  int32_t SetOutputVolume(float volume) override { return audio_->SetOutputVolume(volume); }
  float GetOutputVolume() override { return audio_->GetOutputVolume(); }

  // PacketSender facet.
  bool SendPacket(Packet::Packet& packet) override;
  // Ends in SendRtp, so these bytes are counted as sent and go to the host's binder, unlike
  // SendPacket, which passes through the engine.
  bool SendBytes(const uint8_t* data, size_t size) { return SendRtp(data, static_cast<uint32_t>(size)); }

  // Machine facet.
  RtpClientState::State* CreatePendingState() override;
  RtpClientState::State* CreateConnectingAudioState() override;
  RtpClientState::State* CreateReconnectingAudioState() override;
  RtpClientState::State* CreateConnectedState() override;
  RtpClientState::State* CreateFailedState(int32_t error) override;
  void OnStateChanged(ConfClientState newStatus, ConfClientState oldStatus) override;
  Filum::Util::TimerDriver* GetTimerDriver() override { return library_.LibraryTimerDriver(); }
  // The token names the state whose timer fired; it is compared with the current state and ignored
  // if that has changed.
  void DeliverTick(RtpClientState::State* token, bool timeout) override;
  Network::PacketSender* GetPacketSender() override { return this; }
  // States get the client itself rather than audio_, because audio_ is replaced at every start and
  // stop and a pointer to it would not last. Mute changes made by states thus also reach network
  // probing.
  AudioManager* GetAudioManager() override { return this; }
  ClientEngine* GetEngine() override { return library_.Engine(); }
  void StopLibraryAudioTests() override { library_.StopAudioTests(); }

  // The server-packet path, from the inner library's task thread.
  bool DecodeServerPacket(const std::string& bytes);

  ClientStatisticsCache& Statistics() { return cache_; }
  DefaultClientLogger& Logger() { return *logger_; }
  Network::DataCollector& Collectors() { return collectors_; }
  const ProtocolSettings& Settings() const { return settings_; }
  // The configuration of the latest start attempt, stored before the engine client is created.
  const OVCL_ClientConfig& LastConfiguration() const { return lastConfiguration_; }

 private:
  // These four are plain functions because the engine and the logger take function pointers; each
  // gets its client back from context.
  static void OnTransport(const void* data, uint32_t size, void* context);
  static void OnServerPacket(const void* data, uint32_t size, void* context);
  static void OnInnerLog(void* context, int32_t level, const char* messageId, const char* text);
  static void OnLoggerRecord(int32_t level, int64_t seconds, uint32_t microseconds, const char* source,
                             const char* messageId, const char* text, void* context);

  RtpClientState::StateContext StateContextFor();
  void UpdateNetworkProbingForStatus(const ConfClientState& status);
  int32_t CreateAndStartEngineClient(const OVCL_ClientConfig& config);
  void StopAndDestroyEngineClient(OVCL_Handle handle);

  // The order of these members matters. They are initialised from top to bottom, and log_ needs
  // logger_ while cache_ needs log_; destruction runs backwards, so the cache goes before the
  // logger it writes to.
  RtpClientLibrary& library_;
  Filum::Util::Lockable& lock_;
  std::unique_ptr<DefaultClientLogger> logger_;
  Filum::Util::LogFrontend* log_;
  int32_t id_;
  ClientStatisticsCache cache_;
  Network::DataCollector collectors_;
  // Never null before the destructor: a DefaultAudioManager between sessions, and a
  // NotifyingAudioManager bound to the engine handle during one.
  std::unique_ptr<DefaultAudioManager> audio_;
  RtpAudioCallbackBinder binder_;
  // Cleared before the engine client stops so that the task thread gives up on the lock.
  std::atomic<OVCL_Handle> engineClient_{nullptr};
  // Replaced only once an engine client has started; CreateConnectedState takes the degraded mute
  // settings from here.
  ProtocolSettings settings_{nullptr, nullptr};
  // Engaged only if the latest start was given the block. An engaged value here or in
  // creationRecord_ selects the internal way of creating the engine client.
  std::optional<std::vector<uint8_t>> internalAudioSettings_;
  std::optional<std::vector<uint8_t>> creationRecord_;
  // Negative until a value has been accepted. It outlives a stop and is applied again at each
  // start.
  int32_t downlinkMinimumLatency_ = -1;
  OVCL_ClientConfig lastConfiguration_{};
};

}  // namespace OVConferenceClient
