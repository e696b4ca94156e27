// The whole library through its exports, on a scripted audio sub-system, with its clients
// talking to an in-process fake audio server. Packets towards a client are handed in by a
// relay thread of their own, as a host's media thread would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeAudioServer.h"
#include "ScriptedSubSystem.h"
#include "voice/api/OVCCL.h"
#include "voice/client/LibraryAPI.h"

namespace ovccl_test {

class Library {
 public:
  struct StatusChange {
    intptr_t handle;
    OVCCL_Status current, previous;
  };
  struct DeviceChange {
    int32_t type;
    OVCCL_DeviceId id;
    int32_t direction;
  };
  struct Alarm {
    intptr_t handle;
    int32_t type, severity;
  };
  struct ClientId {
    intptr_t handle;
    std::string id;
  };

  explicit Library(const std::string& protocols = "6,5,4,3", bool withRtp = true) : server_(Options(protocols)) {
    OVCL::SetSubSystemOverride(&subsystem);
    config.status_change_callback = &Library::OnStatus;
    config.device_change_callback = &Library::OnDevice;
    config.alarm_status_change_callback = &Library::OnAlarm;
    config.client_id_change_callback = &Library::OnClientId;
    if (withRtp) config.rtp_audio_callback = &Library::OnRtp;
    config.callback_context = this;
    config.logging.level = 512;
    config.logging.callback = &Library::OnLog;
    config.logging.callback_context = this;
    relay_ = std::thread([this] { RelayLoop(); });
    // The scripted devices' streams get their blocks as device threads would deliver them; a
    // closing stream waits for its last one.
    pump_ = std::thread([this] {
      while (pumping_.load()) {
        subsystem.PumpOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Library() {
    StopRelay();
    OVCCL_Shutdown();
    pumping_ = false;
    pump_.join();
    OVCL::SetSubSystemOverride(nullptr);
  }
  // Shutdown must not overlap another export: the relay stops first.
  void StopRelay() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (relay_.joinable()) relay_.join();
  }

  int32_t Init() { return OVCCL_Initialize(&config, "2.8.1"); }

  // A client known to the server as well.
  OVCCL_ClientHandle Client() {
    OVCCL_ClientHandle handle = 0;
    EXPECT_EQ(OVCCL_CreateClient(&handle), 0);
    std::lock_guard<std::mutex> guard(lock_);
    serverIds_[handle] = server_.AddClient([this, handle](const fakeas::Bytes& datagram) {
      std::lock_guard<std::mutex> inner(lock_);
      toClients_.emplace_back(handle, datagram);
      wake_.notify_all();
    });
    return handle;
  }

  // Runs the host's callbacks until the predicate holds or the limit passes.
  bool PumpUntil(const std::function<bool()>& done, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      OVCCL_DoCallbacks();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    OVCCL_DoCallbacks();
    return done();
  }
  bool WaitStatus(OVCCL_ClientHandle handle, int32_t status, int ms = 10000) {
    return PumpUntil([&] { return LastStatus(handle) == status; }, ms);
  }
  int32_t LastStatus(OVCCL_ClientHandle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
      if (it->handle == handle) return it->current.status;
    }
    return -1;
  }
  std::vector<StatusChange> Statuses(OVCCL_ClientHandle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<StatusChange> out;
    for (const auto& s : statuses) {
      if (s.handle == handle) out.push_back(s);
    }
    return out;
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& l : logs) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<DeviceChange> Devices() {
    std::lock_guard<std::mutex> guard(lock_);
    return devices;
  }
  void ClearDevices() {
    std::lock_guard<std::mutex> guard(lock_);
    devices.clear();
  }
  std::vector<Alarm> Alarms(OVCCL_ClientHandle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Alarm> out;
    for (const auto& a : alarms) {
      if (a.handle == handle) out.push_back(a);
    }
    return out;
  }
  std::vector<std::string> ClientIds(OVCCL_ClientHandle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const auto& c : clientIds) {
      if (c.handle == handle) out.push_back(c.id);
    }
    return out;
  }
  fakeas::FakeAudioServer& Server() { return server_; }
  int ServerId(OVCCL_ClientHandle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    return serverIds_[handle];
  }
  // Packets the library sent, per handle.
  size_t Sent(OVCCL_ClientHandle handle) {
    std::lock_guard<std::mutex> guard(lock_);
    return sent_[handle];
  }

  OVCL::testing::ScriptedSubSystem subsystem;
  OVCCL_Config config{};
  std::vector<StatusChange> statuses;
  std::vector<std::string> logs;
  std::vector<DeviceChange> devices;
  std::vector<Alarm> alarms;
  std::vector<ClientId> clientIds;

 private:
  static fakeas::ServerOptions Options(const std::string& protocols) {
    fakeas::ServerOptions options;
    options.protocols = protocols;
    return options;
  }
  static void OnStatus(void* handle, OVCCL_Status current, OVCCL_Status previous, void* context) {
    auto* self = static_cast<Library*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->statuses.push_back({reinterpret_cast<intptr_t>(handle), current, previous});
  }
  static void OnDevice(OVCCL_DeviceChangeType type, OVCCL_DeviceId id, OVCCL_Direction direction, void* context) {
    auto* self = static_cast<Library*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->devices.push_back({type, id, direction});
  }
  static void OnAlarm(void* handle, OVCCL_AlarmType type, OVCCL_AlarmSeverity severity, void* context) {
    auto* self = static_cast<Library*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->alarms.push_back({reinterpret_cast<intptr_t>(handle), type, severity});
  }
  static void OnClientId(void* handle, char* id, void* context) {
    auto* self = static_cast<Library*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->clientIds.push_back({reinterpret_cast<intptr_t>(handle), id != nullptr ? id : "(null)"});
  }
  static void OnLog(void*, OVCCL_LogLevel, int64_t, uint32_t, const char* source, const char* id, const char* text,
                    void* context) {
    auto* self = static_cast<Library*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->logs.push_back(std::string(source ? source : "") + " " + (id ? id : "") + " " + (text ? text : ""));
  }
  static int32_t OnRtp(void* handle, const void* packet, int32_t size, void* context) {
    auto* self = static_cast<Library*>(context);
    const auto h = static_cast<OVCCL_ClientHandle>(reinterpret_cast<intptr_t>(handle));
    int id;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      ++self->sent_[h];
      auto found = self->serverIds_.find(h);
      if (found == self->serverIds_.end()) return 0;
      id = found->second;
    }
    self->server_.Receive(id, static_cast<const uint8_t*>(packet), static_cast<size_t>(size));
    return 0;
  }
  void RelayLoop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
      wake_.wait(guard, [this] { return stop_ || !toClients_.empty(); });
      if (stop_) return;
      auto [handle, datagram] = std::move(toClients_.front());
      toClients_.pop_front();
      guard.unlock();
      OVCCL_HandleRtpAudio(handle, datagram.data(), static_cast<int32_t>(datagram.size()));
      guard.lock();
    }
  }

  fakeas::FakeAudioServer server_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::pair<OVCCL_ClientHandle, fakeas::Bytes>> toClients_;
  std::map<OVCCL_ClientHandle, int> serverIds_;
  std::map<OVCCL_ClientHandle, size_t> sent_;
  bool stop_ = false;
  std::thread relay_;
  std::atomic<bool> pumping_{true};
  std::thread pump_;
};

}  // namespace ovccl_test
