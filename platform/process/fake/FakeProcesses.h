// Processes for tests: nothing is started. Each start is recorded and answers a process whose
// state the test sets; open finds the processes the test added. Installs itself while it lives.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/process/Processes.h"

namespace kst::platform {

class FakeProcesses final : public Processes {
 public:
  // One process; shared with every object handed out for it.
  struct State {
    std::uint32_t id = 0;
    std::string imagePath;
    std::optional<int> exitCode = kStillActive;  // nullopt: ended, code not readable
  };

  FakeProcesses() { setProcesses(this); }
  ~FakeProcesses() override { setProcesses(nullptr); }

  void failNextStart(unsigned error) {
    std::lock_guard lock(mutex_);
    startFailure_ = error;
  }
  // Command lines started so far, program first, as the real start would split them.
  std::vector<std::vector<std::string>> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Ends a started or added process with a code (nullopt: one that cannot be read).
  void setExitCode(std::uint32_t id, std::optional<int> code) {
    std::lock_guard lock(mutex_);
    if (auto it = states_.find(id); it != states_.end()) it->second->exitCode = code;
  }
  // A running process that open finds.
  void add(std::uint32_t id, std::string imagePath) {
    auto state = std::make_shared<State>();
    state->id = id;
    state->imagePath = std::move(imagePath);
    std::lock_guard lock(mutex_);
    states_[id] = state;
  }
  void setPhysicalCoreCount(unsigned count) { cores_ = count; }

  std::unique_ptr<Process> start(std::string_view commandLine) override {
    if (commandLine.size() >= kMaxCommandLine) {
      setLastError(kErrorInvalidParameter);
      return nullptr;
    }
    return launch(splitCommandLine(commandLine));
  }
  std::unique_ptr<Process> start(const std::string& program, std::string_view arguments) override {
    std::vector<std::string> args{program};
    for (auto& a : splitArguments(arguments)) args.push_back(std::move(a));
    return launch(std::move(args));
  }
  std::unique_ptr<Process> open(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    auto it = states_.find(id);
    if (it == states_.end() || it->second->exitCode != kStillActive) {
      setLastError(kErrorInvalidParameter);
      return nullptr;
    }
    return std::make_unique<FakeProcess>(it->second, this);
  }
  std::vector<std::uint32_t> runningProcessIds() override {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, state] : states_)
      if (state->exitCode == kStillActive) ids.push_back(id);
    return ids;
  }
  unsigned physicalCoreCount() override { return cores_; }

 private:
  class FakeProcess final : public Process {
   public:
    FakeProcess(std::shared_ptr<State> state, FakeProcesses* owner) : state_(std::move(state)), owner_(owner) {}
    std::uint32_t id() const override { return state_->id; }
    bool isAlive() override { return exitCode() == kStillActive; }
    std::optional<int> exitCode() override {
      std::lock_guard lock(owner_->mutex_);
      return state_->exitCode;
    }
    std::string imagePath() override {
      std::lock_guard lock(owner_->mutex_);
      return state_->imagePath;
    }
    bool wait(int) override { return !isAlive(); }

   private:
    std::shared_ptr<State> state_;
    FakeProcesses* owner_;
  };

  std::unique_ptr<Process> launch(std::vector<std::string> args) {
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(mutex_);
      if (startFailure_) {
        setLastError(*startFailure_);
        startFailure_.reset();
        return nullptr;
      }
      state = std::make_shared<State>();
      state->id = nextId_++;
      state->imagePath = args.empty() ? std::string() : args.front();
      states_[state->id] = state;
      started_.push_back(std::move(args));
    }
    return std::make_unique<FakeProcess>(state, this);
  }

  mutable std::mutex mutex_;  // guards everything below and each State's fields
  std::optional<unsigned> startFailure_;
  std::vector<std::vector<std::string>> started_;
  std::map<std::uint32_t, std::shared_ptr<State>> states_;
  std::uint32_t nextId_ = 5000;
  std::atomic<unsigned> cores_{4};
};

}  // namespace kst::platform
