// The voice library's one process-wide object behind the exported interface: its logging, the
// stored initialise record, the client map, the tick thread with its wait set, timer driver and
// tick-operation queue, and the queue of callbacks owed to the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "Filum/Util/Log.h"
#include "Filum/Util/LogTarget.h"
#include "Filum/Util/SelectableQueue.h"
#include "Filum/Util/Thread.h"
#include "Filum/Util/ThreadSafeSelector.h"
#include "Filum/Util/Timer.h"
#include "voice/api/Callbacks.h"
#include "voice/api/ClientCalls.h"
#include "voice/api/ConfClientInterface.h"
#include "voice/api/ExceptionHandler.h"
#include "voice/api/InnerLibrary.h"
#include "voice/api/OVCCL.h"
#include "voice/client/GlobalLog.h"

namespace OVConferenceClient {

inline constexpr char kVersion[] = "2.8.1";
inline constexpr char kBuildNumber[] = "4275939";

// Library state.
inline constexpr int32_t kNotInitialized = 0;
inline constexpr int32_t kInitialized = 1;
inline constexpr int32_t kShuttingDown = 2;

// Tick-thread state.
inline constexpr int32_t kTickStopped = 0;
inline constexpr int32_t kTickRunning = 1;
const char* TickStateName(int32_t state);

class ConfLib : public Filum::Util::Thread, public ConfClientListener {
 public:
  using ClientMap = std::map<int32_t, std::unique_ptr<ConfClientInterface>>;
  using CallbackQueue = Filum::Util::SelectableQueue<Callback*>;
  using TickOpQueue = Filum::Util::SelectableQueue<Filum::Util::Runnable*>;

  // Null pieces take the real inner library, the built-in SIP stand-in and CreateClientCalls.
  struct Parts {
    InnerLibrary* inner = nullptr;  // not owned
    SipClientLibrary* sip = nullptr;  // not owned
    std::unique_ptr<ClientCalls> calls;
  };

  ConfLib();
  explicit ConfLib(Parts parts);
  ~ConfLib() override;

  static const char* GetLibraryName() { return "OV Conference Client Library"; }

  // Initialise (config, internal config, version).
  OVCCL_ErrorCode Initialize(const OVCCL_Config* config, const OVCCL_InternalConfig* internal, const char* version);
  // The shutdown method of the exported OVCCL_Shutdown; the object is deleted afterwards.
  OVCCL_ErrorCode Shutdown();
  OVCCL_ErrorCode GetEventHandle(void** event);
  OVCCL_ErrorCode DoCallbacks();

  // The ordered shutdown; the caller holds `lock` (once), which is released and retaken.
  OVCCL_ErrorCode ShutdownLibrary(Filum::Util::ScopedLock& lock);
  // Removes one client from the map, shuts it down, erases its pending callbacks, deletes it.
  OVCCL_ErrorCode EraseClient(ClientMap::iterator entry);
  OVCCL_ErrorCode ShutdownClient(int32_t id, std::unique_ptr<ConfClientInterface> client);
  void ResetState();

  // Tick thread.
  bool StartTickOp(Filum::Util::Runnable* op);
  void ExecuteTickOps();
  void OnSIPSessionsTick();
  void OnStatUpdateTick();
  void OnLogCallbacksTick();
  void OnQualityAlarmTick();

  // Host callbacks.
  void AddDeferredCallback(Callback* record, bool logFlag, bool logRecordFlag);
  void OnConferenceStatusChanged(ConfClientInterface* client, const ConfClientState& current,
                                 const ConfClientState& previous) override;
  void OnClientLog(ConfClientInterface* client, int32_t level, int64_t seconds, uint32_t microseconds,
                   const char* source, const char* messageId, const char* text) override;
  void OnClientIDChanged(ConfClientInterface* client, const char* id) override;
  void OnSIPCallIDChanged(ConfClientInterface* client, const char* id) override;
  void OnAlarmStatusChanged(ConfClientInterface* client, OVCCL_AlarmType type, OVCCL_AlarmSeverity severity) override;
  void OnLibraryLog(int32_t level, int64_t seconds, uint32_t microseconds, const char* source, const char* messageId,
                    const char* text);
  void OnEvent(OVCCL_Event event);
  // Inner change types: 0 added, 1 removed, 2 current, 3 routing, 4 properties.
  void QueueDeviceChangeCallback(int32_t change, const OVCCL_DeviceId& id, int32_t direction);
  // Completions of a wave playback and of an audio test (the result already in exported codes).
  void QueueWaveDone(int32_t code, OVCCL_PlayWaveCallback callback, void* context);
  void QueueAudioTestDone(int32_t result, OVCCL_AudioTestCallback callback, void* context);

  // For the client side and the state text.
  Filum::Util::ThreadSafeSelector& Selector() { return selector_; }
  Filum::Util::Lockable* LibraryLock() { return &selector_; }
  int32_t State() const { return state_.load(); }
  int32_t TickState() const { return tickState_; }
  int32_t LevelMask() const { return levelMask_; }
  const OVCCL_Config& Config() const { return config_; }
  ClientMap& Clients() { return clients_; }
  ClientCalls& Calls() { return *calls_; }
  CallbackQueue& PendingCallbacks() { return pending_; }
  TickOpQueue& TickOps() { return tickOps_; }
  Filum::Util::EventBasedTimerDriver& Timers() { return timers_; }
  Filum::Util::LogFrontend& Logger() { return *logger_; }
  Filum::Util::LogFrontend& ApiLogger() { return *apiLogger_; }
  Filum::Util::LogFrontend& SipLogger() { return *sipLogger_; }
  Filum::Util::LogFrontend& LibraryLogger() { return *libLogger_; }
  Filum::Util::LogTarget& HostLogTarget() { return *callbackTarget_; }
  OVCL::GlobalLog& GlobalLogRef() { return global_; }
  Filum::Util::LogRouter* Router() { return router_; }
  // The router channels of the "OVCCL", "OVCCL_API" and "OVSIP" loggers.
  int32_t Channel() const { return channel_; }
  int32_t ApiChannel() const { return apiChannel_; }
  int32_t SipChannel() const { return sipChannel_; }
  const ExceptionHandler* CrashHandler() const { return crashHandler_.get(); }
  bool HasLogFile() const { return fileTarget_ != nullptr; }
  // Every frontend drained into its targets and every target flushed.
  void FlushLogs();
  // The library's part of the state text: the stored record, the wait set, the queues.
  void DumpQueues(std::ostream& out, const std::string& prefix, const std::string& indent);

 protected:
  void OnRun();

 private:
  static void RunThread(Filum::Util::Thread* thread);
  static void LibraryLogThunk(int32_t level, int64_t seconds, uint32_t microseconds, const char* source,
                              const char* messageId, const char* text, void* self);
  static void InnerLogThunk(void* self, int32_t level, const char* messageId, const char* text);
  static void InnerDeviceChangeThunk(void* self, uint32_t change, const OVCL_DeviceId* id);
  static void InnerEventThunk(void* self, int32_t event);
  static void SipLogThunk(void* self, int32_t level, const char* text);
  // A copy of the stored record, for the callback adapters on any thread.
  OVCCL_Config Gates();
  int32_t FailInitialize(Filum::Util::ScopedLock& lock, int32_t result);
  void DeliverLibraryLogTarget();
  template <typename F>
  void ForEachClient(F&& f) {
    for (auto& [id, client] : clients_) f(*client);
  }

  InnerLibrary* inner_;
  SipClientLibrary* sip_;
  OVCL::GlobalLog global_;
  Filum::Util::LogRouter* router_;
  int32_t channel_;
  int32_t apiChannel_;
  int32_t sipChannel_;
  std::atomic<int32_t> levelMask_{254};
  std::unique_ptr<Filum::Util::LogFrontend> logger_;
  std::unique_ptr<Filum::Util::LogFrontend> apiLogger_;
  std::unique_ptr<Filum::Util::LogFrontend> sipLogger_;
  std::unique_ptr<Filum::Util::LogFrontend> libLogger_;
  std::unique_ptr<Filum::Util::CallbackTarget> callbackTarget_;
  std::unique_ptr<Filum::Util::StdoutTarget> stdoutTarget_;
  std::unique_ptr<Filum::Util::FileTarget> fileTarget_;
  std::string logFileName_;
  std::mutex configLock_;  // guards config_ against the adapters' reads
  OVCCL_Config config_{};
  bool innerStarted_ = false;
  bool audioRef_ = false;
  int32_t tickState_ = kTickStopped;
  ClientMap clients_;
  CallbackQueue pending_;
  std::atomic<int32_t> state_{kNotInitialized};
  TickOpQueue tickOps_;
  Filum::Util::EventBasedTimerDriver timers_;
  Filum::Util::ThreadSafeSelector selector_;
  Filum::Util::NativeHandle innerEvent_;
  std::unique_ptr<ClientCalls> calls_;
  std::unique_ptr<ExceptionHandler> crashHandler_;
};

}  // namespace OVConferenceClient
