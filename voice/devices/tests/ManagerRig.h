// A generic device manager on a scripted sub-system, served on the test's own thread, with its
// log lines and the host callbacks it posted kept for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Filum/Util/StateDumper.h"
#include "ScriptedSubSystem.h"
#include "voice/client/CallbackQueue.h"
#include "voice/devices/DMTasks.h"
#include "voice/devices/DeviceManager.h"

namespace OVCL::testing {

struct ManagerRig {
  CallbackQueue callbacks;
  ScriptedSubSystem* subsystem = new ScriptedSubSystem();
  GenericDeviceManager manager{nullptr, &callbacks};
  DeviceManagerOptions options;
  OVCL_LibraryConfig config{};
  std::vector<std::string> lines;       // "ID text"
  std::vector<std::string> eventLines;  // the same for the event log
  std::vector<int32_t> results, events;
  std::vector<std::pair<uint32_t, OVCL_DeviceId>> changes;  // device-change callbacks run

  ManagerRig() {
    options.subsystem_override = subsystem;
    config.pause_callback = [](void* c, int32_t e) { static_cast<ManagerRig*>(c)->events.push_back(e); };
    config.device_change_callback = [](void* c, uint32_t kind, const OVCL_DeviceId* id) {
      static_cast<ManagerRig*>(c)->changes.emplace_back(kind, *id);
    };
    config.context = this;
  }
  ~ManagerRig() {
    Stop();
    delete subsystem;
  }
  // Shuts the manager down with a thread serving its queue, as the library's timer thread does.
  void Stop() {
    if (!manager.initialized.load()) return;
    Served served(*this);
    manager.Shutdown();
  }
  // While it lives, a thread serves the task queue and another runs the started devices.
  struct Served {
    explicit Served(ManagerRig& r)
        : rig(r),
          server([this] {
            while (!done.load()) {
              if (rig.manager.GetTaskQueue()->GetEvent().Wait(20)) rig.manager.GetTaskQueue()->ProcessOne();
            }
          }),
          streams([this] {
            while (!done.load()) {
              rig.subsystem->PumpOnce();
              // A device thread's period, so the pump does not starve the threads it serves.
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }) {}
    ~Served() {
      done = true;
      server.join();
      streams.join();
    }
    ManagerRig& rig;
    std::atomic<bool> done{false};
    std::thread server, streams;
  };
  int32_t Init() { return manager.Initialize(&config, &options, nullptr); }
  // The engine's capture chain opens only with these input switches so far: the database's
  // default profile (NS|REG|AES|AGC|DRC|MIX) makes it fail with -1.
  void CaptureChainSwitches() {
    for (int i = 0; i < 12; ++i) options.switch_overrides[i] = i == 4 ? 0 : -1;
  }

  // Runs every queued task, then the host callbacks they posted.
  void Serve() {
    while (manager.GetTaskQueue()->ProcessOne()) {
    }
    callbacks.runAll();
  }
  // Runs, with the devices' streams pumped, every task queued so far and the host callbacks.
  void ServeRunning() {
    {
      Served running(*this);
      auto barrier = std::make_shared<DMTask::DMShutdown>(false);
      manager.postTask(barrier);
      barrier->done_event.Wait();
    }
    callbacks.runAll();
  }
  // Waits until the asynchronous queue has run what was queued on it.
  void DrainAsync() {
    auto barrier = std::make_shared<DMTask::DMShutdown>(false);
    manager.postAsyncTask(barrier);
    barrier->done_event.Wait();
  }
  static void OnResult(OVCL_Result result, void* context) {
    static_cast<ManagerRig*>(context)->results.push_back(result);
  }
  // Collects the manager's log lines so far.
  const std::vector<std::string>& Lines() {
    std::vector<Filum::Util::LogRecord*> records;
    manager.Log()->TakeAll(records);
    for (auto* r : records) {
      lines.push_back(r->messageId + " " + r->Text());
      delete r;
    }
    return lines;
  }
  bool EventLogged(const std::string& id, const std::string& part = "") {
    std::vector<Filum::Util::LogRecord*> records;
    manager.EventLog()->TakeAll(records);
    for (auto* r : records) {
      eventLines.push_back(r->messageId + " " + r->Text());
      delete r;
    }
    for (const auto& l : eventLines) {
      if (l.rfind(id + " ", 0) == 0 && l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool Logged(const std::string& id, const std::string& part = "") {
    for (const auto& l : Lines()) {
      if (l.rfind(id + " ", 0) == 0 && l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// A finished dump's entries by folder and name.
inline std::map<std::string, std::string> takeEntries(Filum::Util::MemoryStateDumper& dumper) {
  std::map<std::string, std::string> entries;
  for (auto* file : dumper.TakeCompletedFiles()) {
    entries[file->folder + file->name] = file->content;
    delete file;
  }
  return entries;
}

}  // namespace OVCL::testing
