// The library object's methods behind the client, device, wave, audio-test and dump exports,
// with the client factory, the tunnel registry and the library's picture of the devices.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "voice/api/ClientCalls.h"
#include "voice/api/ClientStatisticsCache.h"
#include "voice/api/client/ClientFactory.h"
#include "voice/api/client/OvclEngineAccess.h"
#include "voice/api/client/RtpClient.h"
#include "voice/api/client/TunnelApi.h"
#include "voice/client/OVCL_Types.h"

namespace OVConferenceClient {

class ConfLib;
class ApiCallLog;

// One object plays three roles: it carries out the exported calls, it is the library as an
// RtpClient sees it, and it listens to the statistics caches. Client handles serve as keys into
// the library's client map. In the dump calls handle 0 means the whole library, so it can't name a
// client there.
class ClientCallsImpl : public ClientCalls, public RtpClientLibrary, public ClientListener {
 public:
  // An audio test the host started; lives until its completion.
  struct AudioTest {
    // Lets code that holds only the record get back to the object that owns it, as a static
    // completion function has no object of its own.
    ClientCallsImpl* calls;
    // Supplied by the host together with context. Dump prints both addresses, so a test that never
    // completes can be recognised in a state dump.
    OVCCL_AudioTestCallback callback;
    int32_t kind;  // 1 record, 2 output, 3 play
    void* context;
  };
  struct DeviceRequest {
    // The device record is held by value, so the request doesn't depend on the list it was taken
    // from.
    OVCL_DeviceInfo record;
    int32_t kind;  // direction mask
    ClientCallsImpl* calls;
  };

  // Library is kept as a reference and engine as a plain pointer. This object owns neither, and
  // both must outlive its use of them.
  explicit ClientCallsImpl(ConfLib& library, ClientEngine* engine = nullptr);
  ~ClientCallsImpl() override;

  // Library life.
  int32_t InitializeTunnel(const OVCCL_Config& config) override;
  int32_t ShutdownTunnel() override;
  // Passes both values unchanged to the tunnel registry and returns its result; no lock is taken
  // at this level.
  int32_t OnTunnelTick(int64_t a, int64_t b) override { return tunnels_.OnTick(a, b); }
  // Gives access to the member itself, so the reference is valid only as long as this object.
  TunnelApi& Tunnels() { return tunnels_; }
  void ResetState() override;
  int32_t GetNextClientId() override { return factory_.GetNextClientId(); }
  // The id is of the exported type OVCCL_DeviceId, whereas the stored devices and the routing
  // handlers further down use the inner library's OVCL_DeviceId. Watch the prefix when passing ids
  // between them.
  void OnDeviceChange(uint32_t change, const OVCCL_DeviceId& id) override;
  // Covers this object's own state only. The complete library text comes from WriteState, which
  // calls this as one of its sections.
  void Dump(std::ostream& out, const std::string& prefix, const std::string& indent) override;

  // Clients.
  OVCCL_ErrorCode CreateClient(OVCCL_ClientHandle* handle) override;
  OVCCL_ErrorCode DestroyClient(OVCCL_ClientHandle handle) override;
  OVCCL_ErrorCode StartRtpAudioCommunication(OVCCL_ClientHandle handle, const OVCCL_RtpConfig* config) override;
  OVCCL_ErrorCode StopRtpAudioCommunication(OVCCL_ClientHandle handle) override;
  OVCCL_ErrorCode HandleRtpAudio(OVCCL_ClientHandle handle, const void* packet, int32_t size) override;
  OVCCL_ErrorCode GetNegotiatedProtocol(OVCCL_ClientHandle handle, int32_t* protocol) override;
  OVCCL_ErrorCode GetClientStats(OVCCL_ClientHandle handle, OVCCL_ClientStats* stats) override;
  OVCCL_ErrorCode GetTalkingLevels(OVCCL_ClientHandle handle, OVCCL_TalkerLevel* talkers, uint32_t* count) override;
  OVCCL_ErrorCode SetSystemInfoField(OVCCL_ClientHandle handle, const char* key, const char* value) override;
  OVCCL_ErrorCode SetFecBitrate(OVCCL_ClientHandle handle, int32_t bitrate) override;
  OVCCL_ErrorCode SetFecDelay(OVCCL_ClientHandle handle, int32_t delay) override;
  OVCCL_ErrorCode SetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t latency) override;
  OVCCL_ErrorCode GetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t* latency) override;
  OVCCL_ErrorCode SetInputMute(OVCCL_ClientHandle handle, int32_t mute) override;
  OVCCL_ErrorCode SetOutputMute(OVCCL_ClientHandle handle, int32_t mute) override;
  OVCCL_ErrorCode GetInputMute(OVCCL_ClientHandle handle, int32_t* muted) override;
  OVCCL_ErrorCode GetOutputMute(OVCCL_ClientHandle handle, int32_t* muted) override;
  OVCCL_ErrorCode SetOutputVolume(OVCCL_ClientHandle handle, float volume) override;
  OVCCL_ErrorCode GetOutputVolume(OVCCL_ClientHandle handle, float* volume) override;
  OVCCL_ErrorCode UnitTest_SetFakeAudioConnection(int32_t on) override;
  OVCCL_ErrorCode GetUMI(const char** umi) override;

  OVCCL_ErrorCode JoinConference(OVCCL_ClientHandle handle, const void* conferenceConfig) override;
  OVCCL_ErrorCode LeaveConference(OVCCL_ClientHandle handle) override;
  OVCCL_ErrorCode AddSipCustomHeader(OVCCL_ClientHandle handle, const char* key, const char* value) override;
  OVCCL_ErrorCode ClearSipCustomHeader(OVCCL_ClientHandle handle) override;
  OVCCL_ErrorCode SendSipInfoRequest(OVCCL_ClientHandle handle, void** messageHandle, const char** contentType,
                                     const char* body) override;
  OVCCL_ErrorCode SendOutOfBandDtmf(OVCCL_ClientHandle handle, const char* codes, uint32_t duration) override;
  OVCCL_ErrorCode GetConferenceUri(OVCCL_ClientHandle handle, char* buffer, uint32_t size) override;

  // Devices, database, waves, tests.
  OVCCL_ErrorCode GetAvailableDevices(OVCCL_Device* devices, uint32_t* count) override;
  OVCCL_ErrorCode GetDevice(OVCCL_DeviceId id, OVCCL_Device* device) override;
  OVCCL_ErrorCode GetFollowedDevice(OVCCL_DeviceId id, OVCCL_Direction direction, OVCCL_Device* device) override;
  OVCCL_ErrorCode GetCurrentInputDevice(OVCCL_Device* device) override;
  OVCCL_ErrorCode GetCurrentOutputDevice(OVCCL_Device* device, OVCCL_OutputFormat* renderer) override;
  OVCCL_ErrorCode SetPreferredDevice(OVCCL_DeviceId id) override;
  OVCCL_ErrorCode SetPreferredInputDevice(OVCCL_DeviceId id) override;
  OVCCL_ErrorCode SetPreferredOutputDevice(OVCCL_DeviceId id) override;
  OVCCL_ErrorCode SetPreferredOutputFormat(OVCCL_OutputFormat format) override;
  OVCCL_ErrorCode SetFileAudioDevice(const char* inputFile, const char* outputFile,
                                     OVCCL_OutputFormat rendering) override;
  OVCCL_ErrorCode PauseAudio() override;
  OVCCL_ErrorCode ResumeAudio() override;
  OVCCL_ErrorCode SetNetworkType(OVCCL_NetworkType type) override;
  OVCCL_ErrorCode GetDeviceDatabaseVersion(int32_t* major, int32_t* minor, int32_t* patch) override;
  OVCCL_ErrorCode SetDeviceDatabase(const void* database, uint32_t size) override;
  OVCCL_ErrorCode GetAudioStats(OVCCL_AudioStats* stats) override;
  OVCCL_ErrorCode SetAudioLogging(int32_t on) override;
  OVCCL_ErrorCode GetAudioLogging(int32_t* on) override;
  OVCCL_ErrorCode OpenWaveFile(const char* fileName, OVCCL_WaveHandle* wave) override;
  OVCCL_ErrorCode OpenWaveData(const void* data, uint32_t length, OVCCL_WaveHandle* wave) override;
  OVCCL_ErrorCode PlayWaveFile(OVCCL_WaveHandle wave, float volume, OVCCL_PlayWaveCallback callback,
                               void* context) override;
  OVCCL_ErrorCode StopWaveFile(OVCCL_WaveHandle wave) override;
  OVCCL_ErrorCode CloseWaveFile(OVCCL_WaveHandle wave) override;
  OVCCL_ErrorCode StartInputTestRecord(OVCCL_AudioTestCallback callback, void* context) override;
  OVCCL_ErrorCode StartInputTestPlay(OVCCL_AudioTestCallback callback, void* context) override;
  OVCCL_ErrorCode StartOutputTest(OVCCL_AudioTestCallback callback, void* context) override;
  OVCCL_ErrorCode StopInputTest() override;
  OVCCL_ErrorCode StopOutputTest() override;

  // Dumps.
  OVCCL_ErrorCode CreateStateDump(OVCCL_ClientHandle handle, OVCCL_StateDump** dump) override;
  // Takes only records made by CreateStateDump, since it frees the entries' bytes, the entry array
  // and the record itself. Null is refused with an error, not ignored.
  OVCCL_ErrorCode DeleteStateDump(OVCCL_StateDump* dump) override;
  // text is required and size may be null. The string belongs to the caller until it is given to
  // DeleteStateDumpBase64.
  OVCCL_ErrorCode CreateStateDumpBase64(OVCCL_ClientHandle handle, char** text, uint32_t* size) override;
  OVCCL_ErrorCode DeleteStateDumpBase64(char* text) override;
  // Both dump and options are required. Unlike CreateStateDump, this fills a struct the caller
  // provides and allocates only the data buffer inside it.
  OVCCL_ErrorCode CreateExtendedStateDump(OVCCL_ClientHandle handle, OVCCL_ExtendedStateDump* dump,
                                          const OVCCL_ExtendedStateDumpOptions* options) override;

  // RtpClientLibrary.
  Filum::Util::Lockable& LibraryLock() override;
  Filum::Util::TimerDriver* LibraryTimerDriver() override;
  Filum::Util::LogRouter* LibraryLogRouter() override;
  OVCL::GlobalLog* LibraryGlobalLog() override;
  // The list is empty, so this library names no additional log targets for its clients.
  std::vector<Filum::Util::LogTarget*> ClientLogTargets() override { return {}; }
  int32_t LogLevelMask() override;
  void OnClientLog(RtpClient& client, int32_t level, int64_t seconds, uint32_t microseconds, const char* source,
                   const char* messageId, const char* text) override;
  void OnClientStatusChanged(RtpClient& client, const ConfClientState& newStatus,
                             const ConfClientState& oldStatus) override;
  // The same object listens for the clients' statistics, so alarms and id changes arrive at the
  // two ClientListener methods below.
  ClientListener* LibraryClientListener() override { return this; }
  void StopAudioTests() override;
  // Hands out the stored pointer without passing ownership. The constructor's default argument is
  // null, so a caller shouldn't assume an engine was given.
  ClientEngine* Engine() override { return engine_; }

  // ClientListener of the statistics caches.
  void OnAlarmStatusChanged(void* client, uint32_t type, uint32_t severity) override;
  // The client arrives as an untyped pointer, so the implementation has to know its real type
  // before using it.
  void OnClientIdChanged(void* client, const std::string& id) override;

  // Builds the library's dump content for a client, or for the library with 0; throws the
  // error code as an int32_t on refusal.
  void BuildStateDump(OVCL::StateDumpContent& content, int32_t clientId);
  // Device routing, on the tick thread under the library lock.
  void OnDeviceAdded(const OVCL_DeviceId& id, int32_t direction);
  // These handlers take no lock of their own accord in the signature; the caller must already hold
  // the library lock, because they work with the shared device list and the current and preferred
  // devices.
  void OnDeviceRemoved(const OVCL_DeviceId& id, int32_t direction);
  void OnCurrentDeviceChanged(const OVCL_DeviceId& id, int32_t direction);
  void OnDeviceRoutingChange(const OVCL_DeviceId& id, int32_t direction, const OVCL_DeviceId& other);
  void OnDeviceRoutingChangeFallback(const OVCL_DeviceId& id, int32_t direction);
  void ApplyRoutingChange(const OVCL_DeviceId& id, int32_t direction);
  void ReapplyPreferredDevice(const OVCL_DeviceId& id, int32_t direction);
  bool IsPreferredDevice(const OVCL_DeviceId& id, int32_t direction) const;
  bool IsCurrentDevice(const OVCL_DeviceId& id) const;
  int32_t SelectInnerDevice(const OVCL_DeviceId& id, int32_t direction);
  void StopAudioTest(int32_t direction);
  // The three completion functions are static because they are passed as plain function pointers
  // with a context. They have no object, so everything they need must be reachable from context,
  // which has to stay valid until the completion arrives.
  static void OnSetDeviceDone(OVCL_Result result, void* context);
  static void OnAudioTestDone(OVCL_Result result, void* context);
  static void OnPlayWaveDone(OVCL_Result result, void* context);

  ConfLib& Library() { return library_; }
  // Returns the live vector, not a copy. Later device changes show through the reference and can
  // invalidate iterators taken from it.
  const std::vector<OVCL_DeviceId>& DeviceList() const { return devices_; }
  int32_t AudioTestState() const { return audioTestState_; }
  // How many stops the device handling asked of the inner library; with the state setter, for
  // tests of which change stops which test.
  int AudioTestStops() const { return audioTestStops_; }
  // Changes the number only; it neither starts nor stops a test, and it leaves the stop counter
  // alone.
  void SetAudioTestStateForTest(int32_t state) { audioTestState_ = state; }

 private:
  // Declared here without a body, so a source file that calls it must also see the definition. The
  // operation is a template parameter, so a lambda can be passed without wrapping it in
  // std::function.
  template <typename Scope, typename F>
  OVCCL_ErrorCode WithClient(Scope& scope, OVCCL_ClientHandle handle, bool stateTest, const char* lookupText, F&& op);
  // The attribute lets the compiler check arguments against the format. In a member function the
  // hidden this counts as argument 1, so the format is number 2 and the variable arguments start
  // at 3.
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  OVCCL_ErrorCode SetPreferred(OVCCL_DeviceId id, int32_t kind, const char* scopeName, const char* argument);
  // Returns a raw pointer, so each request has to be given back through DeleteDeviceRequest once
  // it is finished with.
  DeviceRequest* NewDeviceRequest(const OVCL_DeviceInfo& record, int32_t kind);
  static void DeleteDeviceRequest(DeviceRequest* request);
  void DropDeviceRequests();
  void ForgetTest(AudioTest* test);
  void ForgetTests();
  OVCCL_ErrorCode StartAudioTest(int32_t kind, OVCCL_AudioTestCallback callback, void* context,
                                 const char* scopeName, const char* format);
  // Lets the int32_t error codes thrown by BuildStateDump pass through. Call it from inside a try
  // block, as CreateStateDump does, so that they don't reach the host.
  OVCCL_ErrorCode CreateStateDumpList(OVCCL_ClientHandle handle, OVCCL_StateDump** dump);
  // Expects the library lock to be held, since it walks the client map and reads shared state.
  // BuildStateDump takes the lock before calling it.
  void WriteState(std::ostream& out, const std::string& prefix, const std::string& indent, int32_t clientId);

  // Members are constructed in the order they are declared and destroyed in reverse. The library
  // reference is therefore bound before the factory and the tunnel registry are built, and a
  // reordering would change that.
  ConfLib& library_;
  ClientEngine* engine_;
  ConfClientFactory factory_;
  TunnelApi tunnels_;
  // Plain flag without its own synchronisation; it appears in Dump as 1 or 0, as does
  // audioLogging_.
  bool fakeAudioConnection_ = false;
  int32_t networkType_ = 0;
  bool audioLogging_ = false;
  int32_t audioTestState_ = 0;
  int audioTestStops_ = 0;
  // The unique_ptr owns the test, and the raw pointer key allows a lookup by address. Dump reads
  // through the key, so it must be the address of the object its value owns. Erasing an entry
  // frees the test and leaves other copies of that pointer dangling.
  std::map<AudioTest*, std::unique_ptr<AudioTest>> outstandingTests_;
  // Dump lists the ids in the order they are stored here.
  std::vector<OVCL_DeviceId> devices_;
  // The braces value-initialise both current ids, so comparing or printing them before the first
  // device is set reads defined contents.
  OVCL_DeviceId currentInput_{};
  OVCL_DeviceId currentOutput_{};
  OVCL_DeviceInfo preferredInput_;
  OVCL_DeviceInfo preferredOutput_;
};

}  // namespace OVConferenceClient
