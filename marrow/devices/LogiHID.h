// The HID device manager: finds the interfaces of the supported headsets and speakerphones,
// opens every interface of a product that has a Telephony interface, serves the devices of
// one selected product, routes their button events to one handler and drives their
// indicators. The set of devices changes only on refresh.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kst::devices {

struct HidDeviceEntry;

class IHidEventCallbackHandler {
 public:
  virtual ~IHidEventCallbackHandler() = default;
  virtual void onHidEvent(std::uint16_t usage) = 0;
};

class LogiHID {
 public:
  LogiHID();
  ~LogiHID();
  LogiHID(const LogiHID&) = delete;
  LogiHID& operator=(const LogiHID&) = delete;

  // Enumerates and opens again. Must not be called with lock() held: it joins readers.
  bool refresh();
  bool selectFirstDevice();
  // Events are delivered under lock(), so once this returns no reader or auto-repeat thread
  // calls the handler set before: its owner may destroy it (set nullptr first).
  bool setCallbackHandler(IHidEventCallbackHandler* handler);
  bool setIndicator(std::uint16_t usage, bool on);
  bool setCallState(int state);
  bool resetIndicators();
  void setEventsSuppressed(bool suppressed);

  // The lock under which the manager, its devices and their reader threads work; a
  // controller takes it to serialise its own state with the button handling.
  std::recursive_mutex& lock();

  std::vector<HidDeviceEntry> entries();
  std::vector<std::string> openPaths();
  std::uint16_t selectedProductId();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst::devices
