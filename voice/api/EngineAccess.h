// What the quality objects ask of the inner engine library, as one interface so that a
// client's objects can be shown against a scripted engine. Results are the engine's codes.
#pragma once

#include <cstdint>

#include "voice/client/OVCL_Types.h"

namespace OVConferenceClient {

// The engine's native record of a device; only the bus kind and the ids are read here.
struct NativeDeviceInfo {
  uint8_t opaque[1024];
  uint32_t bus_kind;  // 1 PCI, 2 USB, others other
  uint16_t product_id;
  uint16_t vendor_id;
  uint16_t revision_id;
  uint16_t unused;
};
static_assert(sizeof(NativeDeviceInfo) == 1036);

class EngineAccess {
 public:
  virtual ~EngineAccess() = default;
  virtual int32_t GetClientStats(void* client, OVCL_ClientStats* stats) = 0;
  virtual int32_t GetClientTotals(void* client, OVCL_ClientTotals* totals) = 0;
  virtual int32_t GetInputDevice(OVCL_DeviceInfo* info) = 0;
  virtual int32_t GetOutputDevice(OVCL_DeviceInfo* info, uint32_t* format) = 0;
  virtual int32_t GetFollowedDevice(OVCL_DeviceId id, uint32_t direction, OVCL_DeviceInfo* info) = 0;
  virtual int32_t GetAudioSubSystem(int32_t* kind) = 0;
  virtual int32_t GetNativeDeviceInfo(OVCL_DeviceId id, uint32_t direction, NativeDeviceInfo* info) = 0;
  // The engine client's reserved call, made with two values while a direction is degraded.
  virtual int32_t ReservedClientCall(void* client, uint32_t a, uint32_t b) = 0;
};

// The client's mute and volume facet; reasons are bits, muted while any bit is set.
class AudioManager {
 public:
  virtual ~AudioManager() = default;
  virtual bool GetInputMute() = 0;
  virtual bool SetInputMute(bool mute, uint32_t reasons) = 0;
  virtual bool GetOutputMute() = 0;
  virtual bool SetOutputMute(bool mute, uint32_t reasons) = 0;
  virtual int32_t SetOutputVolume(float volume) = 0;
  virtual float GetOutputVolume() = 0;
};

}  // namespace OVConferenceClient
