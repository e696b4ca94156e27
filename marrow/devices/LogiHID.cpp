/*
 * Keeps the set of open HID devices of one vendor and directs calls and events between them and a
 * single handler. A refresh closes the old devices, enumerates, opens the interfaces of telephony
 * products and publishes the result; a product must then be selected before indicators or events
 * reach a device. Button events come in on the devices' threads and are handed on under lock_, the
 * recursive mutex the devices also use for their own state. Closing joins those threads, so it is
 * done with the mutex free.
 */
#include "marrow/devices/LogiHID.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>

#include "marrow/devices/HidDevice.h"
#include "marrow/devices/HidUsages.h"
#include "platform/hid/Hid.h"

namespace kst::devices {

using namespace kst::devices::usages;

namespace {
constexpr std::uint16_t kVendorId = 0x046D;

std::wstring instanceText(const kst::platform::HidInterfaceInfo& i) {
  wchar_t text[48];
  // For example VID_046d&PID_0a55&UP_000b&U_0005: four digits per 16-bit value make 32 characters,
  // which fit the buffer with their terminator.
  std::swprintf(text, 48, L"VID_%04x&PID_%04x&UP_%04x&U_%04x", i.vendorId, i.productId, i.usagePage, i.usage);
  return text;
}

using Devices = std::map<std::string, std::unique_ptr<HidDevice>>;
}  // namespace

class LogiHID::Impl final : public IHidDeviceEventHandler {
 public:
  // Runs before the members are destroyed, because readers use lock_, selected_ and handler_ until
  // they are joined.
  ~Impl() { closeAll(); }

  bool onControlEvent(std::uint16_t usage) override {
    std::lock_guard guard(lock_);
    if (handler_) handler_->onHidEvent(usage);
    return true;
  }
  std::uint16_t selectedProductId() override {
    std::lock_guard guard(lock_);
    return selected_;
  }
  std::recursive_mutex& hidLock() override { return lock_; }

  // Destroys every open device. The devices leave the map under the lock and are joined
  // outside it, so a reader that is delivering an event can finish.
  void closeAll() {
    Devices closing;
    {
      std::lock_guard guard(lock_);
      closing.swap(devices_);
    }
    closing.clear();
  }

  // The lock is held just to empty and to publish the lists, not while devices are closed or
  // opened. A caller asking in between sees no entries and no devices.
  void refresh() {
    {
      std::lock_guard guard(lock_);
      entries_.clear();
      telephonyProducts_.clear();
    }
    closeAll();
    std::vector<HidDeviceEntry> entries;
    std::vector<std::uint16_t> telephony;
    for (const kst::platform::HidInterfaceInfo& i : kst::platform::hid().enumerate(kVendorId, 0)) {
      HidDeviceEntry e;
      e.index = std::to_string(entries.size() + 1);
      e.path = i.path;
      e.productName = i.productString;
      e.instance = instanceText(i);
      e.vendorId = i.vendorId;
      e.productId = i.productId;
      e.usagePage = i.usagePage;
      e.usage = i.usage;
      if (i.usagePage == kTelephonyPage) telephony.push_back(i.productId);
      entries.push_back(std::move(e));
    }
    Devices opened;
    for (const HidDeviceEntry& e : entries) {
      // Done in a second pass because a product's Telephony interface may be listed after its
      // others: with Consumer first and Telephony second, both are opened.
      if (std::find(telephony.begin(), telephony.end(), e.productId) == telephony.end()) continue;
      // A path listed more than once is opened once, with the data of its first entry; entries_
      // keeps all the rows.
      if (opened.count(e.path)) continue;
      try {
        opened.emplace(e.path, std::make_unique<HidDevice>(e, this));
      } catch (const std::exception&) {
        // an interface that cannot be opened is skipped
      }
    }
    std::lock_guard guard(lock_);
    entries_ = std::move(entries);
    telephonyProducts_ = std::move(telephony);
    devices_ = std::move(opened);
  }

  // Calls f for each device of the selected product until f returns false. The caller holds lock_,
  // which keeps devices_ from being swapped out during the walk.
  template <class F>
  void forSelected(F&& f) {
    for (auto& [path, device] : devices_) {
      if (device->entry().productId == selected_ && !f(*device)) return;
    }
  }

  std::recursive_mutex lock_;  // guards everything below and the devices' own state
  std::vector<HidDeviceEntry> entries_;
  std::vector<std::uint16_t> telephonyProducts_;
  Devices devices_;
  IHidEventCallbackHandler* handler_ = nullptr;
  std::uint16_t selected_ = 0;
};

LogiHID::LogiHID() : impl_(std::make_unique<Impl>()) {}

LogiHID::~LogiHID() { impl_->closeAll(); }

bool LogiHID::refresh() {
  impl_->refresh();
  return true;
}

bool LogiHID::selectFirstDevice() {
  std::lock_guard guard(impl_->lock_);
  // The map is ordered by path, so the first device is the one with the lowest path, not the first
  // enumerated. With no device open the selection becomes 0.
  impl_->selected_ = impl_->devices_.empty() ? 0 : impl_->devices_.begin()->second->entry().productId;
  return true;
}

bool LogiHID::setCallbackHandler(IHidEventCallbackHandler* handler) {
  std::lock_guard guard(impl_->lock_);
  impl_->handler_ = handler;
  return true;
}

bool LogiHID::setIndicator(std::uint16_t usage, bool on) {
  std::lock_guard guard(impl_->lock_);
  bool result = true;
  // The assignment is also the lambda's return value, so the first failing device stops the walk.
  // If no device matches, the result stays true.
  impl_->forSelected([&](HidDevice& d) { return result = d.setIndicator(usage, on); });
  return result;
}

// Translates a call state into indicator writes, done in the order listed. State 7, for example,
// clears Hold, sets Off-Hook and clears Ring. A state without a case writes nothing and returns
// false.
bool LogiHID::setCallState(int state) {
  struct Write {
    std::uint16_t usage;
    bool on;
  };
  std::vector<Write> writes;
  switch (state) {
    case 1: writes = {{kLedHold, false}, {kLedRing, false}, {kLedOffHook, false}}; break;
    case 2: case 5: writes = {{kLedOffHook, true}}; break;
    case 4: case 6: writes = {{kLedRing, true}}; break;
    case 7: writes = {{kLedHold, false}, {kLedOffHook, true}, {kLedRing, false}}; break;
    case 8: writes = {{kLedHold, true}, {kLedOffHook, false}}; break;
    default: break;
  }
  std::lock_guard guard(impl_->lock_);
  bool any = false;
  // The write stands to the left of || so that it is carried out even when an earlier one has
  // already succeeded.
  for (const Write& w : writes) any = setIndicator(w.usage, w.on) || any;
  return any;
}

bool LogiHID::resetIndicators() {
  std::lock_guard guard(impl_->lock_);
  // The comma expression discards the device's result and yields true, so the walk covers all
  // devices of the product.
  impl_->forSelected([](HidDevice& d) { return d.resetIndicators(), true; });
  return true;
}

void LogiHID::setEventsSuppressed(bool suppressed) {
  std::lock_guard guard(impl_->lock_);
  impl_->forSelected([&](HidDevice& d) { return d.setEventsSuppressed(suppressed), true; });
}

std::recursive_mutex& LogiHID::lock() { return impl_->lock_; }

std::vector<HidDeviceEntry> LogiHID::entries() {
  std::lock_guard guard(impl_->lock_);
  return impl_->entries_;
}

std::vector<std::string> LogiHID::openPaths() {
  std::lock_guard guard(impl_->lock_);
  std::vector<std::string> paths;
  for (const auto& [path, device] : impl_->devices_) paths.push_back(path);
  return paths;
}

std::uint16_t LogiHID::selectedProductId() { return impl_->selectedProductId(); }

}  // namespace kst::devices
