// Scriptable HID devices for tests: interfaces with descriptors, queued input reports,
// recorded output reports and unplugging. Installs itself while it lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/hid/Hid.h"

namespace kst::platform {

// Keeps the state of each device in devices_ by path, while handles hold only a reference to the
// fake and their path, so the fake must outlive its handles. One condition variable wakes both
// blocked readers and waitIdle, so whatever changes their conditions has to notify it.
class FakeHid final : public Hid {
 public:
  using Bytes = std::vector<std::uint8_t>;

  FakeHid() { setHid(this); }
  ~FakeHid() override { setHid(nullptr); }

  // Lists one more interface; a path given again is listed again (one device behind both).
  void add(const HidInterfaceInfo& info, Bytes descriptor = {}) {
    std::lock_guard lock(mutex_);
    listed_.push_back(info);
    // A repeated path finds its existing Device, keeping queue and counters; an empty descriptor
    // leaves the earlier one in place.
    Device& d = devices_[info.path];
    if (!descriptor.empty()) d.descriptor = std::move(descriptor);
  }
  void failOpen(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Works before add() too, since the lookup creates the entry. Handles already open are not
    // affected.
    devices_[path].openFails = true;
  }
  void queueInput(const std::string& path, Bytes report) {
    std::lock_guard lock(mutex_);
    devices_[path].input.push_back(std::move(report));
    changed_.notify_all();
  }
  // The device is gone: reads and writes fail, it is no longer listed and cannot be opened.
  void unplug(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Nothing resets this flag, so adding the path again lists it but it still cannot be opened.
    devices_[path].unplugged = true;
    std::erase_if(listed_, [&](const HidInterfaceInfo& i) { return i.path == path; });
    changed_.notify_all();
  }
  std::vector<Bytes> written(const std::string& path) {
    std::lock_guard lock(mutex_);
    return devices_[path].written;
  }
  void clearWritten(const std::string& path) {
    std::lock_guard lock(mutex_);
    devices_[path].written.clear();
  }
  int openHandles(const std::string& path) {
    std::lock_guard lock(mutex_);
    return devices_[path].openHandles;
  }
  int opens(const std::string& path) {
    std::lock_guard lock(mutex_);
    return devices_[path].opens;
  }
  // Waits (bounded) until every queued report of the path was read and handled: each reader
  // is back waiting for the next one.
  bool waitIdle(const std::string& path, std::chrono::seconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // An idle reader is one blocked in readTimeout. With one handle, taking a report drops
    // readersWaiting to 0 until the next read, so the wait also covers the handling in between.
    // With no open handle an empty queue is enough; false means patience ran out.
    return changed_.wait_for(lock, patience, [&] {
      const Device& d = devices_[path];
      return d.input.empty() && d.readersWaiting == d.openHandles;
    });
  }

  std::vector<HidInterfaceInfo> enumerate(std::uint16_t vendorId, std::uint16_t productId) override {
    std::lock_guard lock(mutex_);
    std::vector<HidInterfaceInfo> out;
    for (const auto& i : listed_) {
      if (i.vendorId == vendorId && (productId == 0 || i.productId == productId)) out.push_back(i);
    }
    return out;
  }
  std::unique_ptr<HidHandle> openPath(const std::string& path) override {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(path);
    // Uses find so that asking for an unknown path does not create a device.
    if (it == devices_.end() || it->second.openFails || it->second.unplugged) return nullptr;
    ++it->second.opens;
    ++it->second.openHandles;
    return std::make_unique<Handle>(*this, path);
  }
  std::optional<Bytes> reportDescriptor(const std::string& path) override {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(path);
    if (it == devices_.end() || it->second.descriptor.empty()) return std::nullopt;
    return it->second.descriptor;
  }

 private:
  struct Device {
    Bytes descriptor;
    std::deque<Bytes> input;
    std::vector<Bytes> written;
    bool unplugged = false;
    bool openFails = false;
    int opens = 0;
    int openHandles = 0;
    // Handles currently inside the wait of readTimeout; compared with openHandles by waitIdle.
    int readersWaiting = 0;
  };

  class Handle final : public HidHandle {
   public:
    Handle(FakeHid& hid, std::string path) : hid_(hid), path_(std::move(path)) {}
    ~Handle() override {
      std::lock_guard lock(hid_.mutex_);
      --hid_.devices_[path_].openHandles;
      // waitIdle compares against the number of open handles, so a close can complete it.
      hid_.changed_.notify_all();
    }
    int readTimeout(std::span<std::uint8_t> buffer, int timeoutMs) override {
      std::unique_lock lock(hid_.mutex_);
      // The reference survives the unlocked wait below: map entries do not move, and nothing
      // erases from devices_.
      Device& d = hid_.devices_[path_];
      ++d.readersWaiting;
      // Announces this reader to waitIdle before blocking.
      hid_.changed_.notify_all();
      hid_.changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return d.unplugged || !d.input.empty(); });
      --d.readersWaiting;
      // Tested before the queue, so reports still queued at unplugging are not delivered.
      if (d.unplugged) return -1;
      if (d.input.empty()) return 0;
      Bytes report = std::move(d.input.front());
      d.input.pop_front();
      // A report longer than the buffer is cut, and its rest is lost because the report has left
      // the queue.
      const std::size_t n = std::min(report.size(), buffer.size());
      std::copy_n(report.begin(), n, buffer.begin());
      return static_cast<int>(n);
    }
    int write(std::span<const std::uint8_t> report) override {
      std::lock_guard lock(hid_.mutex_);
      Device& d = hid_.devices_[path_];
      if (d.unplugged) return -1;
      // Recorded as passed in, report id byte included.
      d.written.emplace_back(report.begin(), report.end());
      hid_.changed_.notify_all();
      return static_cast<int>(report.size());
    }

   private:
    FakeHid& hid_;
    std::string path_;
  };

  std::mutex mutex_;  // guards listed_ and devices_
  std::condition_variable changed_;
  std::vector<HidInterfaceInfo> listed_;
  std::map<std::string, Device> devices_;
};

}  // namespace kst::platform
