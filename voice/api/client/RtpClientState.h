// The life of an external-RTP client's connection to the audio server as a small state
// machine: Pending, ConnectingAudio (with a time limit), Connected (with its connection
// substate) and Failed; a built-in Unknown answers when the machine holds no state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "Filum/Util/Log.h"
#include "Filum/Util/Timer.h"
#include "voice/api/AlarmCalculators.h"
#include "voice/api/ClientStatisticsCache.h"
#include "voice/api/CustomClientLogSender.h"
#include "voice/api/EngineAccess.h"
#include "voice/api/NetworkDegradationMonitor.h"
#include "voice/api/QualityEventSender.h"
#include "voice/api/ConfClientState.h"
#include "voice/api/client/ConnectionState.h"
#include "voice/api/client/OvclEngineAccess.h"
#include "voice/client/OVCL_Types.h"

namespace OVConferenceClient::RtpClientState {

class Machine;

class EnterStateException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class State {
 public:
  virtual ~State() = default;
  virtual ConfClientState GetStatus() = 0;
  virtual std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent);
  virtual int32_t GetProtocol(int32_t& protocol);
  virtual bool UpdateStatistics(ClientStatisticsCache& cache);
  virtual bool OnMessage(uint8_t type, const std::string& body);
  virtual void OnTick() {}
  virtual void OnQualityAlarmTick() {}
  virtual void OnDeviceRoutingChange() {}
  virtual void OnTimeout() {}
  virtual int32_t SetFecDelay(int32_t delay);
  virtual int32_t SetFecBitrate(int32_t bitRate);
  virtual int32_t UpdateNetworkProbing(int32_t probingCase);
  virtual int32_t Start();
  virtual int32_t Stop();
  virtual int32_t SendDtmf(const char* codes, int32_t duration);
};

class Unknown : public State {
 public:
  ConfClientState GetStatus() override { return ConfClientState::FailedUnknown(); }
};

// Everything the states ask of the client that owns the machine.
struct StateContext {
  Filum::Util::LogFrontend* log = nullptr;
  Filum::Util::LogFrontend* eventLog = nullptr;
  Machine* machine = nullptr;
  OVCL_Handle engineClient = nullptr;
  ClientStatisticsCache* cache = nullptr;
};

class Pending : public State {
 public:
  explicit Pending(const StateContext& context);
  ~Pending() override;
  ConfClientState GetStatus() override { return ConfClientState::Pending(); }
  int32_t Start() override;
  int32_t Stop() override { return 1; }

 private:
  StateContext context_;
};

// A state's 100 ms tick; with a limit, the last fire is the time-out.
class TickTimer {
 public:
  TickTimer(Machine& machine, State* token, uint32_t maxFires);
  ~TickTimer();
  std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent);

 private:
  void OnFire();
  Machine& machine_;
  State* token_;
  uint32_t maxFires_;
  std::unique_ptr<Filum::Util::TimerBase> timer_;
};

class ConnectingAudio : public State {
 public:
  ConnectingAudio(const StateContext& context, int64_t timeoutUs);
  ~ConnectingAudio() override;
  ConfClientState GetStatus() override { return ConfClientState::ConnectingAudio(); }
  std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;
  bool UpdateStatistics(ClientStatisticsCache& cache) override;
  void OnTick() override;
  void OnTimeout() override;
  int32_t Start() override { return 1; }
  int32_t Stop() override;

 private:
  StateContext context_;
  std::unique_ptr<TickTimer> timer_;
};

class Connected : public State, public DegradedNetworkObserver {
 public:
  Connected(const StateContext& context, uint32_t downlinkAction, uint32_t uplinkAction,
            const QualityConfiguration* configuration);
  ~Connected() override;
  ConfClientState GetStatus() override { return substate_->GetStatus(); }
  std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;
  int32_t GetProtocol(int32_t& protocol) override;
  bool UpdateStatistics(ClientStatisticsCache& cache) override;
  bool OnMessage(uint8_t type, const std::string& body) override;
  void OnTick() override;
  void OnQualityAlarmTick() override;
  void OnDeviceRoutingChange() override;
  int32_t SetFecDelay(int32_t delay) override;
  int32_t SetFecBitrate(int32_t bitRate) override;
  int32_t UpdateNetworkProbing(int32_t probingCase) override;
  int32_t Start() override { return 1; }
  int32_t Stop() override;
  int32_t SendDtmf(const char* codes, int32_t duration) override;
  void OnDegradationChanged(uint32_t direction, uint32_t restored) override;

  const ConnectionState& Substate() const { return *substate_; }

 private:
  class AlarmForwarder : public AlarmSink {
   public:
    AlarmForwarder(ClientStatisticsCache* cache, NetworkDegradationMonitor* monitor)
        : cache_(cache), monitor_(monitor) {}
    void OnAlarm(uint32_t type, uint32_t severity) override;

   private:
    ClientStatisticsCache* cache_;
    NetworkDegradationMonitor* monitor_;
  };

  ClientEngine& Engine();

  StateContext context_;
  std::unique_ptr<TickTimer> timer_;
  std::unique_ptr<CustomClientLogSender> logSender_;
  std::unique_ptr<NetworkDegradationMonitor> monitor_;
  std::unique_ptr<AlarmForwarder> forwarder_;
  std::unique_ptr<QualityEventSender> events_;
  std::unique_ptr<ConnectionState> substate_;
};

class Failed : public State {
 public:
  Failed(const StateContext& context, int32_t error);
  ~Failed() override;
  ConfClientState GetStatus() override { return ConfClientState::FailedMedia(error_); }
  int32_t Stop() override;

 private:
  StateContext context_;
  int32_t error_;
};

// One log record of a packet sent ("TX") or received ("RX"): its printed form at DEBUG2 when
// the frontend lets that through, else its described form at DEBUG1, else nothing.
void TracePacket(Filum::Util::LogFrontend* log, const char* direction, Packet::Packet& packet);

// Hands one audio-server packet to a state: the type is its first byte (255 for an empty
// packet); a packet the codec cannot read is logged and answered false.
bool DeliverServerMessage(State& state, const std::string& bytes, Filum::Util::LogFrontend* log);

class Machine {
 public:
  virtual ~Machine();

  State& Current() { return state_ ? *state_ : unknown_; }
  bool IsCurrent(const State* token) const { return current_.load() == token; }

  void Reset();
  void OnConnect();
  void OnReconnect();
  void OnConnected();
  void OnFailed(int32_t error);
  void ResetToUnknown();

  // Hooks of the owner.
  virtual State* CreatePendingState() = 0;
  virtual State* CreateConnectingAudioState() = 0;
  virtual State* CreateReconnectingAudioState() = 0;
  virtual State* CreateConnectedState() = 0;
  virtual State* CreateFailedState(int32_t error) = 0;
  virtual void OnStateChanged(ConfClientState newStatus, ConfClientState oldStatus) = 0;

  // What the states reach through their client.
  virtual Filum::Util::TimerDriver* GetTimerDriver() = 0;
  // Delivers a state's tick (or its time-out) under the library lock, only while the state
  // that armed it is still current.
  virtual void DeliverTick(State* token, bool timeout) = 0;
  virtual Network::PacketSender* GetPacketSender() = 0;
  virtual AudioManager* GetAudioManager() = 0;
  virtual ClientEngine* GetEngine() = 0;
  virtual void StopLibraryAudioTests() = 0;
  // The client's substate notification, from Connected.
  void NotifySubstateChange(ConfClientState newStatus, ConfClientState oldStatus) {
    OnStateChanged(std::move(newStatus), std::move(oldStatus));
  }

 private:
  template <typename Create>
  void Transition(Create create);
  void Install(State* state);

  std::unique_ptr<State> state_;
  // Read without the library lock by the tick handlers of replaced states.
  std::atomic<const State*> current_{nullptr};
  Unknown unknown_;
};

}  // namespace OVConferenceClient::RtpClientState
