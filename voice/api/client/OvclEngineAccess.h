// The engine calls of a client's states and quality objects, as one interface so that the
// states can be shown against a scripted engine; OvclEngineAccess answers them with the inner
// library itself. Results are the engine's codes.
#pragma once

#include "voice/api/EngineAccess.h"

namespace OVConferenceClient {

class ClientEngine : public EngineAccess {
 public:
  virtual int32_t GetStats(OVCL_AudioStats* stats) = 0;
  virtual int32_t GetClientProtocol(void* client, int32_t* protocol) = 0;
  virtual int32_t SendOutOfBandDtmf(void* client, const char* codes, uint32_t duration) = 0;
  virtual int32_t SetFecDelay(void* client, int32_t delay) = 0;
  virtual int32_t SetFecBitrate(void* client, int32_t bitRate) = 0;
  virtual int32_t UpdateNetworkProbing(void* client, int32_t probingCase) = 0;
};

class OvclEngineAccess : public ClientEngine {
 public:
  int32_t GetStats(OVCL_AudioStats* stats) override;
  int32_t GetClientProtocol(void* client, int32_t* protocol) override;
  int32_t SendOutOfBandDtmf(void* client, const char* codes, uint32_t duration) override;
  int32_t SetFecDelay(void* client, int32_t delay) override;
  int32_t SetFecBitrate(void* client, int32_t bitRate) override;
  int32_t UpdateNetworkProbing(void* client, int32_t probingCase) override;
  int32_t GetClientStats(void* client, OVCL_ClientStats* stats) override;
  int32_t GetClientTotals(void* client, OVCL_ClientTotals* totals) override;
  int32_t GetInputDevice(OVCL_DeviceInfo* info) override;
  int32_t GetOutputDevice(OVCL_DeviceInfo* info, uint32_t* format) override;
  int32_t GetFollowedDevice(OVCL_DeviceId id, uint32_t direction, OVCL_DeviceInfo* info) override;
  int32_t GetAudioSubSystem(int32_t* kind) override;
  int32_t GetNativeDeviceInfo(OVCL_DeviceId id, uint32_t direction, NativeDeviceInfo* info) override;
  int32_t ReservedClientCall(void* client, uint32_t a, uint32_t b) override;

  static OvclEngineAccess& Instance();
};

}  // namespace OVConferenceClient
