// The library object's methods behind the client, device, wave, audio-test, state-dump and
// machine-identifier exports, and the client factory's and tunnel registry's hooks into the
// library's life. The library object owns one ClientCalls, made by CreateClientCalls; each
// method does its own API-call scope, checks, locking and state test.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "voice/api/OVCCL.h"

namespace OVConferenceClient {

class ConfLib;

class ClientCalls {
 public:
  virtual ~ClientCalls() = default;

  // Life of the library object; each runs under the library lock.
  // Initialise's tunnel step: a non-zero result fails initialise with 25.
  virtual int32_t InitializeTunnel(const OVCCL_Config& config) = 0;
  // Shutdown's tunnel step; its result is ignored.
  virtual int32_t ShutdownTunnel() = 0;
  // The tick thread's turn for the tunnels, under the library lock: the last non-zero result of
  // a tunnel, else 0.
  virtual int32_t OnTunnelTick(int64_t a, int64_t b) = 0;
  // The state reset: client ids from 1 again, devices, audio tests and flags to their start.
  virtual void ResetState() = 0;
  // The id the factory hands out next.
  virtual int32_t GetNextClientId() = 0;
  // A device change of the inner library, on the tick thread under the library lock.
  virtual void OnDeviceChange(uint32_t change, const OVCCL_DeviceId& id) = 0;
  // Lines of the library's state text that belong to the clients' side.
  virtual void Dump(std::ostream& out, const std::string& prefix, const std::string& indent) = 0;

  // Clients and RTP audio.
  virtual OVCCL_ErrorCode CreateClient(OVCCL_ClientHandle* handle) = 0;
  virtual OVCCL_ErrorCode DestroyClient(OVCCL_ClientHandle handle) = 0;
  virtual OVCCL_ErrorCode StartRtpAudioCommunication(OVCCL_ClientHandle handle, const OVCCL_RtpConfig* config) = 0;
  virtual OVCCL_ErrorCode StopRtpAudioCommunication(OVCCL_ClientHandle handle) = 0;
  virtual OVCCL_ErrorCode HandleRtpAudio(OVCCL_ClientHandle handle, const void* packet, int32_t size) = 0;
  virtual OVCCL_ErrorCode GetNegotiatedProtocol(OVCCL_ClientHandle handle, int32_t* protocol) = 0;
  virtual OVCCL_ErrorCode GetClientStats(OVCCL_ClientHandle handle, OVCCL_ClientStats* stats) = 0;
  virtual OVCCL_ErrorCode GetTalkingLevels(OVCCL_ClientHandle handle, OVCCL_TalkerLevel* talkers,
                                           uint32_t* count) = 0;
  virtual OVCCL_ErrorCode SetSystemInfoField(OVCCL_ClientHandle handle, const char* key, const char* value) = 0;
  virtual OVCCL_ErrorCode SetFecBitrate(OVCCL_ClientHandle handle, int32_t bitrate) = 0;
  virtual OVCCL_ErrorCode SetFecDelay(OVCCL_ClientHandle handle, int32_t delay) = 0;
  virtual OVCCL_ErrorCode SetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t latency) = 0;
  virtual OVCCL_ErrorCode GetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t* latency) = 0;
  virtual OVCCL_ErrorCode SetInputMute(OVCCL_ClientHandle handle, int32_t mute) = 0;
  virtual OVCCL_ErrorCode SetOutputMute(OVCCL_ClientHandle handle, int32_t mute) = 0;
  virtual OVCCL_ErrorCode GetInputMute(OVCCL_ClientHandle handle, int32_t* muted) = 0;
  virtual OVCCL_ErrorCode GetOutputMute(OVCCL_ClientHandle handle, int32_t* muted) = 0;
  virtual OVCCL_ErrorCode SetOutputVolume(OVCCL_ClientHandle handle, float volume) = 0;
  virtual OVCCL_ErrorCode GetOutputVolume(OVCCL_ClientHandle handle, float* volume) = 0;
  virtual OVCCL_ErrorCode UnitTest_SetFakeAudioConnection(int32_t on) = 0;
  virtual OVCCL_ErrorCode GetUMI(const char** umi) = 0;

  // The library's own SIP and tunnel conference mode.
  virtual OVCCL_ErrorCode JoinConference(OVCCL_ClientHandle handle, const void* conferenceConfig) = 0;
  virtual OVCCL_ErrorCode LeaveConference(OVCCL_ClientHandle handle) = 0;
  virtual OVCCL_ErrorCode AddSipCustomHeader(OVCCL_ClientHandle handle, const char* key, const char* value) = 0;
  virtual OVCCL_ErrorCode ClearSipCustomHeader(OVCCL_ClientHandle handle) = 0;
  virtual OVCCL_ErrorCode SendSipInfoRequest(OVCCL_ClientHandle handle, void** messageHandle,
                                             const char** contentType, const char* body) = 0;
  virtual OVCCL_ErrorCode SendOutOfBandDtmf(OVCCL_ClientHandle handle, const char* codes, uint32_t duration) = 0;
  virtual OVCCL_ErrorCode GetConferenceUri(OVCCL_ClientHandle handle, char* buffer, uint32_t size) = 0;

  // Devices, database, wave files, audio tests and audio logging.
  virtual OVCCL_ErrorCode GetAvailableDevices(OVCCL_Device* devices, uint32_t* count) = 0;
  virtual OVCCL_ErrorCode GetDevice(OVCCL_DeviceId id, OVCCL_Device* device) = 0;
  virtual OVCCL_ErrorCode GetFollowedDevice(OVCCL_DeviceId id, OVCCL_Direction direction, OVCCL_Device* device) = 0;
  virtual OVCCL_ErrorCode GetCurrentInputDevice(OVCCL_Device* device) = 0;
  virtual OVCCL_ErrorCode GetCurrentOutputDevice(OVCCL_Device* device, OVCCL_OutputFormat* renderer) = 0;
  virtual OVCCL_ErrorCode SetPreferredDevice(OVCCL_DeviceId id) = 0;
  virtual OVCCL_ErrorCode SetPreferredInputDevice(OVCCL_DeviceId id) = 0;
  virtual OVCCL_ErrorCode SetPreferredOutputDevice(OVCCL_DeviceId id) = 0;
  virtual OVCCL_ErrorCode SetPreferredOutputFormat(OVCCL_OutputFormat format) = 0;
  virtual OVCCL_ErrorCode SetFileAudioDevice(const char* inputFile, const char* outputFile,
                                             OVCCL_OutputFormat rendering) = 0;
  virtual OVCCL_ErrorCode PauseAudio() = 0;
  virtual OVCCL_ErrorCode ResumeAudio() = 0;
  virtual OVCCL_ErrorCode SetNetworkType(OVCCL_NetworkType type) = 0;
  virtual OVCCL_ErrorCode GetDeviceDatabaseVersion(int32_t* major, int32_t* minor, int32_t* patch) = 0;
  virtual OVCCL_ErrorCode SetDeviceDatabase(const void* database, uint32_t size) = 0;
  virtual OVCCL_ErrorCode GetAudioStats(OVCCL_AudioStats* stats) = 0;
  virtual OVCCL_ErrorCode SetAudioLogging(int32_t on) = 0;
  virtual OVCCL_ErrorCode GetAudioLogging(int32_t* on) = 0;
  virtual OVCCL_ErrorCode OpenWaveFile(const char* fileName, OVCCL_WaveHandle* wave) = 0;
  virtual OVCCL_ErrorCode OpenWaveData(const void* data, uint32_t length, OVCCL_WaveHandle* wave) = 0;
  virtual OVCCL_ErrorCode PlayWaveFile(OVCCL_WaveHandle wave, float volume, OVCCL_PlayWaveCallback callback,
                                       void* context) = 0;
  virtual OVCCL_ErrorCode StopWaveFile(OVCCL_WaveHandle wave) = 0;
  virtual OVCCL_ErrorCode CloseWaveFile(OVCCL_WaveHandle wave) = 0;
  virtual OVCCL_ErrorCode StartInputTestRecord(OVCCL_AudioTestCallback callback, void* context) = 0;
  virtual OVCCL_ErrorCode StartInputTestPlay(OVCCL_AudioTestCallback callback, void* context) = 0;
  virtual OVCCL_ErrorCode StartOutputTest(OVCCL_AudioTestCallback callback, void* context) = 0;
  virtual OVCCL_ErrorCode StopInputTest() = 0;
  virtual OVCCL_ErrorCode StopOutputTest() = 0;

  // State dumps.
  virtual OVCCL_ErrorCode CreateStateDump(OVCCL_ClientHandle handle, OVCCL_StateDump** dump) = 0;
  virtual OVCCL_ErrorCode DeleteStateDump(OVCCL_StateDump* dump) = 0;
  virtual OVCCL_ErrorCode CreateStateDumpBase64(OVCCL_ClientHandle handle, char** text, uint32_t* size) = 0;
  virtual OVCCL_ErrorCode DeleteStateDumpBase64(char* text) = 0;
  // The dump's bytes are allocated with new[]: OVCCL_DeleteExtendedStateDump frees them with delete[].
  virtual OVCCL_ErrorCode CreateExtendedStateDump(OVCCL_ClientHandle handle, OVCCL_ExtendedStateDump* dump,
                                                  const OVCCL_ExtendedStateDumpOptions* options) = 0;
};

// Made once by each library object's constructor. The client side's library defines it;
// without that library a stand-in answers every method 38 (not supported), never success.
std::unique_ptr<ClientCalls> CreateClientCalls(ConfLib& library);
// The stand-in itself, for tests of the library object alone.
std::unique_ptr<ClientCalls> CreateNotBuiltClientCalls();

}  // namespace OVConferenceClient
