/*
 * Passes engine calls on to the OVCL_ functions and hands their result codes back unchanged. Most
 * methods are a single call, some with an unsigned argument cast to the signed type the library
 * takes. The two current-device queries need two calls, first for the device id and then for its
 * details.
 */
#include "voice/api/client/OvclEngineAccess.h"

#include <cstring>

#include "voice/client/OVCL.h"

namespace OVConferenceClient {

int32_t OvclEngineAccess::GetClientStats(void* client, OVCL_ClientStats* stats) {
  return OVCL_GetClientStats(client, stats);
}

int32_t OvclEngineAccess::GetClientTotals(void* client, OVCL_ClientTotals* totals) {
  return OVCL_GetClientTotals(client, totals);
}

int32_t OvclEngineAccess::GetInputDevice(OVCL_DeviceInfo* info) {
  OVCL_DeviceId id{};
  int32_t r = OVCL_GetInputDevice(&id);
  if (r != 0) return r;
  // Cleared once the id is known, so a failed id lookup leaves the caller's structure as it was,
  // while a failed detail lookup leaves no old contents from before the call.
  std::memset(info, 0, sizeof(*info));
  return OVCL_GetDevice(id, info);
}

int32_t OvclEngineAccess::GetOutputDevice(OVCL_DeviceInfo* info, uint32_t* format) {
  OVCL_DeviceId id{};
  // The format goes to the id lookup, not to the detail call, so it is handed over even if the
  // second step then fails.
  int32_t r = OVCL_GetOutputDevice(&id, format);
  if (r != 0) return r;
  std::memset(info, 0, sizeof(*info));
  return OVCL_GetDevice(id, info);
}

int32_t OvclEngineAccess::GetFollowedDevice(OVCL_DeviceId id, uint32_t direction, OVCL_DeviceInfo* info) {
  return OVCL_GetFollowedDevice(id, static_cast<int32_t>(direction), info);
}

int32_t OvclEngineAccess::GetAudioSubSystem(int32_t* kind) { return OVCL_GetAudioSubSystem(kind); }

int32_t OvclEngineAccess::GetNativeDeviceInfo(OVCL_DeviceId id, uint32_t direction, NativeDeviceInfo* info) {
  return OVCL_GetNativeDeviceInfo(id, static_cast<int32_t>(direction), info);
}

int32_t OvclEngineAccess::ReservedClientCall(void* client, uint32_t a, uint32_t b) {
  return OVCL_ClientReserved(client, static_cast<int32_t>(a), static_cast<int32_t>(b));
}

int32_t OvclEngineAccess::GetStats(OVCL_AudioStats* stats) { return OVCL_GetStats(stats); }
int32_t OvclEngineAccess::GetClientProtocol(void* client, int32_t* protocol) {
  return OVCL_GetClientProtocol(client, protocol);
}
int32_t OvclEngineAccess::SendOutOfBandDtmf(void* client, const char* codes, uint32_t duration) {
  return OVCL_SendOutOfBandDtmf(client, codes, duration);
}
int32_t OvclEngineAccess::SetFecDelay(void* client, int32_t delay) { return OVCL_SetFecDelay(client, delay); }
int32_t OvclEngineAccess::SetFecBitrate(void* client, int32_t bitRate) { return OVCL_SetFecBitrate(client, bitRate); }
int32_t OvclEngineAccess::UpdateNetworkProbing(void* client, int32_t probingCase) {
  return OVCL_UpdateNetworkProbing(client, probingCase);
}

OvclEngineAccess& OvclEngineAccess::Instance() {
  // Built on the first call, and only once even when threads race for it; callers share this one
  // object, and the class adds no fields of its own.
  static OvclEngineAccess access;
  return access;
}

}  // namespace OVConferenceClient
