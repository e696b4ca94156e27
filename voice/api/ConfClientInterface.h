// The interfaces through which the library object drives its clients and through which a
// client reports back. The external-RTP client implements ConfClientInterface; the operations
// of the library's own SIP mode answer 38 there.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "voice/api/ConfClientState.h"
#include "voice/api/EngineAccess.h"
#include "voice/api/OVCCL.h"
#include "voice/api/ProtocolSettings.h"

namespace OVCL {
class StateDumpContent;
}

namespace OVConferenceClient {

class ConfClientInterface;

// Reason bits of a client's input and output mute.
inline constexpr uint32_t kMuteByHost = 1;
inline constexpr uint32_t kMuteByAudioTest = 2;

class RtpClientInterface {
 public:
  virtual ~RtpClientInterface() = default;
  // A client that does not override these refuses external RTP.
  virtual int32_t StartRtpAudioCommunication(const ProtocolSettings& settings, const void* internalAudio,
                                             const void* clientCreation) {
    return OVCCL_ERROR_NOT_SUPPORTED;
  }
  virtual int32_t StopRtpAudioCommunication() { return OVCCL_ERROR_NOT_SUPPORTED; }
  virtual int32_t HandleRtpAudio(const void* packet, int32_t size) { return OVCCL_ERROR_NOT_SUPPORTED; }
};

// What a client tells the library object; the library turns each into a queued host callback.
class ConfClientListener {
 public:
  virtual ~ConfClientListener() = default;
  virtual void OnConferenceStatusChanged(ConfClientInterface* client, const ConfClientState& current,
                                         const ConfClientState& previous) = 0;
  virtual void OnClientLog(ConfClientInterface* client, int32_t level, int64_t seconds, uint32_t microseconds,
                           const char* source, const char* messageId, const char* text) = 0;
  virtual void OnClientIDChanged(ConfClientInterface* client, const char* id) = 0;
  virtual void OnSIPCallIDChanged(ConfClientInterface* client, const char* id) = 0;
  virtual void OnAlarmStatusChanged(ConfClientInterface* client, OVCCL_AlarmType type,
                                    OVCCL_AlarmSeverity severity) = 0;
  // The library's own SIP mode only.
  virtual void OnSipReferReceived(ConfClientInterface* client, const char* referTo) {}
  virtual void OnSipInfoReceived(ConfClientInterface* client, const char* contentType, const char* body) {}
  virtual void OnSipInfoStatusReceived(ConfClientInterface* client, void* request, uint16_t code) {}
};

class ConfClientInterface : public RtpClientInterface, public AudioManager {
 public:
  ~ConfClientInterface() override = default;

  virtual ConfClientInterface* Clone(int32_t newId) = 0;
  // A non-zero result makes the client's creation fail.
  virtual int32_t Initialize(int32_t logLevel) = 0;
  virtual int32_t Shutdown() = 0;
  virtual int32_t JoinReferredConference(const void* first, const void* second) = 0;
  virtual int32_t JoinConference(const void* conferenceConfig) = 0;
  virtual int32_t LeaveConference() = 0;
  virtual int32_t GetClientStats(OVCCL_ClientStats& stats) = 0;
  virtual int32_t GetNegotiatedProtocol(int32_t* protocol) = 0;
  virtual int32_t GetTalkingLevels(OVCCL_TalkerLevel* talkers, uint32_t* count) = 0;
  virtual int32_t SetNetworkType(int32_t type) = 0;
  virtual int32_t SetSystemInfoField(const char* key, const char* value) = 0;
  virtual int32_t AddSipCustomHeader(const char* key, const char* value) = 0;
  virtual int32_t ClearSipCustomHeader() = 0;
  // The handle given to host callbacks.
  virtual void* GetHandle() = 0;
  virtual int32_t SetFecDelay(int32_t delay) = 0;
  virtual int32_t SetFecBitrate(int32_t bitrate) = 0;
  virtual int32_t GetCodec() = 0;
  virtual int32_t GetConferenceUri(char* buffer, uint32_t size) = 0;
  virtual void SetId(int32_t id) = 0;
  virtual int32_t GetId() const = 0;
  virtual void GetStatus(ConfClientState& out) = 0;
  virtual void SetListener(ConfClientListener* listener) = 0;
  virtual int32_t SendTransferStateUpdate(const char* state, int32_t first, int32_t second) = 0;
  virtual int32_t Swap(ConfClientInterface* other) = 0;
  virtual int32_t SendSipInfoMessage(void** messageHandle, const char** contentType, const char* body) = 0;
  virtual int32_t SendOutOfBandDtmf(const char* codes, uint32_t duration) = 0;
  virtual int32_t SetDownlinkMinimumLatency(int32_t latency) = 0;
  virtual int32_t GetDownlinkMinimumLatency(int32_t* latency) = 0;
  // Adds the client's engine dump to the content and its text to `text`.
  virtual void CreateStateDump(OVCL::StateDumpContent& content, std::string& text) = 0;
  virtual std::ostream& Dump(std::ostream& out, const std::string& indent, const std::string& indentStep) = 0;
  virtual void OnSIPSessionsTick() = 0;
  virtual void OnQualityAlarmTick() = 0;
  virtual void OnDeviceRoutingChange() = 0;
  virtual void OnLogCallbacksTick() = 0;
  virtual void OnStatUpdateTick() = 0;
};

}  // namespace OVConferenceClient
