// Stands in for the client side while its library is not linked: every method answers 38
// ("Requested feature not supported"), so no export reports a success it did not have.
#include <ostream>

#include "voice/api/ClientCalls.h"

namespace OVConferenceClient {
namespace {

constexpr OVCCL_ErrorCode kNotBuilt = OVCCL_ERROR_NOT_SUPPORTED;

class ClientCallsNotBuilt : public ClientCalls {
 public:
  int32_t InitializeTunnel(const OVCCL_Config&) override { return 0; }
  int32_t ShutdownTunnel() override { return 0; }
  int32_t OnTunnelTick(int64_t, int64_t) override { return 0; }
  void ResetState() override { nextId_ = 1; }
  int32_t GetNextClientId() override { return nextId_; }
  void OnDeviceChange(uint32_t, const OVCCL_DeviceId&) override {}
  void Dump(std::ostream&, const std::string&, const std::string&) override {}

  OVCCL_ErrorCode CreateClient(OVCCL_ClientHandle* handle) override { return kNotBuilt; }
  OVCCL_ErrorCode DestroyClient(OVCCL_ClientHandle handle) override { return kNotBuilt; }
  OVCCL_ErrorCode StartRtpAudioCommunication(OVCCL_ClientHandle handle, const OVCCL_RtpConfig* config) override { return kNotBuilt; }
  OVCCL_ErrorCode StopRtpAudioCommunication(OVCCL_ClientHandle handle) override { return kNotBuilt; }
  OVCCL_ErrorCode HandleRtpAudio(OVCCL_ClientHandle handle, const void* packet, int32_t size) override { return kNotBuilt; }
  OVCCL_ErrorCode GetNegotiatedProtocol(OVCCL_ClientHandle handle, int32_t* protocol) override { return kNotBuilt; }
  OVCCL_ErrorCode GetClientStats(OVCCL_ClientHandle handle, OVCCL_ClientStats* stats) override { return kNotBuilt; }
  OVCCL_ErrorCode GetTalkingLevels(OVCCL_ClientHandle handle, OVCCL_TalkerLevel* talkers, uint32_t* count) override { return kNotBuilt; }
  OVCCL_ErrorCode SetSystemInfoField(OVCCL_ClientHandle handle, const char* key, const char* value) override { return kNotBuilt; }
  OVCCL_ErrorCode SetFecBitrate(OVCCL_ClientHandle handle, int32_t bitrate) override { return kNotBuilt; }
  OVCCL_ErrorCode SetFecDelay(OVCCL_ClientHandle handle, int32_t delay) override { return kNotBuilt; }
  OVCCL_ErrorCode SetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t latency) override { return kNotBuilt; }
  OVCCL_ErrorCode GetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t* latency) override { return kNotBuilt; }
  OVCCL_ErrorCode SetInputMute(OVCCL_ClientHandle handle, int32_t mute) override { return kNotBuilt; }
  OVCCL_ErrorCode SetOutputMute(OVCCL_ClientHandle handle, int32_t mute) override { return kNotBuilt; }
  OVCCL_ErrorCode GetInputMute(OVCCL_ClientHandle handle, int32_t* muted) override { return kNotBuilt; }
  OVCCL_ErrorCode GetOutputMute(OVCCL_ClientHandle handle, int32_t* muted) override { return kNotBuilt; }
  OVCCL_ErrorCode SetOutputVolume(OVCCL_ClientHandle handle, float volume) override { return kNotBuilt; }
  OVCCL_ErrorCode GetOutputVolume(OVCCL_ClientHandle handle, float* volume) override { return kNotBuilt; }
  OVCCL_ErrorCode UnitTest_SetFakeAudioConnection(int32_t on) override { return kNotBuilt; }
  OVCCL_ErrorCode GetUMI(const char** umi) override { return kNotBuilt; }
  OVCCL_ErrorCode JoinConference(OVCCL_ClientHandle handle, const void* conference_config) override { return kNotBuilt; }
  OVCCL_ErrorCode LeaveConference(OVCCL_ClientHandle handle) override { return kNotBuilt; }
  OVCCL_ErrorCode AddSipCustomHeader(OVCCL_ClientHandle handle, const char* key, const char* value) override { return kNotBuilt; }
  OVCCL_ErrorCode ClearSipCustomHeader(OVCCL_ClientHandle handle) override { return kNotBuilt; }
  OVCCL_ErrorCode SendSipInfoRequest(OVCCL_ClientHandle handle, void** message_handle, const char** content_type, const char* body) override { return kNotBuilt; }
  OVCCL_ErrorCode SendOutOfBandDtmf(OVCCL_ClientHandle handle, const char* codes, uint32_t duration) override { return kNotBuilt; }
  OVCCL_ErrorCode GetConferenceUri(OVCCL_ClientHandle handle, char* buffer, uint32_t size) override { return kNotBuilt; }
  OVCCL_ErrorCode GetAvailableDevices(OVCCL_Device* devices, uint32_t* count) override { return kNotBuilt; }
  OVCCL_ErrorCode GetDevice(OVCCL_DeviceId id, OVCCL_Device* device) override { return kNotBuilt; }
  OVCCL_ErrorCode GetFollowedDevice(OVCCL_DeviceId id, OVCCL_Direction direction, OVCCL_Device* device) override { return kNotBuilt; }
  OVCCL_ErrorCode GetCurrentInputDevice(OVCCL_Device* device) override { return kNotBuilt; }
  OVCCL_ErrorCode GetCurrentOutputDevice(OVCCL_Device* device, OVCCL_OutputFormat* renderer) override { return kNotBuilt; }
  OVCCL_ErrorCode SetPreferredDevice(OVCCL_DeviceId id) override { return kNotBuilt; }
  OVCCL_ErrorCode SetPreferredInputDevice(OVCCL_DeviceId id) override { return kNotBuilt; }
  OVCCL_ErrorCode SetPreferredOutputDevice(OVCCL_DeviceId id) override { return kNotBuilt; }
  OVCCL_ErrorCode SetPreferredOutputFormat(OVCCL_OutputFormat format) override { return kNotBuilt; }
  OVCCL_ErrorCode SetFileAudioDevice(const char* input_file, const char* output_file, OVCCL_OutputFormat rendering) override { return kNotBuilt; }
  OVCCL_ErrorCode PauseAudio() override { return kNotBuilt; }
  OVCCL_ErrorCode ResumeAudio() override { return kNotBuilt; }
  OVCCL_ErrorCode SetNetworkType(OVCCL_NetworkType type) override { return kNotBuilt; }
  OVCCL_ErrorCode GetDeviceDatabaseVersion(int32_t* major, int32_t* minor, int32_t* patch) override { return kNotBuilt; }
  OVCCL_ErrorCode SetDeviceDatabase(const void* database, uint32_t size) override { return kNotBuilt; }
  OVCCL_ErrorCode GetAudioStats(OVCCL_AudioStats* stats) override { return kNotBuilt; }
  OVCCL_ErrorCode SetAudioLogging(int32_t on) override { return kNotBuilt; }
  OVCCL_ErrorCode GetAudioLogging(int32_t* on) override { return kNotBuilt; }
  OVCCL_ErrorCode OpenWaveFile(const char* file_name, OVCCL_WaveHandle* wave) override { return kNotBuilt; }
  OVCCL_ErrorCode OpenWaveData(const void* data, uint32_t length, OVCCL_WaveHandle* wave) override { return kNotBuilt; }
  OVCCL_ErrorCode PlayWaveFile(OVCCL_WaveHandle wave, float volume, OVCCL_PlayWaveCallback callback, void* context) override { return kNotBuilt; }
  OVCCL_ErrorCode StopWaveFile(OVCCL_WaveHandle wave) override { return kNotBuilt; }
  OVCCL_ErrorCode CloseWaveFile(OVCCL_WaveHandle wave) override { return kNotBuilt; }
  OVCCL_ErrorCode StartInputTestRecord(OVCCL_AudioTestCallback callback, void* context) override { return kNotBuilt; }
  OVCCL_ErrorCode StartInputTestPlay(OVCCL_AudioTestCallback callback, void* context) override { return kNotBuilt; }
  OVCCL_ErrorCode StartOutputTest(OVCCL_AudioTestCallback callback, void* context) override { return kNotBuilt; }
  OVCCL_ErrorCode StopInputTest() override { return kNotBuilt; }
  OVCCL_ErrorCode StopOutputTest() override { return kNotBuilt; }
  OVCCL_ErrorCode CreateStateDump(OVCCL_ClientHandle handle, OVCCL_StateDump** dump) override { return kNotBuilt; }
  OVCCL_ErrorCode DeleteStateDump(OVCCL_StateDump* dump) override { return kNotBuilt; }
  OVCCL_ErrorCode CreateStateDumpBase64(OVCCL_ClientHandle handle, char** text, uint32_t* size) override { return kNotBuilt; }
  OVCCL_ErrorCode DeleteStateDumpBase64(char* text) override { return kNotBuilt; }
  OVCCL_ErrorCode CreateExtendedStateDump(OVCCL_ClientHandle handle, OVCCL_ExtendedStateDump* dump, const OVCCL_ExtendedStateDumpOptions* options) override { return kNotBuilt; }
 private:
  int32_t nextId_ = 1;
};

}  // namespace

std::unique_ptr<ClientCalls> CreateNotBuiltClientCalls() { return std::make_unique<ClientCallsNotBuilt>(); }

#ifdef OVCCL_WITHOUT_CLIENT_SIDE
std::unique_ptr<ClientCalls> CreateClientCalls(ConfLib&) { return CreateNotBuiltClientCalls(); }
#endif

}  // namespace OVConferenceClient
