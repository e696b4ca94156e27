// The system audio sub-system over the sound server: the server's sinks (render) and sources
// (capture) as devices, followed by a device monitor, each open device served by a capture or
// render thread over a stream of its own. The enumerator is a server connection of the voice
// library's own.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Filum/Util/Lock.h"
#include "voice/devices/SubSystem.h"
#include "voice/devices/WasapiConversion.h"

namespace OVCL {

class PulseConnection;
class WASAPI_DeviceMonitor;
class WASAPI_IOThread;

// What the server says about one sink or source.
struct ServerEndpoint {
  std::string name;
  std::string description;
  bool render = false;
  StreamFormat format;
  std::string bus, vendor_id, product_id, form_factor, sysfs_path;
};

class WASAPI_SubSystem : public SubSystem {
 public:
  struct EndpointEntry {
    StreamFormat mix_format;
    std::string endpoint_id;  // the server's device name
    std::shared_ptr<SSDevice> device;
  };

  WASAPI_SubSystem();
  ~WASAPI_SubSystem() override;

  int32_t Initialize(uint8_t identifier, uint32_t option, Filum::Util::LogFrontend* logger,
                     const OwnerCallbacks* callbacks) override;
  void Shutdown() override;
  bool ProvidesEchoReference() override { return false; }
  int32_t GetAudioSubSystem() override { return 1; }
  const char* GetOsName() override { return "Linux"; }
  const char* GetOsVersion() override { return version_.c_str(); }
  int32_t GetDeviceList(SSDevice* devices, uint32_t* count) override;
  int32_t GetDevice(const OVCL_DeviceId* id, SSDevice& out) override;
  bool HasDevice(const OVCL_DeviceId* id) override;
  int32_t OpenInputDevice(const OVCL_DeviceId* id, DeviceParams params, const StreamCallbacks* callbacks,
                          DeviceHandle* handle) override;
  int32_t OpenOutputDevice(const OVCL_DeviceId* id, DeviceParams params, const StreamCallbacks* callbacks,
                           DeviceHandle* handle) override;
  int32_t GetInputNativeDeviceInfo(const OVCL_DeviceId* id, DeviceParams params, NativeDeviceInfo* out) override;
  int32_t GetOutputNativeDeviceInfo(const OVCL_DeviceId* id, DeviceParams params, NativeDeviceInfo* out) override;
  int32_t StartDevice(DeviceHandle handle) override;
  int32_t StopDevice(DeviceHandle handle) override;
  int32_t CloseDevice(DeviceHandle handle) override;
  void StateDump(const std::string& description, Filum::Util::StateDumper* dumper) override;
  uint32_t UnderrunCount() override;
  std::string StateText();
  // One service-provider "Device" field a line, per endpoint.
  std::string SpDumpsText();

  // Rebuilds the list and reports the differences; Initialize and the monitor thread only.
  void refreshDevices();
  bool MonitorRunning() const;

  // The record of one server endpoint, as the enumeration builds it.
  static SSDevice makeDevice(uint8_t identifier, const ServerEndpoint& endpoint, bool defaultEndpoint);
  static OVCL_DeviceId makeDeviceId(uint8_t identifier, bool render, const std::string& serverName);

 private:
  void EnumerateDevices();
  int32_t findDeviceEntry(const OVCL_DeviceId* id, EndpointEntry* out);
  int32_t Open(bool input, const OVCL_DeviceId* id, DeviceParams params, const StreamCallbacks* callbacks,
               DeviceHandle* handle);

  std::string version_;
  std::unique_ptr<PulseConnection> enumerator_;
  Filum::Util::Mutex deviceLock_;
  std::map<OVCL_DeviceId, EndpointEntry> endpoints_;
  std::unique_ptr<WASAPI_DeviceMonitor> monitor_;
  Filum::Util::Mutex threadLock_;
  std::set<WASAPI_IOThread*> open_;
  std::set<WASAPI_IOThread*> running_;
  uint32_t closedUnderruns_ = 0;  // of the threads closed so far, under threadLock_
};

}  // namespace OVCL
