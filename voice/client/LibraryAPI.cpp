/*
 * Implements the library object behind the voice client API: it logs each request, checks
 * arguments and state, and passes the work to the device manager, wave player, audio tests,
 * network thread or a client. Initialize builds these parts and starts one library thread, which
 * waits on a shared selector, drains the task queues and runs due timers. Shutdown takes them down
 * in an order that keeps each part alive until its users are gone. The recursive lock_ serialises
 * most calls, and clientsLock_ separately guards the set of clients. State dumps can be made at
 * any time, even before initialization.
 */
#include "voice/client/LibraryAPI.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "Filum/Util/ApiCallLog.h"
#include "Filum/Util/SystemInfo.h"
#include "voice/client/AudioTest.h"
#include "voice/client/LibraryStateDumpers.h"
#include "voice/client/OVCL_ApiLog.h"
#include "voice/client/OVCL_Text.h"
#include "voice/client/WavePlayer.h"
#include "voice/client/ZipArchive.h"
#include "voice/devices/DeviceManager.h"

namespace OVCL {

using Filum::Util::ApiCallLog;
using Filum::Util::DEBUG;
using Filum::Util::ERROR;
using Filum::Util::INFO;
using Filum::Util::NOTICE;

namespace {

// Atomic because it can be set from any thread without lock_. Initialize reads it once, so a
// change made later takes effect only at the next Initialize.
std::atomic<SubSystem*> g_subsystemOverride{nullptr};

// The call log keeps the name's pointer: a literal.
#define LIB_NAME(method) "OVCL::LibraryAPI::" method

std::string Pointer(const void* p) { return FormatLogValue(p); }

// The device manager's failure codes as the library reports them.
int32_t MapDeviceManagerError(int32_t code) {
  // Reached only with a nonzero code. Several codes keep a result of their own, for example 9
  // becomes 21, and whatever is not listed becomes 28.
  switch (code) {
    case 2:
      return 23;
    case 9:
      return 21;
    case 11:
      return 25;
    case 12:
      return 14;
    case 13:
      return 29;
    default:
      return 28;
  }
}

// Both ends are included, so 0.0 and 4.0 pass, while 4.1, -0.5, infinity and NaN are refused.
bool VolumeAccepted(float volume) { return !std::isnan(volume) && volume >= 0.0f && volume <= 4.0f; }

}  // namespace

void SetSubSystemOverride(SubSystem* subsystem) { g_subsystemOverride.store(subsystem); }

// router_ is taken from global_, which therefore has to be declared before it in the class. Both
// targets are created first, because the ClientLogging built below receives global_ and may look
// for them.
LibraryAPI::LibraryAPI() : router_(global_.Router()) {
  global_.CreateGlobalTarget(INFO);
  global_.CreateServiceProviderTarget();
  ClientLogging::Names names;
  names.log = "OVCL_Library";
  names.apiLog = kLibraryApiLogName;
  names.fileTarget = "OVCL Library";
  logging_ = std::make_unique<ClientLogging>(router_, &callbacks_, &global_, names);
  global_.GlobalTarget().AddChannel(logging_->Channel());
  global_.GlobalTarget().AddChannel(logging_->ApiChannel());
  // The two channels were added to a target the router already knew, so the routes are rebuilt to
  // take them in.
  router_->RebuildRoutes();
  // The router is shared by the whole process, so another holder of a GlobalLog may have started
  // its writer already.
  if (!router_->IsWriterRunning()) router_->StartWriterThread();
}

LibraryAPI::~LibraryAPI() {
  // The host unloaded the library without shutting it down: say so and shut down, so no
  // thread outlives the object.
  if (initialized()) {
    logging_->Log()->Log("OVCLLIB06", ERROR, "The OVCL library was not shut down correctly: call OVCL_Shutdown");
    Shutdown();
  }
  // This choice affects only the message. The writer thread belongs to the shared router, whose
  // destructor stops it once the last GlobalLog handle goes.
  if (router_->IsWriterRunning()) {
    logging_->Log()->LogDebug("Shutdown : Stopping logger auto-tick");
  } else {
    logging_->Log()->LogDebug("Shutdown : Stopping logger auto-tick not required");
  }
  // Flushed while logging_ and the callback queue still exist, because records on their way may
  // end in either. logging_ goes next, since it was given a pointer to callbacks_.
  router_->FlushAll();
  logging_.reset();
  callbacks_.reset();
}

// ---- Life.

int32_t LibraryAPI::Initialize(const OVCL_LibraryConfig* config, const char* version,
                               const OVCL_ProcessingSwitches* internal) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("Initialize"), "cfg: %s version: %s, internal_cfg: %s",
                  FormatLogValue(config).c_str(), FormatLogValue(version).c_str(), FormatLogValue(internal).c_str());
  // The platform's own minimum is met wherever this builds.
  if (version == nullptr) return LogApiResult(call, 15);
  if (std::strcmp(version, kLibraryVersion) != 0) return LogApiResult(call, 1);
  // A null config means an all-zero one. The local stays in scope to the end of the function, so
  // the pointer remains good for the device manager call below.
  OVCL_LibraryConfig zero{};
  if (config == nullptr) config = &zero;

  std::lock_guard<std::recursive_mutex> guard(lock_);
  // From here to the end the lock is held, so two threads initializing at once cannot both pass:
  // the second waits and then gets 3. The checks for 19 and 20 also precede any change of state,
  // so they need no cleanup.
  if (initialized()) return LogApiResult(call, 3);
  if (!Filum::Util::CpuHasSse2()) return LogApiResult(call, 19);
  if (ClientLogging::LevelMask(config->logging.level) < 0) return LogApiResult(call, 20);

  // Started before the device manager is built, which receives a pointer to ntl_. Every later exit
  // has to pair it with stop, as the failure branch and Shutdown do.
  ntl_.start();
  logging_->Configure(config->logging);
  Filum::Util::LogFrontend* log = logging_->Log();
  log->Log("OVCLLIB04", INFO, "Library %s version: %i.%i.%i", "VPP", 2, 17, 5);

  devices_.reset();
  devices_ = std::make_unique<GenericDeviceManager>(router_, &callbacks_);
  DeviceManagerOptions options;
  if (internal != nullptr) {
    // The switches are copied as raw bytes. The assertion stops the build if the two sizes differ,
    // but it compares size only, so the order of the fields has to be kept equal by hand. Without
    // internal the options keep their defaults.
    static_assert(sizeof(OVCL_ProcessingSwitches) == sizeof(options.switch_overrides));
    std::memcpy(options.switch_overrides, internal, sizeof(options.switch_overrides));
  }
  options.subsystem_override = g_subsystemOverride.load();
  int32_t code = devices_->Initialize(config, &options, &ntl_);
  // Failure undoes the steps so far: logging settings, device manager and ntl_. initialized_ is
  // still false, so Initialize can be called again. The error is logged before Reset so that it
  // goes out under the configured logging.
  if (code != 0) {
    log->Log("OVCLLIB02", ERROR, "Failed to initialized audio subssytem. Error: %d", code);
    logging_->Reset();
    devices_.reset();
    ntl_.stop();
    return LogApiResult(call, MapDeviceManagerError(code));
  }

  timers_ = std::make_unique<Filum::Util::EventBasedTimerDriver>();
  // The thread function gets no object pointer; all it needs comes through the StartRecord below.
  // Timers and selector therefore have to exist before Start.
  thread_ = std::make_unique<Filum::Util::Thread>(&LibraryAPI::LibraryThread);
  thread_->SetName("OVCL library");
  selector_ = std::make_unique<Filum::Util::ThreadSafeSelector>();
  // Ownership of the StartRecord passes to the thread, which deletes it on its way out.
  thread_->Start(new StartRecord{timers_.get(), selector_.get()});
  {
    // The thread is already running and uses the same selector, so it is changed only under the
    // selector's lock.
    Filum::Util::ScopedLock selectorGuard(selector_.get());
    DMSyncTaskQueue* queue = devices_->GetTaskQueue();
    // Cast to TaskQueue* before becoming an integer: the library thread turns the number straight
    // back into a TaskQueue*, and with several base classes that address can differ from the one
    // of the derived object.
    selector_->Add(&queue->GetEvent(), {Filum::Util::SELECT_READ, reinterpret_cast<uintptr_t>(
                                                                      static_cast<TaskQueue*>(queue)),
                                        nullptr});
  }
  // These parts use the device manager, so they are built only after its Initialize succeeded.
  audioTest_ = std::make_unique<AudioTest>(LocalStreams::Of(devices_.get()), &callbacks_, log);
  wavePlayer_ = std::make_unique<WavePlayer>(devices_.get(), &callbacks_, log);
  network_ = std::make_unique<NetworkThread>();

  log->Log("OVCLLIB01", INFO, "Ostrel Voice Client %s initialized", kLibraryVersion);
  // Set last, once all parts exist, because some calls test initialized() without holding lock_.
  initialized_.store(true, std::memory_order_release);
  return LogApiResult(call, 0);
}

// Body of the library thread: wait for events, drain the signalled queues, then run due timers,
// until a stop is requested. It works only through the StartRecord and never touches the
// LibraryAPI object.
void LibraryAPI::LibraryThread(Filum::Util::Thread* thread) {
  auto* start = static_cast<StartRecord*>(thread->Argument());
  Filum::Util::ThreadSafeSelector* selector = start->selector;
  Filum::Util::EventBasedTimerDriver* timers = start->timers;
  selector->Lock();
  // A newly scheduled timer ends the wait early.
  selector->Add(&timers->GetEvent(), {Filum::Util::SELECT_READ, 0, nullptr});
  Filum::Util::SelectResults results;
  while (!thread->StopRequested()) {
    // Emptied before each wait, so that a queue reported in the last round is not taken for
    // signalled again.
    results.clear();
    selector->Select(results, timers->NextWait(100));
    for (const Filum::Util::SelectResult& result : results) {
      // Zero marks the timer driver's own event, which has no queue behind it. Its only job is to
      // end the wait so that the timers below are looked at.
      if (result.user_data == 0) continue;
      auto* queue = reinterpret_cast<TaskQueue*>(result.user_data);
      // Drains the queue completely, so several tasks behind one signal are all handled in this
      // round.
      while (queue->ProcessOne()) {
      }
    }
    // Runs after every wait, whether it ended by an event or by time running out.
    timers->RunDueTimers();
  }
  // The event belongs to the timer driver, which Shutdown destroys after joining this thread, so
  // it leaves the selector here while both still exist.
  selector->Remove(&timers->GetEvent());
  delete start;
  selector->Unlock();
}

// Stops everything in reverse dependency: first the clients, then tests and waves, then the
// devices, then the library thread, and only after the join the objects that thread was using.
// Calling it on a library that is not initialized only logs that.
void LibraryAPI::Shutdown() {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("Shutdown"));
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) {
    LogApiVoid(call, "%s", "Not initialized");
    return;
  }
  while (!clients_.empty()) RemoveClientLocked(*clients_.begin());
  // The tests are cancelled here but destroyed only after the join, since the library thread may
  // still be running work of theirs.
  if (audioTest_) {
    audioTest_->CancelOutputTest();
    audioTest_->CancelMicrophoneTest();
  }
  // The player holds a pointer to the device manager, so it goes before the devices shut down.
  wavePlayer_.reset();
  devices_->Shutdown();
  {
    // The device queue's event is taken out while the manager that owns it still exists; otherwise
    // the selector would keep a dangling event.
    Filum::Util::ScopedLock selectorGuard(selector_.get());
    selector_->Remove(&devices_->GetTaskQueue()->GetEvent());
  }
  // The request comes before the wake-up below. In the other order the thread could wake, find no
  // request and go back to waiting.
  thread_->RequestStop();
  {
    // Wakes the wait at once.
    Filum::Util::ScopedLock selectorGuard(selector_.get());
  }
  // After the join no other thread uses the selector, the timers or the device queue, so they can
  // be destroyed without the selector's lock.
  thread_->Join();
  selector_.reset();
  audioTest_.reset();
  devices_.reset();
  timers_.reset();
  network_.reset();
  thread_.reset();
  logging_->Reset();
  logging_->Log()->Log("OVCLLIB03", INFO, "Ostrel Voice Client shut down");
  // Cleared only after the teardown. A caller that waited on lock_ meanwhile has to test
  // initialized() again once it gets the lock, as the methods below do.
  initialized_.store(false, std::memory_order_release);
  // Records already on their way to the callback target are dropped with the queue.
  router_->FlushAll();
  callbacks_.reset();
  ntl_.stop();
  LogApiVoid(call, "%s", "OK");
}

// ---- Clients.

OVCL_Handle LibraryAPI::CreateClient(const ProbingSettings* probing, const ClientStatisticsWindow* window) {
  // Creates a client on the shared devices, timers and network thread, and returns its address as
  // the handle, or null when the library is not initialized. The new client is entered in clients_
  // and in the selector, so its tasks run on the library thread.
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("CreateClient"));
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiPointerResult(call, nullptr);
  // Each client gets its own ClientLogging. The client is built with that object's log frontends,
  // so clientLogging_ keeps it until after the client is deleted.
  auto logging = std::make_unique<ClientLogging>(router_, &callbacks_, &global_);
  // Left empty when no window is given, which lets the client tell "not set" from a window of 0
  // seconds.
  std::optional<int64_t> seconds;
  if (window != nullptr) seconds = window->seconds;
  auto* client = new Client(devices_.get(), timers_.get(), network_.get(), logging->Log(), logging->ApiLog(), &ntl_,
                            probing, seconds);
  client->UseLogging(logging.get());
  {
    // Both containers change under one exclusive lock, and that lock is released before the
    // selector's is taken.
    std::unique_lock<std::shared_mutex> clients(clientsLock_);
    clients_.insert(client);
    clientLogging_[client] = std::move(logging);
  }
  {
    Filum::Util::ScopedLock selectorGuard(selector_.get());
    // The client is passed as its TaskQueue base for the same reason as the device queue in
    // Initialize: the thread casts the number back to exactly that type.
    selector_->Add(&client->GetEvent(),
                   {Filum::Util::SELECT_READ, reinterpret_cast<uintptr_t>(static_cast<TaskQueue*>(client)), nullptr});
  }
  return LogApiPointerResult(call, client);
}

// Looks the address up without dereferencing it, so a stale or made-up handle simply yields false.
bool LibraryAPI::IsClient(OVCL_Handle handle) {
  std::shared_lock<std::shared_mutex> guard(clientsLock_);
  return clients_.count(static_cast<Client*>(handle)) != 0;
}

// The caller must hold lock_ and must have made sure that the client is in clients_; DestroyClient
// and Shutdown both do. Must not be called with clientsLock_ held, since that mutex is not
// recursive.
void LibraryAPI::RemoveClientLocked(Client* client) {
  // Waits for calls still running on the client.
  std::unique_lock<std::shared_mutex> clients(clientsLock_);
  // The client is stopped and detached from the devices first, so that neither feeds it new work
  // while it is being taken apart.
  if (client->started()) client->Stop();
  devices_->RemoveClient(client);
  {
    // Once its event is out of the selector, the library thread no longer picks up this client's
    // queue. This has to happen before the delete.
    Filum::Util::ScopedLock selectorGuard(selector_.get());
    selector_->Remove(&client->GetEvent());
  }
  clients_.erase(client);
  // Flush first, then drop: records the router still holds can end up as pending callbacks, and
  // removeOwner should find those too.
  router_->FlushAll();
  callbacks_.removeOwner(client);
  delete client;
  // The logging goes after the client, which was built with pointers to its frontends. Here the
  // address serves only as the key.
  auto logging = clientLogging_.find(client);
  if (logging != clientLogging_.end()) clientLogging_.erase(logging);
}

// Unlike most calls it returns nothing, so a null, unknown or already destroyed handle shows only
// in the API log.
void LibraryAPI::DestroyClient(OVCL_Handle handle) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("DestroyClient"), "ovcl_handle: %s", Pointer(handle).c_str());
  if (handle == nullptr) return LogApiVoid(call, "%s", "NULL handle");
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiVoid(call, "%s", "Not initialized");
  // IsClient releases its shared lock before RemoveClientLocked asks for the exclusive one. lock_
  // is held across both, so no other DestroyClient can remove the client in between.
  if (!IsClient(handle)) return LogApiVoid(call, "%s", "Attempt to destroy Unknown OVCL_Handle");
  RemoveClientLocked(static_cast<Client*>(handle));
  LogApiVoid(call, "%s", "OK");
}

// Does not take lock_; the handle is resolved by WithClient. A client that is already running
// gives 7 and is not started again.
int32_t LibraryAPI::StartClient(OVCL_Handle handle) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("StartClient"), "ovcl_handle: %s", Pointer(handle).c_str());
  if (handle == nullptr) return LogApiResult(call, 15);
  if (!initialized()) return LogApiResult(call, 2);
  return LogApiResult(call, WithClient(handle, [](Client& client) { return client.started() ? 7 : client.Start(); }));
}

// Stops the client and detaches it from the devices, but leaves it in clients_, so the handle
// stays known until DestroyClient. The result is the one of Stop; the detaching does not change
// it.
int32_t LibraryAPI::StopClient(OVCL_Handle handle) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("StopClient"), "ovcl_handle: %s", Pointer(handle).c_str());
  if (handle == nullptr) return LogApiResult(call, 15);
  if (!initialized()) return LogApiResult(call, 2);
  return LogApiResult(call, WithClient(handle, [this](Client& client) {
                        int32_t result = client.Stop();
                        devices_->RemoveClient(&client);
                        return result;
                      }));
}

// ---- Callbacks, statistics, back-ends.

int32_t LibraryAPI::DoCallbacks() {
  // The lock is held while the callbacks run. Because it is recursive, a callback may call the API
  // again on this thread, whereas other threads wait until all callbacks are done.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return 2;
  callbacks_.runAll();
  return 0;
}

// Hands out the address of the callback queue's event. It is only lent: the event belongs to this
// object, and the caller must not free it or use it after the library object is gone.
int32_t LibraryAPI::GetEventHandle(void** out) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return 2;
  if (out == nullptr) return 15;
  *out = &callbacks_.event();
  return 0;
}

int32_t LibraryAPI::GetStats(OVCL_AudioStats* stats) {
  // Null is tested before the state, so a null pointer gives 15 even on a library that is not
  // initialized.
  if (stats == nullptr) return 15;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return 2;
  devices_->GetStats(stats);
  return 0;
}

// Opens a method with the API log entry, the lock and the state check. call and guard become
// locals of the method, so the lock is held until it returns, and the macro can stand only once in
// a scope, as its own statement. The method must return int32_t, since the hidden return yields 2.
#define OVCL_LIBRARY_CALL(method, format, ...)                                                          \
  ApiCallLog call(logging_->ApiLog(), LIB_NAME(method), format __VA_OPT__(, ) __VA_ARGS__);        \
  std::lock_guard<std::recursive_mutex> guard(lock_);                                                  \
  if (!initialized()) return LogApiResult(call, 2)

int32_t LibraryAPI::SetAudioLogging(int32_t on) {
  OVCL_LIBRARY_CALL("SetAudioLogging", "on: %d", on);
  // Any nonzero value switches it on, so 1 and -1 mean the same.
  devices_->SetAudioLogging(on != 0);
  return LogApiResult(call, 0);
}

int32_t LibraryAPI::RegisterBackend(Filum::Util::AsyncSelectorBackend* backend) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("RegisterBackend"));
  // Tested twice on purpose. The first test makes an uninitialized library answer 2 even for a
  // null backend; the second, under the lock, catches a Shutdown that ran while this call was
  // waiting and destroyed network_.
  if (!initialized()) return LogApiResult(call, 2);
  if (backend == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  network_->AddSelectorBackend(backend);
  return LogApiResult(call, 0);
}

// Mirrors RegisterBackend, with the same order of checks and results.
int32_t LibraryAPI::UnregisterBackend(Filum::Util::AsyncSelectorBackend* backend) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("UnregisterBackend"));
  if (!initialized()) return LogApiResult(call, 2);
  if (backend == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  network_->RemoveSelectorBackend(backend);
  return LogApiResult(call, 0);
}

// ---- Devices.

int32_t LibraryAPI::GetAudioSubSystem(int32_t* subsystem) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("GetAudioSubSystem"), "ss: %s", Pointer(subsystem).c_str());
  // State before argument, then again under the lock, as in RegisterBackend: before Initialize a
  // null pointer gives 2 here, not 15.
  if (!initialized()) return LogApiResult(call, 2);
  if (subsystem == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  *subsystem = devices_->GetAudioSubSystem();
  return LogApiResultWithDetail(call, 0, "returned: ss: %s",
                                FormatLogValue(static_cast<uint32_t>(*subsystem)).c_str());
}

int32_t LibraryAPI::GetDeviceList(OVCL_DeviceInfo* devices, uint32_t* length) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("GetDeviceList"), "devices: %s, len: %s", Pointer(devices).c_str(),
                  Pointer(length).c_str());
  // length is both input and output. A null array is accepted only together with a *length of 0;
  // with *length at 4 it gives 15. The order of the tests keeps a null length from being read.
  if (length == nullptr || (*length != 0 && devices == nullptr)) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  int32_t r = devices_->GetDeviceList(devices, length);
  return LogApiResultWithDetail(call, r, "returned len: %s", Pointer(length).c_str());
}

int32_t LibraryAPI::GetDevice(const OVCL_DeviceId* id, OVCL_DeviceInfo* device) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("GetDevice"), "guid: %s, device*: %s", FormatLogValue(id).c_str(),
                  Pointer(device).c_str());
  // Both pointers are tested before the lock, as the id is passed on by reference below. Here the
  // argument error 15 comes before the state error 2.
  if (device == nullptr || id == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  int32_t r = devices_->GetDevice(*id, device);
  return LogApiResultWithDetail(call, r, "returned device: %s", Pointer(device).c_str());
}

int32_t LibraryAPI::GetFollowedDevice(const OVCL_DeviceId* id, int32_t direction, OVCL_DeviceInfo* device) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("GetFollowedDevice"), "guid: %s, direction: %s, device*: %s",
                  FormatLogValue(id).c_str(), FormatLogValue(static_cast<uint32_t>(direction)).c_str(),
                  Pointer(device).c_str());
  if (device == nullptr || id == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  // The direction is not range-checked here. It goes on as unsigned, so -1 arrives at the device
  // manager as 4294967295.
  int32_t r = devices_->GetFollowedDevice(*id, static_cast<uint32_t>(direction), device);
  return LogApiResultWithDetail(call, r, "returned device: %s", Pointer(device).c_str());
}

int32_t LibraryAPI::GetNativeDeviceInfo(const OVCL_DeviceId* id, int32_t direction, void* nativeInfo) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("GetNativeDeviceInfo"), "guid: %s, direction: %s, native_info: %s",
                  FormatLogValue(id).c_str(), FormatLogValue(static_cast<uint32_t>(direction)).c_str(),
                  Pointer(nativeInfo).c_str());
  if (nativeInfo == nullptr || id == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  // The void pointer is taken as a SubSystem::NativeDeviceInfo without any check, so the caller
  // has to supply memory of that type.
  return LogApiResult(call, devices_->GetNativeDeviceInfo(*id, static_cast<uint32_t>(direction),
                                                          static_cast<SubSystem::NativeDeviceInfo*>(nativeInfo)));
}

int32_t LibraryAPI::GetInputDevice(OVCL_DeviceId* device) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("GetInputDevice"), "device: %s", Pointer(device).c_str());
  if (device == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  // The manager fills a complete device record, of which only the id is passed on. Going through a
  // local leaves *device untouched when the call fails.
  OVCL_DeviceInfo info{};
  int32_t r = devices_->GetInputDevice(&info);
  if (r == 0) *device = info.id;
  return LogApiResultWithDetail(call, r, "returned device: %s", Pointer(device).c_str());
}

int32_t LibraryAPI::GetOutputDevice(OVCL_DeviceId* device, uint32_t* format) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("GetOutputDevice"), "device: %s, output_format: %s",
                  Pointer(device).c_str(), Pointer(format).c_str());
  if (device == nullptr || format == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  OVCL_DeviceInfo info{};
  // format goes straight to the manager, so the success test below protects only *device.
  int32_t r = devices_->GetOutputDevice(&info, format);
  if (r == 0) *device = info.id;
  return LogApiResultWithDetail(call, r, "returned device: %s, output_format: %s", Pointer(device).c_str(),
                                Pointer(format).c_str());
}

// Changes input and output in one request. The return value covers only the request itself;
// callback and context are passed to the device manager for the later outcome, and a null callback
// is not refused here.
int32_t LibraryAPI::SetDevice(const OVCL_DeviceId* input, const OVCL_DeviceId* output,
                              OVCL_AsyncResultCallback callback, void* context) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("SetDevice"), "input_guid: %s, output_guid: %s",
                  FormatLogValue(input).c_str(), FormatLogValue(output).c_str());
  if (input == nullptr || output == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  return LogApiResult(call, devices_->SetDevice(*input, *output, callback, context));
}

int32_t LibraryAPI::SetInputDevice(const OVCL_DeviceId* id, OVCL_AsyncResultCallback callback, void* context) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("SetInputDevice"), "guid: %s", FormatLogValue(id).c_str());
  if (id == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  // callback and context are handed on as they are, so context has to stay valid for as long as
  // the callback may still come.
  return LogApiResult(call, devices_->SetInputDevice(*id, callback, context));
}

int32_t LibraryAPI::SetOutputDevice(const OVCL_DeviceId* id, OVCL_AsyncResultCallback callback, void* context) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("SetOutputDevice"), "guid: %s", FormatLogValue(id).c_str());
  if (id == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  return LogApiResult(call, devices_->SetOutputDevice(*id, callback, context));
}

int32_t LibraryAPI::SetPreferredOutputFormat(uint32_t format) {
  OVCL_LIBRARY_CALL("SetPreferredOutputFormat", "output_format: %s", FormatLogValue(format).c_str());
  return LogApiResult(call, devices_->SetPreferredOutputFormat(format));
}

int32_t LibraryAPI::SetDeviceDatabase(const void* data, int32_t length) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("SetDeviceDatabase"), "data: %s, len: %s",
                  FormatLogValue(static_cast<const unsigned char*>(data)).c_str(),
                  FormatLogValue(static_cast<uint32_t>(length)).c_str());
  if (data == nullptr) return LogApiResult(call, 15);
  // A negative length has to be refused before the cast to size_t: -1 would turn into the largest
  // possible size. A length of 0 is passed on.
  if (length < 0) return LogApiResult(call, 14);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  return LogApiResult(call,
                      devices_->SetDeviceDatabase(static_cast<const uint8_t*>(data), static_cast<size_t>(length)));
}

int32_t LibraryAPI::GetDeviceDatabaseVersion(int32_t* major, int32_t* minor, int32_t* patch) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("GetDeviceDatabaseVersion"), "major: %s, minor: %s, patch: %s",
                  Pointer(major).c_str(), Pointer(minor).c_str(), Pointer(patch).c_str());
  if (!initialized()) return LogApiResult(call, 2);
  // A null pointer gives 14 in this method, where most others give 15, and only after the state
  // check.
  if (major == nullptr || minor == nullptr || patch == nullptr) return LogApiResult(call, 14);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  // The manager fills unsigned values by reference, so they pass through locals and are converted
  // for the signed parameters of the API.
  uint32_t a = 0, b = 0, c = 0;
  devices_->GetDeviceDatabaseVersion(a, b, c);
  *major = static_cast<int32_t>(a), *minor = static_cast<int32_t>(b), *patch = static_cast<int32_t>(c);
  return LogApiResult(call, 0);
}

// id is an output here: the manager receives the pointer itself, while name and fileName are
// inputs. repeat is passed on unchecked.
int32_t LibraryAPI::AddFileInputDevice(OVCL_DeviceId* id, const char* name, const char* fileName, int32_t repeat) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("AddFileInputDevice"), "guid: %s, name: %s, file_name: %s, repeat: %d",
                  Pointer(id).c_str(), FormatLogValue(name).c_str(), FormatLogValue(fileName).c_str(), repeat);
  if (id == nullptr || name == nullptr || fileName == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  return LogApiResult(call, devices_->AddFileInputDevice(id, name, fileName, repeat));
}

int32_t LibraryAPI::AddFileOutputDevice(OVCL_DeviceId* id, const char* name, const char* fileName) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("AddFileOutputDevice"), "guid: %s, name: %s, file_name: %s",
                  Pointer(id).c_str(), FormatLogValue(name).c_str(), FormatLogValue(fileName).c_str());
  if (id == nullptr || name == nullptr || fileName == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  return LogApiResult(call, devices_->AddFileOutputDevice(id, name, fileName));
}

int32_t LibraryAPI::RemDevice(const OVCL_DeviceId* id) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("RemDevice"), "guid: %s", FormatLogValue(id).c_str());
  if (id == nullptr) return LogApiResult(call, 15);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!initialized()) return LogApiResult(call, 2);
  // Only the null test happens here; whether the id names a device that can be removed is the
  // manager's answer, returned as it is.
  return LogApiResult(call, devices_->RemDevice(*id));
}

int32_t LibraryAPI::AddAudioRef() {
  OVCL_LIBRARY_CALL("AddAudioRef", "%s", "");
  return LogApiResult(call, devices_->AddAudioRef());
}

int32_t LibraryAPI::RemAudioRef() {
  OVCL_LIBRARY_CALL("RemAudioRef", "%s", "");
  return LogApiResult(call, devices_->RemAudioRef());
}

int32_t LibraryAPI::PauseAudio() {
  OVCL_LIBRARY_CALL("PauseAudio", "%s", "");
  // The false is fixed here, so callers of the API cannot choose the manager's other pause
  // variant.
  return LogApiResult(call, devices_->PauseAudio(false));
}

int32_t LibraryAPI::ResumeAudio() {
  OVCL_LIBRARY_CALL("ResumeAudio", "%s", "");
  return LogApiResult(call, devices_->ResumeAudio());
}

// ---- Waves.

int32_t LibraryAPI::OpenWaveFile(void** out, const char* fileName) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("OpenWaveFile"), "handle: %s, filename: %s", Pointer(out).c_str(),
                  FormatLogValue(fileName).c_str());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The lock is taken first, but null arguments still give 15 before the state is looked at.
  // wavePlayer_ exists only between Initialize and Shutdown, so the state check has to precede its
  // use.
  if (out == nullptr || fileName == nullptr) return LogApiResult(call, 15);
  if (!initialized()) return LogApiResult(call, 2);
  int32_t r = wavePlayer_->OpenWaveFile(out, fileName);
  return LogApiResultWithDetail(call, r, "handle: %s", Pointer(out).c_str());
}

int32_t LibraryAPI::OpenWaveData(void** out, const void* data, int32_t length) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("OpenWaveData"), "handle: %s, data: %s, len: %s",
                  Pointer(out).c_str(), Pointer(data).c_str(), FormatLogValue(static_cast<uint32_t>(length)).c_str());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (out == nullptr || data == nullptr) return LogApiResult(call, 15);
  if (!initialized()) return LogApiResult(call, 2);
  // length reaches the player as given, negative values included; only the pointers are tested
  // here.
  int32_t r = wavePlayer_->OpenWaveData(out, data, length);
  return LogApiResultWithDetail(call, r, "handle: %s", Pointer(out).c_str());
}

// The variant for samples whose format the caller describes. Both variants appear under the same
// name in the API log and can be told apart by the spec field.
int32_t LibraryAPI::OpenWaveData(void** out, const void* samples, int32_t length, const OVCL_WaveFormat& format) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("OpenWaveData"), "handle: %s, data: %s, len: %s, spec: %s",
                  Pointer(out).c_str(), Pointer(samples).c_str(), FormatLogValue(static_cast<uint32_t>(length)).c_str(),
                  FormatLogValue(format).c_str());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (out == nullptr || samples == nullptr) return LogApiResult(call, 15);
  if (!initialized()) return LogApiResult(call, 2);
  int32_t r = wavePlayer_->OpenWaveDataFormat(out, samples, length, format);
  return LogApiResultWithDetail(call, r, "handle: %s", Pointer(out).c_str());
}

int32_t LibraryAPI::PlayWave(void* wave, const OVCL_DeviceId& device, float volume, OVCL_AsyncResultCallback callback,
                             void* context) {
  OVCL_LIBRARY_CALL("PlayWave", "handle: %s, volume: %s, callback: %s, context: %s", Pointer(wave).c_str(),
                    FormatLogValue(volume).c_str(), FormatLogValue(callback).c_str(), Pointer(context).c_str());
  // The volume is tested before the player is involved, so a value such as 5.0 gives 14 even when
  // the wave handle is wrong as well. The handle itself is left to the player.
  if (!VolumeAccepted(volume)) return LogApiResult(call, 14);
  return LogApiResult(call, wavePlayer_->PlayWave(wave, device, volume, callback, context));
}

int32_t LibraryAPI::StopWave(void* wave) {
  OVCL_LIBRARY_CALL("StopWave", "handle: %s", Pointer(wave).c_str());
  return LogApiResult(call, wavePlayer_->StopWave(wave));
}

int32_t LibraryAPI::CloseWave(void* wave) {
  OVCL_LIBRARY_CALL("CloseWave", "handle: %s", Pointer(wave).c_str());
  return LogApiResult(call, wavePlayer_->CloseWave(wave));
}

// ---- Audio tests and the playback volume.

int32_t LibraryAPI::GetOutputVolume(float* volume) {
  OVCL_LIBRARY_CALL("GetOutputVolume", "vol: %p", static_cast<void*>(volume));
  // The playback volume is kept by the audio test object, so without that object there is nothing
  // to read and the call gives 21.
  if (!audioTest_) return LogApiResult(call, 21);
  if (volume == nullptr) return LogApiResult(call, 15);
  *volume = audioTest_->PlaybackVolume();
  return LogApiResult(call, 0);
}

int32_t LibraryAPI::SetOutputVolume(float volume) {
  OVCL_LIBRARY_CALL("SetOutputVolume", "vol: %f", static_cast<double>(volume));
  if (!audioTest_) return LogApiResult(call, 21);
  // Uses the same range as PlayWave, so a volume accepted by one is accepted by the other. A
  // refused value leaves the current volume as it was.
  if (!VolumeAccepted(volume)) return LogApiResult(call, 14);
  audioTest_->SetPlaybackVolume(volume);
  return LogApiResult(call, 0);
}

int32_t LibraryAPI::StartMicTestPhase1(OVCL_AsyncResultCallback callback, void* context) {
  OVCL_LIBRARY_CALL("StartMicTestPhase1", "callback: %s, context: %s", FormatLogValue(callback).c_str(),
                    Pointer(context).c_str());
  if (!audioTest_) return LogApiResult(call, 21);
  // The result tells only whether the phase could be started; callback and context go to the audio
  // test for the rest.
  return LogApiResult(call, audioTest_->StartMicrophoneTestPhase1(callback, context));
}

int32_t LibraryAPI::StartMicTestPhase2(OVCL_AsyncResultCallback callback, void* context) {
  OVCL_LIBRARY_CALL("StartMicTestPhase2", "callback: %s, context: %s", FormatLogValue(callback).c_str(),
                    Pointer(context).c_str());
  if (!audioTest_) return LogApiResult(call, 21);
  return LogApiResult(call, audioTest_->StartMicrophoneTestPhase2(callback, context));
}

int32_t LibraryAPI::StopMicTest() {
  OVCL_LIBRARY_CALL("StopMicTest", "%s", "");
  if (!audioTest_) return LogApiResult(call, 21);
  // Uses the same cancel call as Shutdown, so a running microphone test ends alike either way.
  return LogApiResult(call, audioTest_->CancelMicrophoneTest());
}

int32_t LibraryAPI::StartSpkTest(int32_t mode, OVCL_AsyncResultCallback callback, void* context) {
  OVCL_LIBRARY_CALL("StartSpkTest", "mode: %s, callback: %s, context: %s", FormatLogValue(mode).c_str(),
                    FormatLogValue(callback).c_str(), Pointer(context).c_str());
  if (!audioTest_) return LogApiResult(call, 21);
  // mode is not examined here, so the result for an unsuitable value comes from the audio test.
  return LogApiResult(call, audioTest_->StartOutputTest(mode, callback, context));
}

int32_t LibraryAPI::StopSpkTest() {
  OVCL_LIBRARY_CALL("StopSpkTest", "%s", "");
  if (!audioTest_) return LogApiResult(call, 21);
  return LogApiResult(call, audioTest_->CancelOutputTest());
}

// ---- State dumps.

int32_t LibraryAPI::CreateStateDump(OVCL_Handle handle, OVCL_StateDump** out) {
  ApiCallLog call(logging_->ApiLog(), LIB_NAME("CreateStateDump"), "ovcl_handle: %s, state_dump: %s",
                  Pointer(handle).c_str(), Pointer(out).c_str());
  // Held for the whole dump, file writing included, so clients and devices cannot disappear while
  // they are being described. Other calls that need the lock wait that long.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (out != nullptr) {
    // TakeList hands the list over to the caller, so it outlives the dumper, which ends with this
    // block.
    BasicStateDumper dumper;
    DumpState("", dumper, handle);
    *out = dumper.TakeList();
    return LogApiResult(call, 0);
  }
  ZipArchiveWriter archive(true);
  ZipStateDumper dumper(archive);
  DumpState("", dumper, handle);
  uint32_t size = 0;
  // Called only after DumpState has added its files, since it closes the archive and yields the
  // complete image with its size.
  const uint8_t* image = archive.finish(&size);
  char date[64] = {};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The _r form fills the local struct, whereas plain localtime shares one static buffer between
  // threads.
  localtime_r(&now, &local);
  // The format yields 19 characters for a four-digit year, well within the 64 of the buffer.
  std::strftime(date, sizeof date, "%d-%m-%Y_%H-%M-%S", &local);
  std::string name = std::string("OVCL_dump_") + date + ".zip";
  // No image and a file that cannot be opened end in the same branch with result 18; without an
  // image no file is created at all.
  FILE* file = image != nullptr ? std::fopen(name.c_str(), "wb") : nullptr;
  if (file == nullptr) {
    logging_->Log()->Log("LIB", NOTICE, "LibraryAPI::CreateStateDump: fopen failed\n");
    return LogApiResult(call, 18);
  }
  size_t written = std::fwrite(image, 1, size, file);
  // The result of fclose counts too: buffered bytes may reach the disk only at this point, so a
  // full disk can show up here although fwrite reported every byte.
  bool closed = std::fclose(file) == 0;
  if (written != size || !closed) {
    // A partial archive is of no use to anybody.
    std::remove(name.c_str());
    logging_->Log()->Log("LIB", NOTICE, "LibraryAPI::CreateStateDump: fwrite failed\n");
    return LogApiResult(call, 18);
  }
  return LogApiResult(call, 0);
}

// The caller holds lock_, which keeps clients_ unchanged during the loop, because adding and
// removing clients needs it as well. A null filter takes in every client; a handle that matches
// none leaves just the library, device and binary parts.
void LibraryAPI::DumpState(const std::string& prefix, Filum::Util::StateDumper& dumper, OVCL_Handle filter) {
  StateDump("state/", dumper);
  // There is no device manager before Initialize or after Shutdown, and a dump is allowed then
  // too.
  if (devices_) devices_->StateDump("state/", dumper);
  for (Client* client : clients_) {
    if (filter != nullptr && filter != client) continue;
    std::ostringstream folder;
    // The address in the name keeps the files of several clients apart. The string ends in an
    // underscore, not a slash, so it is the beginning of a file name.
    folder << prefix << "state/" << "ovcl_" << static_cast<const void*>(client) << "_";
    client->StateDump(dumper, folder.str());
  }
  ntl_.writeFiles("binary/", dumper);
}

void LibraryAPI::StateDump(const std::string& path, Filum::Util::StateDumper& dumper) {
  // The text is collected in memory first, so the dumper's file is open only for one write and is
  // closed right after it.
  std::ostringstream out;
  out << "State\n";
  out << "initialized: " << (initialized() ? 1 : 0) << "\n";
  out << "clients: " << clients_.size() << "\n";
  // A stream has no output for function pointers as addresses and would print them as a bool,
  // hence the cast to const void*.
  out << "log_callback: " << reinterpret_cast<const void*>(logging_->Callback()) << "\n";
  out << "log_callback_context: " << logging_->CallbackContext() << "\n";
  out << "\n";
  // The timer driver exists only while the library is initialized, so this line is absent from
  // other dumps.
  if (timers_) out << "Timers registered: " << timers_->TimerCount() << " running: " << timers_->ScheduledCount() << "\n";
  out << "Pending callbacks: " << callbacks_.size() << "\n";
  Filum::Util::StateDumpFile* file = dumper.Open(OVCL_DUMP_TYPE_TEXT, "ovcl_lib.txt", path);
  // If the dumper supplies no file, this part is left out and the rest of the dump goes on.
  if (file == nullptr) return;
  *file->stream << out.str();
  dumper.Close(file);
}

}  // namespace OVCL
