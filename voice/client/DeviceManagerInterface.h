// What an audio client needs of the device manager: its engine conference made and ended,
// and the conference's engine operations (parameters, received packets, tones).
#pragma once

#include <cstdint>

#include "voice/client/OVCL_Types.h"

namespace OVCL {

class Client;

// Engine conference parameters the client writes.
enum ConferenceParam : uint32_t {
  kParamInLevel = 0,
  kParamInMute = 1,
  kParamOutLevel = 3,
  kParamOutGain = 5,
  kParamOutMute = 6,
  kParamConnected = 9,
  kParamFecDelayBlocks = 15,
  kParamFecBitrate = 16,
  kParamMinProbeDuration = 18,
  kParamMaxSilenceDuration = 19,
  kParamDownlinkMinLatency = 20,
};

// An engine conference's receive statistics.
struct EngineConferenceStats {
  uint32_t counters[6] = {};  // played, then the loss counts of protocol 3 and of the others, one more
  uint16_t jitterPercentile[10] = {};
  uint8_t jitterRest[20] = {};
  uint32_t jitter = 0;
  uint32_t latency = 0;
};

class DeviceManagerInterface {
 public:
  virtual ~DeviceManagerInterface() = default;
  // Creates the client's engine conference (for its protocol and codec, with its engine-frame
  // function as the outgoing-packet callback) and calls SetConference; 24 without room.
  virtual int32_t AddClient(Client* client) = 0;
  // Ends the client's conference and calls ClearConference.
  virtual void RemoveClient(Client* client) = 0;
  // Engine results (0 or negative).
  virtual int32_t SetConferenceParam(int32_t conference, uint32_t param, int32_t value) = 0;
  virtual int32_t SetConferenceParamFloat(int32_t conference, uint32_t param, float value) = 0;
  virtual int32_t GetConferenceParamFloat(int32_t conference, uint32_t param, float* value) = 0;
  virtual int32_t ConferenceParamRange(uint32_t param, int32_t* min, int32_t* max, int32_t* def) = 0;
  virtual int32_t ConferenceParamRangeFloat(uint32_t param, float* min, float* max, float* def) = 0;
  // The engine copies the bytes.
  virtual int32_t PushPacket(int32_t conference, const uint8_t* data, uint32_t size, uint16_t sequence,
                             uint32_t timestamp, bool marker) = 0;
  virtual int32_t SendDtmf(int32_t conference, const uint32_t* tones, uint32_t count) = 0;
  virtual int32_t CancelDtmf(int32_t conference) = 0;
  // 0; -22 when the two cannot be bridged, -23 when either is bridged already.
  virtual int32_t StartBridge(int32_t conference, int32_t other) = 0;
  // 0; -25 when the two are not bridged with each other.
  virtual int32_t StopBridge(int32_t conference, int32_t other) = 0;
  virtual void GetStats(OVCL_AudioStats* stats) = 0;
  // The input's level fields of the totals: voice_level, voice_level_low, noise_high, echo_high.
  virtual void GetLevelStats(OVCL_ClientTotals* totals) = 0;
  virtual int32_t GetConferenceStats(int32_t conference, EngineConferenceStats* stats) = 0;
};

}  // namespace OVCL
