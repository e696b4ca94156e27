// Stand-ins for the library object's surroundings: a steerable inner library and SIP library,
// clients that record what reaches them, a log target that keeps the library's lines, and the
// host's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Filum/Util/EventHandle.h"
#include "Filum/Util/LogRouter.h"
#include "Filum/Util/LogTarget.h"
#include "voice/api/ConfLib.h"

namespace ovccl_test {

using OVConferenceClient::ConfClientInterface;
using OVConferenceClient::ConfClientListener;
using OVConferenceClient::ConfClientState;
using OVConferenceClient::ConfLib;
using OVConferenceClient::ProtocolSettings;

// The counters are atomic because the library's own threads may call in while a test reads them.
// The result fields are plain integers, so set them before those threads start.
class FakeInner : public OVConferenceClient::InnerLibrary {
 public:
  int32_t initResult = 0;
  int32_t eventResult = 0;
  std::atomic<int> initCalls{0}, shutdownCalls{0}, audioRefs{0}, doCallbacks{0};
  OVCL_LibraryConfig lastConfig{};
  Filum::Util::EventHandle event;

  int32_t Initialize(const OVCL_LibraryConfig* config, const char*, const OVCL_ProcessingSwitches*) override {
    ++initCalls;
    // Copies the struct so that a test can inspect it after the caller's own is gone. This happens
    // before the scripted result is returned, so a failed start leaves it filled in too.
    lastConfig = *config;
    return initResult;
  }
  void Shutdown() override { ++shutdownCalls; }
  int32_t AddAudioRef() override {
    // Holds the balance of additions and removals, not a number of calls, so matched use brings it
    // back to 0.
    ++audioRefs;
    return 0;
  }
  int32_t RemAudioRef() override {
    --audioRefs;
    return 0;
  }
  int32_t GetEventHandle(int* descriptor) override {
    *descriptor = event.PollHandle();
    // The descriptor has been written by now even if a failure is scripted.
    return eventResult;
  }
  int32_t DoCallbacks() override {
    ++doCallbacks;
    // While the event stays set, its descriptor stays ready, and a thread polling it would wake
    // again at once and call in a loop.
    event.Reset();
    return 0;
  }
  const char* ErrorToString(int32_t) override { return "inner error"; }
};

class FakeSip : public OVConferenceClient::SipClientLibrary {
 public:
  int32_t initResult = 0;
  int32_t shutdownResult = 1;
  // Stays at -1 until Initialize is called, which tells a library that was not started from one
  // started at level 0.
  int32_t lastLevel = -1;
  int32_t Initialize(const OVConferenceClient::SipLibraryConfig& config) override {
    lastLevel = config.level;
    return initResult;
  }
  int32_t Shutdown(int32_t) override { return shutdownResult; }
  const char* ErrorText(int32_t) override { return "sip error"; }
};

// Order in which clients were shut down, shared by a test's clients.
struct ShutdownOrder {
  std::mutex lock;
  std::vector<int32_t> ids;
};

// Answers with fixed codes and does no conference work; what a test can observe are the tick
// counters and, if it passes a ShutdownOrder, the place of this client in the shutdown sequence.
class FakeClient : public ConfClientInterface {
 public:
  FakeClient(int32_t id, ShutdownOrder* order = nullptr) : id_(id), order_(order) {}
  std::atomic<int> sessionTicks{0}, statTicks{0}, logTicks{0}, alarmTicks{0};

  bool GetInputMute() override { return false; }
  bool SetInputMute(bool, uint32_t) override { return true; }
  bool GetOutputMute() override { return false; }
  bool SetOutputMute(bool, uint32_t) override { return true; }
  int32_t SetOutputVolume(float) override { return 0; }
  float GetOutputVolume() override { return 1; }
  ConfClientInterface* Clone(int32_t) override { return nullptr; }
  int32_t Initialize(int32_t) override { return 0; }
  int32_t Shutdown() override {
    // The order is optional, and without one a shutdown leaves no trace. The lock is needed
    // because several clients append to the same list.
    if (order_ != nullptr) {
      std::lock_guard<std::mutex> guard(order_->lock);
      order_->ids.push_back(id_);
    }
    return 0;
  }
  int32_t JoinReferredConference(const void*, const void*) override { return 38; }
  int32_t JoinConference(const void*) override { return 38; }
  int32_t LeaveConference() override { return 38; }
  int32_t GetClientStats(OVCCL_ClientStats&) override { return 0; }
  int32_t GetNegotiatedProtocol(int32_t*) override { return 0; }
  int32_t GetTalkingLevels(OVCCL_TalkerLevel*, uint32_t*) override { return 0; }
  int32_t SetNetworkType(int32_t) override { return 0; }
  int32_t SetSystemInfoField(const char*, const char*) override { return 0; }
  int32_t AddSipCustomHeader(const char*, const char*) override { return 38; }
  int32_t ClearSipCustomHeader() override { return 38; }
  // The handle is the id turned into a pointer and must not be dereferenced. Host::Status turns it
  // back, so a status for client 7 is recorded as "status 7" and the status number.
  void* GetHandle() override { return reinterpret_cast<void*>(static_cast<intptr_t>(id_)); }
  int32_t SetFecDelay(int32_t) override { return 0; }
  int32_t SetFecBitrate(int32_t) override { return 0; }
  int32_t GetCodec() override { return 4; }
  int32_t GetConferenceUri(char*, uint32_t) override { return 38; }
  void SetId(int32_t id) override { id_ = id; }
  int32_t GetId() const override { return id_; }
  void GetStatus(ConfClientState& out) override { out = ConfClientState::Pending(); }
  void SetListener(ConfClientListener*) override {}
  int32_t SendTransferStateUpdate(const char*, int32_t, int32_t) override { return 38; }
  int32_t Swap(ConfClientInterface*) override { return 34; }
  int32_t SendSipInfoMessage(void**, const char**, const char*) override { return 38; }
  int32_t SendOutOfBandDtmf(const char*, uint32_t) override { return 0; }
  int32_t SetDownlinkMinimumLatency(int32_t) override { return 0; }
  int32_t GetDownlinkMinimumLatency(int32_t*) override { return 0; }
  void CreateStateDump(OVCL::StateDumpContent&, std::string&) override {}
  std::ostream& Dump(std::ostream& out, const std::string&, const std::string&) override { return out; }
  void OnSIPSessionsTick() override { ++sessionTicks; }
  void OnQualityAlarmTick() override { ++alarmTicks; }
  void OnDeviceRoutingChange() override {}
  void OnLogCallbacksTick() override { ++logTicks; }
  void OnStatUpdateTick() override { ++statTicks; }

 private:
  int32_t id_;
  ShutdownOrder* order_;
};

// Every record of the library's channels, as "<message id>|<text>".
class CaptureTarget : public Filum::Util::LogTarget {
 public:
  // At least one channel is required, since front() on an empty vector is undefined.
  CaptureTarget(Filum::Util::LogRouter* router, const std::vector<int32_t>& channels)
      : LogTarget(router, channels.front(), 100000) {
    SetLevelMask(Filum::Util::kAllLevelsMask);
    AttachRouter(router);
    for (int32_t channel : channels) AddChannel(channel);
    // The routes are rebuilt once the level mask and all channels are set, so that the router
    // takes them into account.
    router->RebuildRoutes();
  }
  // Detaching has to happen in this destructor: once it ends, lines_ and lock_ are destroyed, and
  // a record still arriving would reach an object without its Write.
  ~CaptureTarget() override { DetachRouter(); }
  void Write(const Filum::Util::LogRecord* record) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(record->messageId + "|" + record->Text());
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy made under the lock, so callers can search it while other threads go on
    // writing.
    return lines_;
  }
  bool Has(const std::string& line) {
    for (const std::string& l : Lines())
      if (l == line) return true;
    return false;
  }
  // Position of the first line equal to `line` at or after `from`, or -1.
  int IndexOf(const std::string& line, int from = 0) {
    std::vector<std::string> lines = Lines();
    // To find a later occurrence, pass the previous result plus one. A negative start becomes a
    // huge index and gives -1.
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
      if (lines[i] == line) return static_cast<int>(i);
    return -1;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// What the host's callbacks received, in order.
struct Host {
  std::mutex lock;
  std::vector<std::string> calls;
  // Runs inside the event callback, on whichever thread delivers it, and is read without the lock,
  // so set it before events can arrive.
  std::function<void()> onEvent;

  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  static void Log(void*, OVCCL_LogLevel, int64_t, uint32_t, const char*, const char* id, const char* text, void* c) {
    // The context pointer must be the Host itself, as the cast is unchecked; HostConfig sets it
    // for the logging callback separately from the others.
    static_cast<Host*>(c)->Add(std::string("log ") + id + " " + text);
  }
  static void Status(void* handle, OVCCL_Status current, OVCCL_Status, void* c) {
    static_cast<Host*>(c)->Add("status " + std::to_string(reinterpret_cast<intptr_t>(handle)) + " " +
                               std::to_string(current.status));
  }
  static void ClientId(void*, char* id, void* c) { static_cast<Host*>(c)->Add(std::string("id ") + id); }
  static void Event(OVCCL_Event event, void* c) {
    auto* host = static_cast<Host*>(c);
    host->Add("event " + std::to_string(event));
    // Called after Add has released the lock, so the function may use Add or Calls without
    // blocking itself.
    if (host->onEvent) host->onEvent();
  }
  static void Device(OVCCL_DeviceChangeType type, OVCCL_DeviceId id, OVCCL_Direction direction, void* c) {
    // Only the first byte of the id is recorded, so devices that differ in later bytes look the
    // same here.
    static_cast<Host*>(c)->Add("device " + std::to_string(type) + " " + std::to_string(id.bytes[0]) + " " +
                               std::to_string(direction));
  }
};

inline OVCCL_Config HostConfig(Host& host, int32_t level = 0) {
  // Starts with all fields zero, so settings not named below stay null or 0. The config keeps the
  // address of host, which must therefore outlive the library that uses it.
  OVCCL_Config config{};
  config.status_change_callback = &Host::Status;
  config.client_id_change_callback = &Host::ClientId;
  config.event_callback = &Host::Event;
  config.device_change_callback = &Host::Device;
  config.callback_context = &host;
  config.logging.level = level;
  config.logging.callback = &Host::Log;
  config.logging.callback_context = &host;
  return config;
}

// A library object on the stand-ins, with its lines captured.
struct Library {
  OVCL::GlobalLog global;  // keeps the router for the capture target past the library object
  FakeInner inner;
  FakeSip sip;
  std::unique_ptr<ConfLib> lib;
  std::unique_ptr<CaptureTarget> capture;

  // realCalls: the client side that the library builds for itself in place of the stand-in.
  explicit Library(bool realCalls = false) {
    ConfLib::Parts parts;
    // The library gets plain pointers to members of this struct. They are declared before lib, so
    // they still exist while the library object is destroyed.
    parts.inner = &inner;
    parts.sip = &sip;
    if (!realCalls) parts.calls = OVConferenceClient::CreateNotBuiltClientCalls();
    lib = std::make_unique<ConfLib>(std::move(parts));
    capture = std::make_unique<CaptureTarget>(
        lib->Router(), std::vector<int32_t>{lib->Channel(), lib->ApiChannel(), lib->SipChannel()});
  }
  ~Library() {
    // The capture goes first, so it does not record what the library writes during its
    // destruction. A test that wants those lines can reset lib itself; the router then lives on
    // through global for this detach.
    capture.reset();
    lib.reset();
  }
  // Call this before reading the captured lines, so that records still waiting in the library have
  // reached the target.
  void Flush() { lib->FlushLogs(); }
  FakeClient* AddClient(int32_t id, ShutdownOrder* order = nullptr) {
    // The library's threads use the client map too, so it may only be changed under the library's
    // lock.
    Filum::Util::ScopedLock hold(lib->LibraryLock());
    auto client = std::make_unique<FakeClient>(id, order);
    FakeClient* raw = client.get();
    // The library owns the client from here on, and the returned pointer is good only as long as
    // the entry stays. Adding an id a second time destroys the earlier client without calling its
    // Shutdown.
    lib->Clients()[id] = std::move(client);
    return raw;
  }
};

// Waits for a condition the library's threads bring about; the limit only ends a broken run.
inline bool Eventually(const std::function<bool()>& condition, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition is checked before the clock, so one that already holds succeeds even with a
  // limit of 0. It runs again about every 2 ms on the calling thread, so it should be quick and
  // bear repetition.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ovccl_test
