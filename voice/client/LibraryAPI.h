// The one library object behind the inner interface: logging, the device manager, the library
// thread with its selector and timers, the network thread, the deferred callbacks, the trace
// logs, the audio test, the wave player and the set of live clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "Filum/Util/SelectorBackend.h"
#include "Filum/Util/StateDumper.h"
#include "Filum/Util/Thread.h"
#include "Filum/Util/ThreadSafeSelector.h"
#include "Filum/Util/Timer.h"
#include "voice/client/CallbackQueue.h"
#include "voice/client/Client.h"
#include "voice/client/ClientLogging.h"
#include "voice/client/GlobalLog.h"
#include "voice/client/NetworkThread.h"
#include "voice/client/NetworkTraceLog.h"
#include "voice/client/OVCL_Types.h"

namespace OVCL {

class AudioTest;
class DeviceManager;
class SubSystem;
class WavePlayer;

inline constexpr char kLibraryVersion[] = "2.8.1";

// Tests put a scripted sub-system in place of the system one; null restores it.
void SetSubSystemOverride(SubSystem* subsystem);

// The second internal settings record of a client: its statistics window in seconds.
struct ClientStatisticsWindow {
  int64_t seconds;
};

class LibraryAPI {
 public:
  LibraryAPI();
  virtual ~LibraryAPI();
  LibraryAPI(const LibraryAPI&) = delete;
  LibraryAPI& operator=(const LibraryAPI&) = delete;

  int32_t Initialize(const OVCL_LibraryConfig* config, const char* version, const OVCL_ProcessingSwitches* internal);
  void Shutdown();
  bool initialized() const { return initialized_.load(std::memory_order_acquire); }

  OVCL_Handle CreateClient(const ProbingSettings* probing, const ClientStatisticsWindow* window);
  void DestroyClient(OVCL_Handle handle);
  int32_t StartClient(OVCL_Handle handle);
  int32_t StopClient(OVCL_Handle handle);

  // Runs f on the live client of the handle under the shared client lock; 15 for a handle
  // that is not (or no longer) a live client.
  template <typename F>
  int32_t WithClient(OVCL_Handle handle, F&& f) {
    std::shared_lock<std::shared_mutex> guard(clientsLock_);
    auto* client = static_cast<Client*>(handle);
    if (clients_.count(client) == 0) return 15;
    return f(*client);
  }
  // True when the handle is a live client (under the shared client lock for the answer only).
  bool IsClient(OVCL_Handle handle);
  // The same inside WithClient, which holds the lock already.
  bool IsClientHeld(OVCL_Handle handle) { return clients_.count(static_cast<Client*>(handle)) != 0; }

  int32_t DoCallbacks();
  int32_t GetEventHandle(void** out);
  int32_t GetStats(OVCL_AudioStats* stats);
  int32_t SetAudioLogging(int32_t on);
  int32_t RegisterBackend(Filum::Util::AsyncSelectorBackend* backend);
  int32_t UnregisterBackend(Filum::Util::AsyncSelectorBackend* backend);

  int32_t GetAudioSubSystem(int32_t* subsystem);
  int32_t GetDeviceList(OVCL_DeviceInfo* devices, uint32_t* length);
  int32_t GetDevice(const OVCL_DeviceId* id, OVCL_DeviceInfo* device);
  int32_t GetFollowedDevice(const OVCL_DeviceId* id, int32_t direction, OVCL_DeviceInfo* device);
  int32_t GetNativeDeviceInfo(const OVCL_DeviceId* id, int32_t direction, void* nativeInfo);
  int32_t GetInputDevice(OVCL_DeviceId* device);
  int32_t GetOutputDevice(OVCL_DeviceId* device, uint32_t* format);
  int32_t SetDevice(const OVCL_DeviceId* input, const OVCL_DeviceId* output, OVCL_AsyncResultCallback callback,
                    void* context);
  int32_t SetInputDevice(const OVCL_DeviceId* id, OVCL_AsyncResultCallback callback, void* context);
  int32_t SetOutputDevice(const OVCL_DeviceId* id, OVCL_AsyncResultCallback callback, void* context);
  int32_t SetPreferredOutputFormat(uint32_t format);
  int32_t SetDeviceDatabase(const void* data, int32_t length);
  int32_t GetDeviceDatabaseVersion(int32_t* major, int32_t* minor, int32_t* patch);
  int32_t AddFileInputDevice(OVCL_DeviceId* id, const char* name, const char* fileName, int32_t repeat);
  int32_t AddFileOutputDevice(OVCL_DeviceId* id, const char* name, const char* fileName);
  int32_t RemDevice(const OVCL_DeviceId* id);
  int32_t AddAudioRef();
  int32_t RemAudioRef();
  int32_t PauseAudio();
  int32_t ResumeAudio();

  int32_t OpenWaveFile(void** out, const char* fileName);
  int32_t OpenWaveData(void** out, const void* data, int32_t length);
  int32_t OpenWaveData(void** out, const void* samples, int32_t length, const OVCL_WaveFormat& format);
  int32_t PlayWave(void* wave, const OVCL_DeviceId& device, float volume, OVCL_AsyncResultCallback callback,
                   void* context);
  int32_t StopWave(void* wave);
  int32_t CloseWave(void* wave);

  int32_t GetOutputVolume(float* volume);
  int32_t SetOutputVolume(float volume);
  int32_t StartMicTestPhase1(OVCL_AsyncResultCallback callback, void* context);
  int32_t StartMicTestPhase2(OVCL_AsyncResultCallback callback, void* context);
  int32_t StopMicTest();
  int32_t StartSpkTest(int32_t mode, OVCL_AsyncResultCallback callback, void* context);
  int32_t StopSpkTest();

  int32_t CreateStateDump(OVCL_Handle handle, OVCL_StateDump** out);

  // For tests: the library's message log and the callback queue.
  Filum::Util::LogFrontend* Log() { return logging_->Log(); }
  CallbackQueue& Callbacks() { return callbacks_; }
  DeviceManager* Devices() { return devices_.get(); }
  AudioTest* Tests() { return audioTest_.get(); }

 private:
  struct StartRecord {
    Filum::Util::EventBasedTimerDriver* timers;
    Filum::Util::ThreadSafeSelector* selector;
  };
  static void LibraryThread(Filum::Util::Thread* thread);

  void DumpState(const std::string& prefix, Filum::Util::StateDumper& dumper, OVCL_Handle filter);
  void StateDump(const std::string& path, Filum::Util::StateDumper& dumper);
  // The whole of one client's removal; the caller holds the library lock.
  void RemoveClientLocked(Client* client);

  std::set<Client*> clients_;
  std::map<Client*, std::unique_ptr<ClientLogging>> clientLogging_;
  std::shared_mutex clientsLock_;  // shared by client calls, exclusive while a client goes
  std::atomic<bool> initialized_{false};
  GlobalLog global_;
  Filum::Util::LogRouter* router_;
  CallbackQueue callbacks_;
  NTLManager ntl_;
  std::unique_ptr<ClientLogging> logging_;
  std::unique_ptr<DeviceManager> devices_;
  std::unique_ptr<Filum::Util::EventBasedTimerDriver> timers_;
  std::unique_ptr<NetworkThread> network_;
  std::unique_ptr<Filum::Util::Thread> thread_;
  std::unique_ptr<Filum::Util::ThreadSafeSelector> selector_;
  std::unique_ptr<AudioTest> audioTest_;
  std::unique_ptr<WavePlayer> wavePlayer_;
  std::recursive_mutex lock_;
};

}  // namespace OVCL
