// What the device manager needs of a source of audio devices. The base answers every optional
// slot the way a simple sub-system would: no own default handling, single-direction devices
// only, and no dual opens or native descriptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "voice/devices/DeviceRecords.h"

namespace Filum::Util {
// Only pointers to these are used here, so declarations are enough.
class LogFrontend;
class StateDumper;
}  // namespace Filum::Util

namespace OVCL {

// The yes-or-no questions and the optional calls are separate virtuals with nothing tying them
// together, so a subclass that changes one has to keep the other in step. The pure virtual calls
// have no base answer and must be supplied.
class SubSystem {
 public:
  using SSDevice = OVCL::SSDevice;
  using HardwareId = OVCL::HardwareId;

  // The numbers index the text table in errorToString, so a new value needs its text at the same
  // place there.
  enum Error : int32_t {
    NoError = 0,
    NotSupported = 1,
    DynamicLibraryLoadError = 2,
    NotInitialized = 3,
    AlreadyInitialized = 4,
    ThreadStartError = 5,
    DeviceFailed = 6,
    UnknownDevice = 7,
    MoreData = 8,
    InsufficientResources = 9,
    InsufficientPermissions = 10,
    IOError = 11,
    AudioUnavailable = 12,
    COMError = 13,
    OptionsRequired = 14,
    Unknown = 15,
  };
  static const char* errorToString(int32_t error);

  // Logged later by the owner: real-time threads must not log directly.
  struct LogRecord {
    // Kept as bare pointers: a record logged later needs texts that live that long, such as string
    // literals.
    const char* message_id;
    int32_t level;
    const char* format;
    // Each argument is 32 bits wide, so a 64-bit count or pointer does not fit in one.
    uint32_t args[5];
  };

  // Log and ReportDeviceChange test their pointers for null. The other two have no such helper
  // here, so a subclass calling them has to test first.
  struct OwnerCallbacks {
    void (*log)(const LogRecord* record, void* context);
    void (*device_change)(int32_t kind, const OVCL_DeviceId* id, int32_t direction, void* context);
    void (*audio_interruption)(uint8_t interrupted, void* context);
    void (*volume_change)(int32_t kind, float volume, uint8_t muted, void* context);
    void* context;
  };

  struct DeviceParams {
    uint32_t sample_rate;
    uint32_t channels;
    uint32_t min_buffer_size;
    uint32_t block_size_override;
    uint32_t android_recording_preset;
    uint32_t android_player_stream_type;
    uint32_t android_phone_mode;
    uint32_t android_mode_settle_duration;
  };

  struct StreamStatus {
    uint32_t delay_ms;
    uint8_t flag0;
    uint8_t flag1;
  };

  // Interleaved buffers: stride = channels, channel k points at sample k of the block.
  struct AudioBuffers {
    uint32_t channels;
    uint32_t stride;
    uint32_t format;  // 7: 32-bit float
    // In stereo, frame 3 of channel 1 is samples[1][3 * 2], which is value 7 of the interleaved
    // block, counted from 0.
    float** samples;
  };
  static constexpr uint32_t kFloatFormat = 7;

  struct StreamCallbacks {
    void (*input_data)(const StreamStatus* status, const AudioBuffers* buffers, uint32_t frames,
                       void* context);
    // Here frames is a pointer, unlike in input_data, so the callee is able to change the count.
    void (*output_data)(const StreamStatus* status, const AudioBuffers* buffers, uint32_t* frames,
                        void* context);
    void (*echo_reference)(const AudioBuffers* buffers, uint32_t frames, void* context);
    void (*device_error)(int32_t error, void* context);
    void (*forced_device_change)(const OVCL_DeviceId* input, const OVCL_DeviceId* output, void* context);
    void* context;
  };

  struct NativeDeviceInfo {
    char native_id[1024];
    uint32_t hardware_type;
    uint16_t product;
    uint16_t vendor;
    uint16_t revision;
  };

  using DeviceHandle = void*;

  SubSystem() = default;
  // Virtual, so a subclass can be deleted through a pointer to this type.
  virtual ~SubSystem() = default;
  SubSystem(const SubSystem&) = delete;
  SubSystem& operator=(const SubSystem&) = delete;

  // An override has to call the base version or set identifier_, logger_ and callbacks_ itself;
  // otherwise Identifier() stays 255 and Log does nothing.
  virtual int32_t Initialize(uint8_t identifier, uint32_t option, Filum::Util::LogFrontend* logger,
                             const OwnerCallbacks* callbacks);
  virtual void Shutdown() {}
  virtual bool ManagesDefaultDevices() { return false; }
  virtual bool SupportsMultipleOpenDevices() { return true; }
  virtual bool ProvidesEchoReference() { return false; }
  // A subclass that leaves this true has to override OpenInputDevice and OpenOutputDevice, whose
  // base versions answer NotSupported.
  virtual bool SupportsSingleDirectionDevices() { return true; }
  // Goes with the base OpenDualDevice; a subclass that offers dual opens overrides both.
  virtual bool SupportsDualDevices() { return false; }
  virtual bool SupportsDeviceSelection() { return true; }
  virtual int32_t GetAudioSubSystem() = 0;
  // This and the three names below are null unless overridden, so callers have to test before
  // using the text.
  virtual const char* GetOsName() { return nullptr; }
  virtual const char* GetOsVersion() { return nullptr; }
  virtual const char* GetHardwareName() { return nullptr; }
  virtual const char* GetDisplayName() { return nullptr; }
  // capacity in, count out; MoreData with the needed count when the array is too small.
  virtual int32_t GetDeviceList(SSDevice* devices, uint32_t* count) = 0;
  virtual int32_t GetDevice(const OVCL_DeviceId* id, SSDevice& out) = 0;
  virtual bool HasDevice(const OVCL_DeviceId* id) = 0;
  virtual int32_t OpenDualDevice(const OVCL_DeviceId* input, DeviceParams inputParams,
                                 const OVCL_DeviceId* output, DeviceParams outputParams,
                                 const StreamCallbacks* callbacks, DeviceHandle* handle);
  virtual int32_t OpenInputDevice(const OVCL_DeviceId* id, DeviceParams params,
                                  const StreamCallbacks* callbacks, DeviceHandle* handle);
  virtual int32_t OpenOutputDevice(const OVCL_DeviceId* id, DeviceParams params,
                                   const StreamCallbacks* callbacks, DeviceHandle* handle);
  virtual int32_t GetDualNativeDeviceInfo(const OVCL_DeviceId* id, DeviceParams inputParams,
                                          DeviceParams outputParams, NativeDeviceInfo* out);
  virtual int32_t GetInputNativeDeviceInfo(const OVCL_DeviceId* id, DeviceParams params,
                                           NativeDeviceInfo* out);
  virtual int32_t GetOutputNativeDeviceInfo(const OVCL_DeviceId* id, DeviceParams params,
                                            NativeDeviceInfo* out);
  virtual int32_t StartDevice(DeviceHandle handle) = 0;
  virtual int32_t StopDevice(DeviceHandle handle) = 0;
  virtual int32_t CloseDevice(DeviceHandle handle) = 0;
  virtual void StateDump(const std::string& description, Filum::Util::StateDumper* dumper) = 0;
  // Times a render stream found its device buffer empty, over every stream since start-up.
  virtual uint32_t UnderrunCount() { return 0; }

  uint8_t Identifier() const { return identifier_; }

 protected:
  // The record goes out by address and may be the caller's local, so a receiver that keeps it for
  // later has to copy it before returning.
  void Log(const LogRecord& record) const {
    if (callbacks_.log != nullptr) callbacks_.log(&record, callbacks_.context);
  }
  // The id is likewise lent by address, for the length of the call.
  void ReportDeviceChange(int32_t kind, const OVCL_DeviceId& id, int32_t direction) const {
    if (callbacks_.device_change != nullptr)
      callbacks_.device_change(kind, &id, direction, callbacks_.context);
  }

  uint8_t identifier_ = 255;
  // Not owned: nothing in this class deletes it, so it has to outlive its use by the sub-system.
  Filum::Util::LogFrontend* logger_ = nullptr;
  // Empty until Initialize, so Log and ReportDeviceChange do nothing before it.
  OwnerCallbacks callbacks_ = {};
};

// The device-list protocol every sub-system shares: count in and out, MoreData when short.
// record(value) gives the SSDevice of a map value.
template <typename Map, typename Record>
int32_t copyDeviceList(const Map& devices, SubSystem::SSDevice* out, uint32_t* count, Record record) {
  // Read first, because the next line overwrites the caller's capacity with the number of devices.
  uint32_t capacity = *count;
  *count = static_cast<uint32_t>(devices.size());
  // With 5 devices and a capacity of 3, count becomes 5, nothing is written, and the caller can
  // try again with room for 5. A null array serves to ask for the count; with no devices it still
  // ends in NoError.
  if (capacity < devices.size() || (out == nullptr && !devices.empty())) return SubSystem::MoreData;
  uint32_t i = 0;
  // The array follows the map's own order. The map must not change during the call, since the
  // capacity was checked against its size above.
  for (const auto& [id, value] : devices) out[i++] = record(value);
  return SubSystem::NoError;
}

}  // namespace OVCL
