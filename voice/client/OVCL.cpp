/*
 * Implements the flat C functions as thin forwards to one heap-allocated library object, kept in a
 * process-wide holder. Initialisation creates that object or reuses the present one, and shutdown
 * withdraws and deletes it; both change the pointer under the holder's lock. Between the two, most
 * calls pass one of two gates: LibraryForm answers 2 unless an initialised object exists, and
 * ClientForm adds the handle check and runs the call on the client it finds. Creating and
 * destroying clients ask only that the object exists, and a few functions need no object at all.
 */
#include "voice/client/OVCL.h"

#include <atomic>
#include <mutex>
#include <new>

#include "voice/client/LibraryAPI.h"
#include "voice/client/LibraryStateDumpers.h"
#include "voice/client/OVCL_Text.h"

namespace OVCL {

namespace {

// The process-wide holder of the library object. The pointer is read without the lock by
// every call; only initialisation and shutdown change it.
struct Holder {
  int32_t sharingMode = 2;
  // Stored with release and loaded with acquire, so a thread that sees the pointer also sees a
  // fully constructed object. Non-null means only that the object exists; Initialised() also asks
  // the object itself.
  std::atomic<LibraryAPI*> library{nullptr};
  // Changed only under the lock. It counts initialise calls, whatever Initialize then answers:
  // three calls leave 3, and a single shutdown takes it straight to 0.
  int32_t count = 0;
  // Makes the test for null and the creation one step, so two threads initialising at once end up
  // with the same object.
  std::mutex lock;
  // Covers a process that ends without OVCL_Shutdown. After a shutdown the exchange yields null,
  // which delete ignores.
  ~Holder() { delete library.exchange(nullptr); }
};

// A function-local static is built on first use, and by one thread only, so even a call from
// another file's static initialiser finds a constructed holder.
Holder& TheHolder() {
  static Holder holder;
  return holder;
}

// Null stands for two cases, no object and an object not yet initialised, which callers cannot
// tell apart. The pointer is loaded once, so the object tested is the one returned.
LibraryAPI* Initialised() {
  LibraryAPI* library = TheHolder().library.load(std::memory_order_acquire);
  return library != nullptr && library->initialized() ? library : nullptr;
}

// Gate for calls on the library as a whole. Without an initialised object the callable is not run,
// so out parameters stay as they were and the answer is 2; otherwise the callable's result is
// passed on unchanged.
template <typename F>
OVCL_Result LibraryForm(F&& f) {
  LibraryAPI* library = Initialised();
  return library == nullptr ? 2 : f(*library);
}

// Unknown handles answer 15: the handle is looked up among the live clients, which a client
// stays among for the length of the call.
template <typename F>
OVCL_Result ClientForm(OVCL_Handle handle, F&& f) {
  // The library is tested before the handle: a null handle answers 2 before initialisation and 15
  // after it.
  LibraryAPI* library = Initialised();
  if (library == nullptr) return 2;
  if (handle == nullptr) return 15;
  // The callable must not keep the client reference, whose lifetime is assured only for this call.
  // The lambdas below capture their arguments by reference, so they must not outlive it either.
  return library->WithClient(handle, std::forward<F>(f));
}

}  // namespace

// Leaves out the initialised test, so it can return an object for which LibraryForm still answers
// 2. The holder keeps ownership; the pointer ends with OVCL_Shutdown.
LibraryAPI* CurrentLibrary() { return TheHolder().library.load(std::memory_order_acquire); }

}  // namespace OVCL

using OVCL::Client;
using OVCL::ClientForm;
using OVCL::LibraryAPI;
using OVCL::LibraryForm;

// ---- Library.

OVCL_Result OVCL_Initialize(const OVCL_LibraryConfig* config, const char* version) {
  return OVCL_InitializeInternal(config, version, nullptr);
}

// Works in two steps: finds or creates the object under the lock, then calls Initialize on it with
// the lock released. A repeated call reaches the same object and runs Initialize again, so that
// method decides what a second configuration does. If Initialize fails, the object stays in the
// holder and the next call reuses it.
OVCL_Result OVCL_InitializeInternal(const OVCL_LibraryConfig* config, const char* version,
                                    const OVCL_ProcessingSwitches* internal) {
  auto& holder = OVCL::TheHolder();
  LibraryAPI* library = nullptr;
  {
    std::lock_guard<std::mutex> guard(holder.lock);
    library = holder.library.load();
    if (library == nullptr) {
      // With nothrow, lack of memory gives null instead of an exception leaving a C function. The
      // null is stored, which leaves the holder empty, the caller gets 33, and a later call tries
      // the allocation again.
      library = new (std::nothrow) LibraryAPI();
      holder.library.store(library, std::memory_order_release);
      holder.count = 1;
    } else {
      ++holder.count;
    }
  }
  if (library == nullptr) return 33;
  return library->Initialize(config, version, internal);
}

// Does nothing when there is no object, so a second shutdown in a row is harmless. The lock is
// held to the end: an initialise call arriving meanwhile waits, then finds null and creates a new
// object.
void OVCL_Shutdown() {
  auto& holder = OVCL::TheHolder();
  std::lock_guard<std::mutex> guard(holder.lock);
  LibraryAPI* library = holder.library.load();
  if (library == nullptr) return;
  library->Shutdown();
  // Sharing mode 2: the count does not keep the object.
  holder.library.store(nullptr, std::memory_order_release);
  holder.count = 0;
  // Comes last, after the null store, so that calls starting from then on find no object and are
  // refused instead of reaching freed memory.
  delete library;
}

const char* OVCL_GetVersion() { return OVCL::kLibraryVersion; }

// Needs no library object, so the 2 or 33 of a failed start can be turned into text as well.
const char* OVCL_ErrorToString(int32_t code) { return OVCL::ErrorToString(code); }

OVCL_Result OVCL_DoCallbacks() {
  return LibraryForm([](LibraryAPI& l) { return l.DoCallbacks(); });
}

OVCL_Result OVCL_GetEventHandle(void** event) {
  return LibraryForm([&](LibraryAPI& l) { return l.GetEventHandle(event); });
}

OVCL_Result OVCL_SetAudioLogging(int32_t on) {
  return LibraryForm([&](LibraryAPI& l) { return l.SetAudioLogging(on); });
}

OVCL_Result OVCL_GetStats(OVCL_AudioStats* stats) {
  return LibraryForm([&](LibraryAPI& l) { return l.GetStats(stats); });
}

OVCL_Result OVCL_RegisterBackend(Filum::Util::AsyncSelectorBackend* backend) {
  return LibraryForm([&](LibraryAPI& l) { return l.RegisterBackend(backend); });
}

OVCL_Result OVCL_UnregisterBackend(Filum::Util::AsyncSelectorBackend* backend) {
  return LibraryForm([&](LibraryAPI& l) { return l.UnregisterBackend(backend); });
}

OVCL_Result OVCL_CreateStateDump(OVCL_Handle handle, OVCL_StateDump** out) {
  // The handle goes to the library method as it is, without ClientForm, so a null handle is not
  // refused here and its meaning is settled there.
  return LibraryForm([&](LibraryAPI& l) { return l.CreateStateDump(handle, out); });
}

// Does not pass the library gate, so a list handed in after shutdown is not refused with 2. A null
// list is an error, 15, and not an empty list.
OVCL_Result OVCL_FreeStateDump(OVCL_StateDump* list) {
  if (list == nullptr) return 15;
  OVCL::FreeStateDumpList(list);
  return 0;
}

// ---- Clients.

OVCL_Handle OVCL_CreateClient() { return OVCL_CreateClientInternal(nullptr, nullptr); }

OVCL_Handle OVCL_CreateClientInternal(const OVCL::ProbingSettings* probing,
                                      const OVCL::ClientStatisticsWindow* window) {
  // No result code can be returned here, so a missing library shows as a null handle. The
  // initialised test is not made; an object that exists but is not initialised still gets the
  // CreateClient call.
  LibraryAPI* library = OVCL::CurrentLibrary();
  return library == nullptr ? nullptr : library->CreateClient(probing, window);
}

// Without a library object this silently does nothing. As with creation, only the object's
// existence is tested, so a client can be given up while other calls answer 2.
void OVCL_DestroyClient(OVCL_Handle handle) {
  if (LibraryAPI* library = OVCL::CurrentLibrary()) library->DestroyClient(handle);
}

OVCL_Result OVCL_StartClient(OVCL_Handle handle) {
  // Starting and stopping are methods of the library, not of the client, so the raw handle is
  // passed on and checking it is left to them.
  return LibraryForm([&](LibraryAPI& l) { return l.StartClient(handle); });
}

OVCL_Result OVCL_StopClient(OVCL_Handle handle) {
  return LibraryForm([&](LibraryAPI& l) { return l.StopClient(handle); });
}

OVCL_Result OVCL_Configure(OVCL_Handle handle, const OVCL_ClientConfig* config) {
  return OVCL_ConfigureInternal(handle, config, nullptr);
}

OVCL_Result OVCL_ConfigureInternal(OVCL_Handle handle, const OVCL_ClientConfig* config, const void* internal) {
  return ClientForm(handle, [&](Client& c) { return c.Configure(config, internal); });
}

OVCL_Result OVCL_ReceiveCapsule(OVCL_Handle handle, const void* data, int32_t size) {
  // The order of the checks fixes the answer: library 2, handle 15, data 15, size 14. A null
  // buffer with size 0 therefore answers 15. The lambda has no declared return type, so
  // ReceiveCapsule must go on returning the same type as the literals, int, or this stops
  // compiling.
  return ClientForm(handle, [&](Client& c) {
    if (data == nullptr) return 15;
    if (size <= 0) return 14;  // a negative size is no packet either
    // The size is at least 1 here. Without the test above, the cast would turn -1 into 4294967295.
    return c.ReceiveCapsule(static_cast<const uint8_t*>(data), static_cast<uint32_t>(size));
  });
}

OVCL_Result OVCL_SendPackets(OVCL_Handle handle, const void* data, int32_t size) {
  // Uses the same checks in the same order as OVCL_ReceiveCapsule; keep the two alike, since the
  // cast to unsigned depends on them here too.
  return ClientForm(handle, [&](Client& c) {
    if (data == nullptr) return 15;
    if (size <= 0) return 14;
    return c.SendPacketBuffer(static_cast<const uint8_t*>(data), static_cast<uint32_t>(size));
  });
}

OVCL_Result OVCL_GetClientStats(OVCL_Handle handle, OVCL_ClientStats* stats) {
  return ClientForm(handle, [&](Client& c) { return c.GetStats(stats); });
}

OVCL_Result OVCL_GetClientTotals(OVCL_Handle handle, OVCL_ClientTotals* totals) {
  return ClientForm(handle, [&](Client& c) { return c.GetTotals(totals); });
}

OVCL_Result OVCL_GetClientProtocol(OVCL_Handle handle, int32_t* protocol) {
  return ClientForm(handle, [&](Client& c) { return c.GetProtocol(protocol); });
}

OVCL_Result OVCL_GetTalkers(OVCL_Handle handle, OVCL_Talker* talkers, uint32_t* count) {
  return ClientForm(handle, [&](Client& c) { return c.GetTalkers(talkers, count); });
}

OVCL_Result OVCL_GetClientField(OVCL_Handle handle) {
  // The stored error is returned as the result itself, so a 2 or 15 reads the same as the gate's
  // own answers for no library and for a bad handle.
  return ClientForm(handle, [](Client& c) { return c.lastError(); });
}

OVCL_Result OVCL_ClientReserved(OVCL_Handle handle, int32_t a, int32_t b) {
  return ClientForm(handle, [&](Client& c) { return c.Reserved(a, b); });
}

// ---- Client settings.

OVCL_Result OVCL_Mute(OVCL_Handle handle, int32_t mute) {
  return ClientForm(handle, [&](Client& c) { return c.Mute(mute != 0); });
}

OVCL_Result OVCL_MuteMic(OVCL_Handle handle, int32_t mute) {
  // Every non-zero value mutes, so 2 and -1 count as on, as they do in OVCL_Mute.
  return ClientForm(handle, [&](Client& c) { return c.MuteMic(mute != 0); });
}

OVCL_Result OVCL_GetMuteMicHardware(OVCL_Handle handle, bool* mute) {
  return ClientForm(handle, [&](Client& c) { return c.GetMuteMicHardware(mute); });
}

OVCL_Result OVCL_GetOutputVolume(OVCL_Handle handle, float* volume) {
  // A null handle selects the library's volume and is no error here. The branch has to stand
  // before ClientForm, which would answer 15.
  if (handle == nullptr) return LibraryForm([&](LibraryAPI& l) { return l.GetOutputVolume(volume); });
  return ClientForm(handle, [&](Client& c) { return c.GetOutputVolume(volume); });
}

OVCL_Result OVCL_SetOutputVolume(OVCL_Handle handle, float volume) {
  // Same choice by handle as in the getter. The volume's range is not checked on either path
  // before it is passed on.
  if (handle == nullptr) return LibraryForm([&](LibraryAPI& l) { return l.SetOutputVolume(volume); });
  return ClientForm(handle, [&](Client& c) { return c.SetOutputVolume(volume); });
}

OVCL_Result OVCL_SendInbandDTMF(OVCL_Handle handle, const uint32_t* tones, uint32_t count) {
  return ClientForm(handle, [&](Client& c) { return c.SendInbandDTMF(tones, count); });
}

OVCL_Result OVCL_CancelInbandDTMF(OVCL_Handle handle) {
  return ClientForm(handle, [](Client& c) { return c.CancelInbandDTMF(); });
}

OVCL_Result OVCL_SendOutOfBandDtmf(OVCL_Handle handle, const char* codes, uint32_t duration) {
  return ClientForm(handle, [&](Client& c) { return c.SendOutOfBandDtmf(codes, duration); });
}

OVCL_Result OVCL_SetDownlinkMinimumLatency(OVCL_Handle handle, int32_t latency) {
  return ClientForm(handle, [&](Client& c) { return c.SetDownlinkMinimumLatency(latency); });
}

OVCL_Result OVCL_GetDownlinkMinimumLatencyRange(int32_t* minimum, int32_t* maximum, int32_t* def) {
  // A static method, so the range can be asked for before initialisation and without a client.
  return Client::GetDownlinkMinimumLatencyRange(minimum, maximum, def);
}

OVCL_Result OVCL_SetFecBitrate(OVCL_Handle handle, int32_t bitrate) {
  return ClientForm(handle, [&](Client& c) { return c.SetFecBitrate(bitrate); });
}

OVCL_Result OVCL_SetFecDelay(OVCL_Handle handle, int32_t delay) {
  return ClientForm(handle, [&](Client& c) { return c.SetFecDelay(delay); });
}

OVCL_Result OVCL_SetMaxSilenceDuration(OVCL_Handle handle, int32_t seconds) {
  return ClientForm(handle, [&](Client& c) { return c.SetMaxSilenceDuration(seconds); });
}

OVCL_Result OVCL_SetMinProbeDuration(OVCL_Handle handle, int32_t milliseconds) {
  return ClientForm(handle, [&](Client& c) { return c.SetMinProbeDuration(milliseconds); });
}

OVCL_Result OVCL_UpdateNetworkProbing(OVCL_Handle handle, int32_t event) {
  return ClientForm(handle, [&](Client& c) { return c.UpdateNetworkProbing(event); });
}

OVCL_Result OVCL_SetID(OVCL_Handle handle, uint64_t id) {
  return ClientForm(handle, [&](Client& c) { return c.SetID(id); });
}

OVCL_Result OVCL_SetRotation(OVCL_Handle handle, int32_t rotation) {
  return ClientForm(handle, [&](Client& c) { return c.SetRotation(rotation); });
}

OVCL_Result OVCL_StartBridging(OVCL_Handle handle, OVCL_Handle other) {
  LibraryAPI* library = OVCL::CurrentLibrary();
  return ClientForm(handle, [&](Client& c) {
    // The cast below cannot tell a client from a stale pointer, so the second handle must first be
    // one the library holds. Null skips this test and reaches StartBridging, which gives it its
    // meaning. IsClientHeld runs inside WithClient, so it must not wait for a lock that WithClient
    // keeps during the callable.
    if (other != nullptr && !library->IsClientHeld(other)) return 15;
    return c.StartBridging(static_cast<Client*>(other));
  });
}

OVCL_Result OVCL_StopBridging(OVCL_Handle handle, OVCL_Handle other) {
  LibraryAPI* library = OVCL::CurrentLibrary();
  return ClientForm(handle, [&](Client& c) {
    // Same rule as for starting: null is passed on to the client, and any other handle must be
    // held or the answer is 15.
    if (other != nullptr && !library->IsClientHeld(other)) return 15;
    return c.StopBridging(static_cast<Client*>(other));
  });
}

OVCL_Result OVCL_ConfigureLatencyDebugging(OVCL_Handle handle, int32_t txEnable, int32_t history, int32_t logAtLevel) {
  return ClientForm(handle,
                    [&](Client& c) { return c.ConfigureLatencyDebugging(txEnable != 0, history, logAtLevel); });
}

// ---- Devices.

OVCL_Result OVCL_GetAudioSubSystem(int32_t* subsystem) {
  return LibraryForm([&](LibraryAPI& l) { return l.GetAudioSubSystem(subsystem); });
}

OVCL_Result OVCL_GetDeviceList(OVCL_DeviceInfo* devices, uint32_t* length) {
  return LibraryForm([&](LibraryAPI& l) { return l.GetDeviceList(devices, length); });
}

OVCL_Result OVCL_GetDevice(OVCL_DeviceId id, OVCL_DeviceInfo* device) {
  // The id arrives by value and goes on by address. That address is valid only until this function
  // returns, so the library method must copy an id it wants to keep; the same holds for the other
  // calls here that pass &id.
  return LibraryForm([&](LibraryAPI& l) { return l.GetDevice(&id, device); });
}

OVCL_Result OVCL_GetFollowedDevice(OVCL_DeviceId id, int32_t direction, OVCL_DeviceInfo* device) {
  return LibraryForm([&](LibraryAPI& l) { return l.GetFollowedDevice(&id, direction, device); });
}

OVCL_Result OVCL_GetNativeDeviceInfo(OVCL_DeviceId id, int32_t direction, void* nativeInfo) {
  return LibraryForm([&](LibraryAPI& l) { return l.GetNativeDeviceInfo(&id, direction, nativeInfo); });
}

OVCL_Result OVCL_GetInputDevice(OVCL_DeviceId* device) {
  return LibraryForm([&](LibraryAPI& l) { return l.GetInputDevice(device); });
}

OVCL_Result OVCL_GetOutputDevice(OVCL_DeviceId* device, uint32_t* outputFormat) {
  return LibraryForm([&](LibraryAPI& l) { return l.GetOutputDevice(device, outputFormat); });
}

OVCL_Result OVCL_SetDevice(OVCL_DeviceId input, OVCL_DeviceId output, OVCL_AsyncResultCallback callback,
                           void* context) {
  // Both addresses end with this call, while the outcome is reported through the callback. Work
  // that goes on after the return needs its own copies of the ids.
  return LibraryForm([&](LibraryAPI& l) { return l.SetDevice(&input, &output, callback, context); });
}

OVCL_Result OVCL_SetInputDevice(OVCL_DeviceId id, OVCL_AsyncResultCallback callback, void* context) {
  return LibraryForm([&](LibraryAPI& l) { return l.SetInputDevice(&id, callback, context); });
}

OVCL_Result OVCL_SetOutputDevice(OVCL_DeviceId id, OVCL_AsyncResultCallback callback, void* context) {
  return LibraryForm([&](LibraryAPI& l) { return l.SetOutputDevice(&id, callback, context); });
}

OVCL_Result OVCL_SetPreferredOutputFormat(uint32_t format) {
  return LibraryForm([&](LibraryAPI& l) { return l.SetPreferredOutputFormat(format); });
}

OVCL_Result OVCL_SetDeviceDatabase(const void* data, int32_t length) {
  return LibraryForm([&](LibraryAPI& l) { return l.SetDeviceDatabase(data, length); });
}

OVCL_Result OVCL_GetDeviceDatabaseVersion(int32_t* major, int32_t* minor, int32_t* patch) {
  return LibraryForm([&](LibraryAPI& l) { return l.GetDeviceDatabaseVersion(major, minor, patch); });
}

// The library method takes the id first.
OVCL_Result OVCL_AddFileInputDevice(const char* name, const char* fileName, int32_t repeat, OVCL_DeviceId* guid) {
  return LibraryForm([&](LibraryAPI& l) { return l.AddFileInputDevice(guid, name, fileName, repeat); });
}

OVCL_Result OVCL_AddFileOutputDevice(const char* name, const char* fileName, OVCL_DeviceId* guid) {
  return LibraryForm([&](LibraryAPI& l) { return l.AddFileOutputDevice(guid, name, fileName); });
}

OVCL_Result OVCL_RemDevice(OVCL_DeviceId id) {
  return LibraryForm([&](LibraryAPI& l) { return l.RemDevice(&id); });
}

OVCL_Result OVCL_AddAudioRef() {
  // Any counting happens in the library object; the holder's count of initialise calls is not
  // touched.
  return LibraryForm([](LibraryAPI& l) { return l.AddAudioRef(); });
}

OVCL_Result OVCL_RemAudioRef() {
  return LibraryForm([](LibraryAPI& l) { return l.RemAudioRef(); });
}

OVCL_Result OVCL_PauseAudio() {
  return LibraryForm([](LibraryAPI& l) { return l.PauseAudio(); });
}

OVCL_Result OVCL_ResumeAudio() {
  return LibraryForm([](LibraryAPI& l) { return l.ResumeAudio(); });
}

// ---- Waves.

OVCL_Result OVCL_OpenWaveFile(void** wave, const char* fileName) {
  return LibraryForm([&](LibraryAPI& l) { return l.OpenWaveFile(wave, fileName); });
}

OVCL_Result OVCL_OpenWaveData(void** wave, const void* data, int32_t length) {
  return LibraryForm([&](LibraryAPI& l) { return l.OpenWaveData(wave, data, length); });
}

OVCL_Result OVCL_OpenWaveDataFormat(void** wave, const void* samples, int32_t length, OVCL_WaveFormat spec) {
  // Picks the overload that takes a format, so the caller describes the samples; OVCL_OpenWaveData
  // passes no format along.
  return LibraryForm([&](LibraryAPI& l) { return l.OpenWaveData(wave, samples, length, spec); });
}

OVCL_Result OVCL_PlayWave(void* wave, OVCL_DeviceId device, float volume, OVCL_AsyncResultCallback callback,
                          void* context) {
  return LibraryForm([&](LibraryAPI& l) { return l.PlayWave(wave, device, volume, callback, context); });
}

OVCL_Result OVCL_PlayWaveFile(void* wave, float volume, OVCL_AsyncResultCallback callback, void* context) {
  // Goes through OVCL_PlayWave, so the library gate is applied there, once, and both ways of
  // playing share one path.
  return OVCL_PlayWave(wave, OVCL_NO_DEVICE, volume, callback, context);
}

OVCL_Result OVCL_StopWaveFile(void* wave) {
  return LibraryForm([&](LibraryAPI& l) { return l.StopWave(wave); });
}

OVCL_Result OVCL_CloseWaveFile(void* wave) {
  return LibraryForm([&](LibraryAPI& l) { return l.CloseWave(wave); });
}

// ---- Tests.

OVCL_Result OVCL_StartMicTestPhase1(OVCL_AsyncResultCallback callback, void* context) {
  return LibraryForm([&](LibraryAPI& l) { return l.StartMicTestPhase1(callback, context); });
}

OVCL_Result OVCL_StartMicTestPhase2(OVCL_AsyncResultCallback callback, void* context) {
  // The order of the two phases is not enforced here: a second phase without a first still reaches
  // the library method.
  return LibraryForm([&](LibraryAPI& l) { return l.StartMicTestPhase2(callback, context); });
}

OVCL_Result OVCL_StopMicTest() {
  return LibraryForm([](LibraryAPI& l) { return l.StopMicTest(); });
}

OVCL_Result OVCL_StartSpkTest(int32_t mode, OVCL_AsyncResultCallback callback, void* context) {
  // The mode is passed on unchecked, so refusing an unknown value is up to StartSpkTest.
  return LibraryForm([&](LibraryAPI& l) { return l.StartSpkTest(mode, callback, context); });
}

OVCL_Result OVCL_StopSpkTest() {
  return LibraryForm([](LibraryAPI& l) { return l.StopSpkTest(); });
}
