/*
 * Runs the client library's process-wide core: it starts and stops the audio library, the tunnels
 * and the SIP library, drives periodic work on one tick thread, and hands results to the host.
 * Events from clients, log targets and the inner libraries become callback records in pending_,
 * and the host runs them on its own thread by calling DoCallbacks. Work for the tick thread goes
 * through StartTickOp into tickOps_, which wakes the selector. The selector's lock guards the
 * client map and the change of state, while the host's configuration has a lock of its own. An
 * Initialize that fails after its checks is undone by the same ShutdownLibrary that serves a
 * normal shutdown.
 */
#include "voice/api/ConfLib.h"

#include <cstring>
#include <list>
#include <sstream>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Filum/Util/Error.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Time.h"
#include "voice/api/ApiCallLog.h"
#include "voice/api/Texts.h"

namespace OVConferenceClient {

using Filum::Util::DEBUG;
using Filum::Util::ERROR;
using Filum::Util::INFO;
using Filum::Util::ScopedLock;
using Filum::Util::WARNING;

namespace {

constexpr uint32_t kCallbackTargetLimit = 2000;
// Fixed channels among the router's first ten, which the global event log and the
// service-provider log listen on: the core's records belong in a support dump.
constexpr int32_t kMainChannel = 1, kApiChannel = 2, kSipChannel = 4;
// The main channel is missing here because each target already receives it in its constructor.
constexpr int32_t kExtraChannels[] = {kApiChannel, kSipChannel, 6, 5};
constexpr uint32_t kFileFlushThreshold = 100;
// The most library log records one DoCallbacks delivers; beyond it the earliest in the queue are
// discarded.
constexpr int32_t kDeliveryLogCap = 5000;
constexpr int64_t kMaxTickWaitMs = 500;
// Half a second, used both as the timer's period and as the elapsed period reported to the
// tunnels, so the two stay in step.
constexpr int64_t kSipSessionsPeriodUs = 500000;
constexpr int32_t kSipShutdownTimeoutMs = 500;

// The error belongs to the calling thread, so read it on the thread that failed and before another
// call can replace it.
std::string LastErrorText() { return Filum::Util::Error::FromThreadError().ToString(); }

// The level and every more severe one; -1 for a value that is not a single level bit.
int32_t LevelToMask(int32_t level) {
  if (level == OVCCL_LOG_NONE) return 0;
  for (int32_t bit = OVCCL_LOG_EMERGENCY; bit <= OVCCL_LOG_DEBUG; bit <<= 1) {
    // Sets all bits from 2 up to the level: for 64, (64 << 1) - 2 = 126, which is 2 + 4 + 8 + 16 +
    // 32 + 64. Bit 1 stays clear.
    if (level == bit) return (bit << 1) - 2;
  }
  return -1;
}

// Turns a function pointer into a data pointer so that PointerText can print a host callback's
// address in a label.
template <typename F>
const void* Address(F function) {
  return reinterpret_cast<const void*>(function);
}

// The text a dumpable item writes of itself, for the tick-operation lines.
std::string DumpText(Filum::Util::Runnable* op) {
  // Casts sideways from Runnable to Dumpable, as only some operations implement both. A null op or
  // one without Dumpable gives an empty text, and the callers then log just the address.
  auto* dumpable = dynamic_cast<Dumpable*>(op);
  if (dumpable == nullptr) return {};
  std::ostringstream text;
  dumpable->Dump(text, "\t", "");
  return text.str();
}

}  // namespace

const char* TickStateName(int32_t state) {
  switch (state) {
    case kTickStopped: return "TICK_STOPPED";
    case kTickRunning: return "TICK_RUNNING";
    default: return "TICK_UNKNOWN";
  }
}

ConfLib::ConfLib() : ConfLib(Parts{}) {}

// The inner and SIP libraries can be replaced through Parts and are only borrowed, whereas calls
// is moved in and owned. Logging is wired up here and not in Initialize, so that a rejected
// Initialize can still log its reason.
ConfLib::ConfLib(Parts parts)
    : Filum::Util::Thread(&ConfLib::RunThread),
      inner_(parts.inner != nullptr ? parts.inner : &RealInnerLibrary()),
      sip_(parts.sip != nullptr ? parts.sip : &BuiltinSipClientLibrary()),
      router_(global_.Router()),
      channel_(kMainChannel),
      apiChannel_(kApiChannel),
      sipChannel_(kSipChannel) {
  SetName("OVCCL tick");
  logger_ = std::make_unique<Filum::Util::LogFrontend>("OVCCL", router_, channel_);
  apiLogger_ = std::make_unique<Filum::Util::LogFrontend>("OVCCL_API", router_, apiChannel_);
  sipLogger_ = std::make_unique<Filum::Util::LogFrontend>("OVSIP", router_, sipChannel_);
  // Built without a router of its own; AttachFrontend below joins it to the global log.
  libLogger_ = std::make_unique<Filum::Util::LogFrontend>("OVCCL_LIB");
  callbackTarget_ = std::make_unique<Filum::Util::CallbackTarget>(router_, channel_, kCallbackTargetLimit, true);
  stdoutTarget_ = std::make_unique<Filum::Util::StdoutTarget>(nullptr, channel_);
  // CreateClientCalls receives this object while its constructor is still running: the loggers and
  // targets exist, but nothing is registered with the selector yet.
  calls_ = parts.calls != nullptr ? std::move(parts.calls) : CreateClientCalls(*this);

  global_.CreateGlobalTarget(INFO);
  global_.CreateServiceProviderTarget();
  global_.AttachFrontend(*libLogger_);
  // Log lines that reach this target come back through the thunk into OnLibraryLog and so end up
  // in pending_ for the host.
  callbackTarget_->SetCallback(&ConfLib::LibraryLogThunk, this);
  for (int32_t channel : kExtraChannels) {
    callbackTarget_->AddChannel(channel);
    stdoutTarget_->AddChannel(channel);
  }
  // The inner library's own records reach the host as well.
  callbackTarget_->AddChannel(global_.Router()->Channel());
  stdoutTarget_->AddChannel(global_.Router()->Channel());
  callbackTarget_->SetLevelMask(levelMask_);
  for (int32_t channel : {kSipChannel, 6, 5}) global_.AddServiceProviderChannel(channel);
  // Mask 0 selects no level, so this target prints nothing while the mask stays 0, although its
  // channels are connected.
  stdoutTarget_->SetLevelMask(0);
  // Comes after the targets, channels and masks are set, so the routes are built from the complete
  // set.
  router_->RebuildRoutes();

  logger_->Log("OVCCLLB123", INFO, "Ostrel Voice Conferencing Client version %s (build: %s)", kVersion, kBuildNumber);

  ScopedLock lock(&selector_);
  // The operation queue and the timer event stay registered for the life of the object, across
  // repeated Initialize and Shutdown, and are removed in the destructor. The inner library's event
  // comes and goes with each initialisation.
  if (!selector_.Add(&tickOps_.NotEmptyEvent(), {Filum::Util::SELECT_READ, 0, nullptr}))
    logger_->Log("OVCCLLB001", WARNING,
                 "Internal error. Failed to register the main tick operation queue for waiting on events: %s",
                 LastErrorText().c_str());
  if (!selector_.Add(&timers_.GetEvent(), {Filum::Util::SELECT_READ, 0, nullptr}))
    logger_->Log("OVCCLLB002", WARNING,
                 "Internal error. Failed to register the main timer driver event for waiting on events: %s",
                 LastErrorText().c_str());
  lock.Unlock();
  ResetState();
}

ConfLib::~ConfLib() {
  // Deleted without a shutdown (the library unloaded while initialised): take it apart first.
  if (state_.load() == kInitialized) {
    // ShutdownLibrary expects the lock to be held on entry and releases it itself while it joins
    // the tick thread.
    ScopedLock lock(&selector_);
    ShutdownLibrary(lock);
  }
  logger_->DetachRouter();
  apiLogger_->DetachRouter();
  sipLogger_->DetachRouter();
  callbackTarget_->DetachRouter();
  libLogger_->DetachRouter();
  // Still uses callbackTarget_ and calls_, so both are destroyed only further down.
  ResetState();
  {
    ScopedLock lock(&selector_);
    // The queue and the timer driver are members, so their events leave the selector before the
    // members are destroyed.
    selector_.Remove(&tickOps_.NotEmptyEvent());
    selector_.Remove(&timers_.GetEvent());
  }
  calls_.reset();
  callbackTarget_.reset();
}

// The cast holds because the ConfLib constructor is what passes this function to its own Thread
// base.
void ConfLib::RunThread(Filum::Util::Thread* thread) { static_cast<ConfLib*>(thread)->OnRun(); }

// ---- Initialise -------------------------------------------------------------------------

OVCCL_ErrorCode ConfLib::Initialize(const OVCCL_Config* config, const OVCCL_InternalConfig* internal,
                                    const char* version) {
  // Arguments are checked first, without the lock and without touching state. The start then goes
  // logging, audio library, tunnels, SIP, tick thread, with the selector lock held throughout.
  // Once ResetState has run, each failure return goes through FailInitialize, which takes down
  // whatever was already started.
  ApiCallLog call(*apiLogger_, "OVCCL_Initialize", "config:%s, version:%s", ConfigText(config).c_str(),
                  StringText(version).c_str());
  if (config == nullptr) {
    logger_->Log("", DEBUG, "config is NULL");
    return call.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  if (version == nullptr) {
    logger_->Log("", DEBUG, "version is NULL");
    return call.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  if (std::strcmp(version, kVersion) != 0) {
    logger_->Log("", DEBUG, "Unsupported version requested: %s, expecting == %s", version, kVersion);
    return call.ReturnResult(OVCCL_ERROR_INCOMPATIBLE_VERSION);
  }
  // A level of 0 counts as not set and becomes INFO; the error message below still shows the
  // host's own value.
  const int32_t level = config->logging.level == 0 ? OVCCL_LOG_INFO : config->logging.level;
  const int32_t mask = LevelToMask(level);
  if (mask < 0) {
    logger_->Log("", DEBUG, "Invalid log level specified: %d", config->logging.level);
    return call.ReturnResult(OVCCL_ERROR_INVALID_LOG_LEVEL);
  }

  ScopedLock lock(&selector_);
  if (state_.load() == kInitialized) {
    logger_->Log("", DEBUG, "OVCCL library already initialized");
    return call.ReturnResult(OVCCL_ERROR_NO_EFFECT);
  }
  // Another thread can see this state because ShutdownLibrary lets go of the lock while it waits
  // for the tick thread.
  if (state_.load() == kShuttingDown) {
    logger_->Log("", DEBUG, "OVCCL library already initialized but in process of shutting down");
    return call.ReturnResult(OVCCL_ERROR_SHUTDOWN_IN_PROGRESS);
  }

  // Takes the selector lock a second time on this thread, so the code depends on that lock being
  // recursive. It also sets levelMask_ back to its default, so the new mask must be stored after
  // it.
  ResetState();
  levelMask_ = mask;
  global_.SetGlobalLevelMask(mask);
  {
    // From here on the callback adapters see the host's function pointers, and log lines can start
    // to queue up for the host.
    std::lock_guard<std::mutex> guard(configLock_);
    config_ = *config;
    if (config_.logging.file != nullptr) {
      // The record is a plain copy, so its file pointer would still refer to the host's string; it
      // is redirected to the library's own copy, which lasts until ResetState.
      logFileName_ = config_.logging.file;
      config_.logging.file = logFileName_.c_str();
    }
  }
  if (config->crash_dump_folder != nullptr)
    crashHandler_ =
        InstallExceptionHandler(*logger_, config->crash_dump_folder, internal != nullptr ? internal->dump_type : 0);
  callbackTarget_->SetLevelMask(mask);

  if (!logFileName_.empty()) {
    fileTarget_ = std::make_unique<Filum::Util::FileTarget>(router_, logFileName_, kFileFlushThreshold, channel_);
    // An unusable log file ends the start; the library does not carry on without the file the host
    // asked for.
    if (!fileTarget_->IsOpen()) {
      logger_->Log("", DEBUG, "Unable to open log file: %s", logFileName_.c_str());
      return call.ReturnResult(FailInitialize(lock, OVCCL_ERROR_LOG_FILE_OPEN_FAILED));
    }
    for (int32_t channel : kExtraChannels) fileTarget_->AddChannel(channel);
    fileTarget_->AddChannel(global_.Router()->Channel());
    fileTarget_->SetLevelMask(mask);
  }
  router_->RebuildRoutes();
  // ShutdownLibrary does not stop the writer thread, so a second Initialize may find it already
  // running.
  if (!router_->IsWriterRunning()) router_->StartWriterThread();

  logger_->Log("", DEBUG, "Initialize: Startup OVCL library");
  OVCL_LibraryConfig innerConfig{};
  innerConfig.subsystem = OVCL_AUDIO_SUBSYSTEM_DEFAULT;
  innerConfig.subsystem_options = config_.platform_specific_config;
  innerConfig.device_change_callback = &ConfLib::InnerDeviceChangeThunk;
  innerConfig.pause_callback = &ConfLib::InnerEventThunk;
  // The inner library takes the single level, not the mask computed from it.
  innerConfig.logging.level = static_cast<uint32_t>(level);
  innerConfig.logging.use_native_logger = config_.logging.use_native_logger;
  innerConfig.logging.callback = &ConfLib::InnerLogThunk;
  // Both context fields carry this object, and the static thunks cast it back to ConfLib.
  innerConfig.logging.context = this;
  innerConfig.context = this;
  OVCL_ProcessingSwitches switches{};
  // Copies a raw block, so the caller's internal settings must supply at least the size of
  // OVCL_ProcessingSwitches. Without them the switches stay zero.
  if (internal != nullptr) std::memcpy(&switches, internal->internal, sizeof switches);
  int32_t result = inner_->Initialize(&innerConfig, kVersion, &switches);
  if (result != 0) {
    logger_->Log("OVCCLLB004", WARNING, "Internal error. OVCL library failed to initialize. Error: %d:%s", result,
                 inner_->ErrorToString(result));
    // Only codes 25 and 29 have an exported error of their own; the rest are reported as internal
    // errors, with the original code kept in the log line above.
    int32_t code = result == 25 ? OVCCL_ERROR_AUDIO_ACTIVATION
                   : result == 29 ? OVCCL_ERROR_PERMISSIONS
                                  : OVCCL_ERROR_INTERNAL;
    return call.ReturnResult(FailInitialize(lock, code));
  }
  // Set before the next step can fail, because ShutdownLibrary uses it to decide whether the inner
  // library needs shutting down.
  innerStarted_ = true;

  // A failure here is logged but does not end the start. audioRef_ then stays false, so shutdown
  // gives no reference back.
  result = inner_->AddAudioRef();
  if (result != 0) {
    logger_->Log("OVCCLLB125", ERROR, "Internal error. Failed to start audio subsystem, error: %d:%s", result,
                 inner_->ErrorToString(result));
  } else {
    audioRef_ = true;
  }

  int descriptor = Filum::Util::NativeHandle::kInvalid;
  result = inner_->GetEventHandle(&descriptor);
  if (result != 0) {
    logger_->Log("OVCCLLB107", WARNING, "Internal error. Failed to get OVCL event handle. Error: %d:%s", result,
                 inner_->ErrorToString(result));
    return call.ReturnResult(FailInitialize(lock, OVCCL_ERROR_INTERNAL));
  }
  innerEvent_.SetHandle(descriptor);
  // Only a full selector ends the start at this point. The thread's error is read straight after
  // Add, before a log call could change it.
  if (!selector_.Add(&innerEvent_, {Filum::Util::SELECT_READ, 0, nullptr}) &&
      Filum::Util::Error::FromThreadError() == Filum::Util::UtilError::MAX_ENTRIES) {
    logger_->Log("OVCCLLB023", WARNING, "Insufficient waitable handles available");
    return call.ReturnResult(FailInitialize(lock, OVCCL_ERROR_RESOURCES));
  }

  logger_->Log("", DEBUG, "Initialize: Tunnel Libraries");
  if (calls_->InitializeTunnel(config_) != 0) {
    logger_->Log("OVCCLLB103", WARNING, "Failed start tunnel library. Error: %s", LastErrorText().c_str());
    return call.ReturnResult(FailInitialize(lock, OVCCL_ERROR_RESOURCES));
  }

  logger_->Log("", DEBUG, "Initialize: Startup SIP library");
  SipLibraryConfig sipConfig{};
  // Passes the level on only if it is one of the listed bits; any other value, 256 for one,
  // reaches the SIP library as 0.
  switch (level) {
    case 2: case 4: case 8: case 16: case 32: case 64: case 128: case 512: sipConfig.level = level; break;
    default: sipConfig.level = 0;
  }
  sipConfig.log = &ConfLib::SipLogThunk;
  sipConfig.context = this;
  result = sip_->Initialize(sipConfig);
  if (result != 0) {
    logger_->Log("OVCCLLB005", WARNING, "Internal error. SIP library failed to initialize. Error: %d:%s", result,
                 sip_->ErrorText(result));
    return call.ReturnResult(FailInitialize(lock, OVCCL_ERROR_INTERNAL));
  }

  logger_->Log("", DEBUG, "Initialize: Start main thread");
  // The thread comes last, when everything it polls is in place. Its loop needs the selector lock
  // held here, so its first wait begins only after this method has returned and released the lock.
  if (!Start()) {
    logger_->Log("OVCCLLB013", WARNING, "Failed to start event thread. Error: %s", LastErrorText().c_str());
    return call.ReturnResult(FailInitialize(lock, OVCCL_ERROR_RESOURCES));
  }
  // Logged before the assignment below, so that the line shows the old state.
  logger_->Log("", DEBUG, "TickThread: Tick thread in state: %s, setting new state: TICK_RUNNING",
               TickStateName(tickState_));
  tickState_ = kTickRunning;
  // Set as the last step, so a start that fails never shows itself as initialised.
  state_.store(kInitialized);
  logger_->Log("OVCCLLB014", INFO, "OVCCL initialized");
  return call.ReturnResult(OVCCL_ERROR_OK);
}

// Takes the caller's lock by reference because ShutdownLibrary has to release and retake it. The
// original failure code is returned and the teardown's own result is dropped. The state ends as
// not initialised, so the host may try again.
int32_t ConfLib::FailInitialize(ScopedLock& lock, int32_t result) {
  ShutdownLibrary(lock);
  return result;
}

// ---- Shutdown -----------------------------------------------------------------------------

OVCCL_ErrorCode ConfLib::Shutdown() {
  ApiCallLog call(*apiLogger_, "OVCCL_Shutdown");
  ScopedLock lock(&selector_);
  if (state_.load() == kNotInitialized) {
    logger_->Log("", DEBUG, "OVCCL library not initialized");
    return call.ReturnResult(OVCCL_ERROR_NO_EFFECT);
  }
  if (state_.load() == kShuttingDown) {
    logger_->Log("", DEBUG, "OVCCL library already in the process of being shut down");
    return call.ReturnResult(OVCCL_ERROR_SHUTDOWN_IN_PROGRESS);
  }
  // The result is reported before the teardown, which flushes and closes the log file. The host
  // gets OK even if a step below fails; such failures appear in the log only.
  call.ReturnResult(OVCCL_ERROR_OK);
  logger_->Log("OVCCLLB022", INFO, "OVCCL shutdown");
  ShutdownLibrary(lock);
  return OVCCL_ERROR_OK;
}

// Enter with the selector lock held exactly once; it is held again on return. It also serves a
// partly completed Initialize, so each step must cope with a part that was never started. A failed
// step is logged and the remaining steps still run.
OVCCL_ErrorCode ConfLib::ShutdownLibrary(ScopedLock& lock) {
  int32_t result = OVCCL_ERROR_OK;
  // Stored before the lock is released, so that a concurrent Initialize or Shutdown is turned away
  // instead of starting on a half dismantled library.
  state_.store(kShuttingDown);
  // The tick thread needs this lock to get round its loop and notice the stop request; holding it
  // through Join would deadlock.
  lock.Unlock();

  if (IsStarted()) {
    logger_->Log("", DEBUG, "Shutdown : Tick thread stopping");
    // Must precede the wake-up: a thread woken first could find no stop request and go back to
    // waiting.
    RequestStop();
    timers_.GetEvent().Set();  // ends the thread's current wait
    if (!Join()) {
      logger_->Log("OVCCLLB017", WARNING, "Failed to stop tick thread. Error: %s", LastErrorText().c_str());
      result = OVCCL_ERROR_INTERNAL;
    }
  } else {
    logger_->Log("", DEBUG, "Shutdown : Tick thread no need to stop");
  }

  lock.Lock();
  logger_->Log("", DEBUG, "Shutdown: running remaining tick ops");
  // The tick thread no longer takes operations, so this thread runs what is left and each
  // operation can finish and dispose of itself. Here they run with the selector lock held, whereas
  // OnRun runs them without it.
  ExecuteTickOps();
  lock.Unlock();

  // Only the SIP conference mode starts asynchronous operations; there are none to stop.
  logger_->Log("", DEBUG, "Shutdown : Stopping all outstanding async ops");
  logger_->Log("", DEBUG, "Shutdown : Joining all outstanding async ops");

  lock.Lock();
  // EraseClient removes the entry it is given, so the loop takes the first one until none is left.
  // Clients go before the SIP library, the tunnels and the inner library are shut down.
  while (!clients_.empty()) {
    logger_->Log("", DEBUG, "Shutdown : Destroying client: %lld", static_cast<long long>(clients_.begin()->first));
    EraseClient(clients_.begin());
  }

  logger_->Log("", DEBUG, "Shutdown : Shutting down SIP library");
  // Also reached when Initialize failed before SIP was started; a result of 1 then means there was
  // nothing to do and is not an error.
  int32_t sipResult = sip_->Shutdown(kSipShutdownTimeoutMs);
  if (sipResult == 1) {
    logger_->Log("", DEBUG, "Shutdown : Shutting down SIP library not required");
  } else if (sipResult != 0) {
    logger_->Log("OVCCLLB020", WARNING, "Internal error. Failed to shutdown SIP library. Error: %d:%s", sipResult,
                 sip_->ErrorText(sipResult));
    result = OVCCL_ERROR_INTERNAL;
  }

  // The event leaves the selector while its handle is still set, and only if it was registered at
  // all.
  if (innerEvent_.HasOwner()) selector_.Remove(&innerEvent_);
  innerEvent_.Reset();
  calls_->ShutdownTunnel();

  // Only a reference this library took is given back.
  if (audioRef_) {
    int32_t code = inner_->RemAudioRef();
    if (code != 0)
      logger_->Log("OVCCLLB126", ERROR, "Internal error. Failed to stop audio subsystem, error: %d:%s", code,
                   inner_->ErrorToString(code));
    audioRef_ = false;
  }
  logger_->Log("", DEBUG, "Shutdown : Shutting down OVCL library");
  // Comes after RemAudioRef, since the reference has to be returned while the inner library is
  // still running.
  if (innerStarted_) inner_->Shutdown();
  innerStarted_ = false;

  logger_->Log("", DEBUG, "Shutdown : Destroying all outstanding tick ops: %d", tickOps_.Count());
  tickOps_.Clear();
  // Flushing can push waiting log lines through the callback target into pending_, so the queue is
  // cleared after it, not before. The file target is still open and receives those last lines.
  FlushLogs();
  pending_.Clear();
  if (fileTarget_ != nullptr) {
    fileTarget_->Flush();
    fileTarget_.reset();
  }
  logFileName_.clear();
  ResetState();
  return result;
}

// The client leaves the map before its shutdown, so nothing that walks the map meets a client
// being taken apart. The caller's iterator is no longer valid afterwards, which is why the id is
// read first.
OVCCL_ErrorCode ConfLib::EraseClient(ClientMap::iterator entry) {
  int32_t id = entry->first;
  logger_->Log("", DEBUG, "Client : %lld erasing client from known clients map", static_cast<long long>(id));
  std::unique_ptr<ConfClientInterface> client = std::move(entry->second);
  clients_.erase(entry);
  return ShutdownClient(id, std::move(client));
}

// The order matters: Shutdown may still queue callbacks, so the client's records are removed after
// it. Those records carry the client's handle, so they go before the object itself. An error from
// the client is logged and the method still returns OK.
OVCCL_ErrorCode ConfLib::ShutdownClient(int32_t id, std::unique_ptr<ConfClientInterface> client) {
  const long long wide = id;
  logger_->Log("", DEBUG, "Client : %lld Calling shutdown", wide);
  if (client != nullptr) {
    int32_t result = client->Shutdown();
    if (result != 0)
      logger_->Log("OVCCLLB032", WARNING, "Internal error. Failed to shut down client (%lld). Error: %d:%s", wide,
                   result, ErrorText(result));
  }
  logger_->Log("", DEBUG, "Client : %lld removing client specific pending callbacks", wide);
  std::vector<Callback*> removed;
  // Picks out the records by client id and leaves logging and deleting until the walk is over,
  // because a log line can itself land in pending_ through the callback target.
  pending_.RemoveIf([&](Callback* record) {
    if (record == nullptr || record->ClientId() != id) return false;
    removed.push_back(record);
    return true;
  });
  for (Callback* record : removed) {
    logger_->Log("", DEBUG, "Erasing pending callback: %s", record->Name().c_str());
    delete record;
  }
  logger_->Log("", DEBUG, "Client : %lld removed: %d pending callbacks", wide, static_cast<int>(removed.size()));
  logger_->Log("", DEBUG, "Client : %lld deleting client object", wide);
  client.reset();
  return OVCCL_ERROR_OK;
}

// Brings the object back to its state after construction. It runs from the constructor, the
// destructor, Initialize and ShutdownLibrary, at times with the selector lock already held, and
// needs callbackTarget_ and calls_ to exist.
void ConfLib::ResetState() {
  ScopedLock lock(&selector_);
  state_.store(kNotInitialized);
  tickState_ = kTickStopped;
  // The same mask LevelToMask gives for level 128: (128 << 1) - 2 = 254.
  levelMask_ = 254;
  fileTarget_.reset();
  logFileName_.clear();
  {
    // Zeroing the record makes every callback adapter inert before the queue is emptied.
    std::lock_guard<std::mutex> guard(configLock_);
    config_ = OVCCL_Config{};
  }
  // Clients still in the map have had no shutdown of their own: the map owns them.
  clients_.clear();
  calls_->ResetState();
  // Records still queued belong to the queues: deleted, not forgotten.
  pending_.Clear();
  tickOps_.Clear();
  crashHandler_.reset();
  callbackTarget_->SetLevelMask(levelMask_);
}

void ConfLib::FlushLogs() { router_->FlushAll(); }

// ---- Tick thread ----------------------------------------------------------------------------

void ConfLib::OnRun() {
  using Filum::Util::TimerBase;
  // One common start time for the four timers below, whose periods are in microseconds: half a
  // second, one second, a tenth of a second and one second.
  const int64_t start = Filum::Util::GetMonotonicUs();
  {
    TimerBase sessions(&timers_, [this] { OnSIPSessionsTick(); }, start, kSipSessionsPeriodUs, 0, true);
    TimerBase statistics(&timers_, [this] { OnStatUpdateTick(); }, start, 1000000, 0, true);
    TimerBase logs(&timers_, [this] { OnLogCallbacksTick(); }, start, 100000, 0, true);
    TimerBase alarms(&timers_, [this] { OnQualityAlarmTick(); }, start, 1000000, 0, true);

    // Declared after the timers, so on leaving the block the lock is released before the timers
    // are destroyed.
    ScopedLock lock(&selector_);
    Filum::Util::SelectResults results;
    while (!StopRequested()) {
      const int64_t wait = timers_.NextWait(kMaxTickWaitMs);
      results.clear();
      if (!selector_.Select(results, wait)) {
        // A failed wait does not end the thread: with no results it counts as a timeout below, and
        // the due timers still run.
        logger_->Log("OVCCLLB104", WARNING, "Internal error. Wait failed. Error: %s", LastErrorText().c_str());
      }
      selector_.DispatchResults(results, false);
      auto found = [&](Filum::Util::Selectable* selectable) {
        for (const auto& result : results)
          if (result.selectable == selectable) return true;
        return false;
      };
      if (!results.empty()) {
        // The inner library's callbacks run on this thread with the selector lock held.
        if (innerEvent_.Handle() != Filum::Util::NativeHandle::kInvalid && found(&innerEvent_))
          inner_->DoCallbacks();
      }
      const bool timerEvent = found(&timers_.GetEvent());
      const bool opsEvent = found(&tickOps_.NotEmptyEvent());
      const bool timedOut = results.empty();
      // Timers and operations run without the loop's lock, so API calls can get in between. The
      // tick handlers take the lock themselves.
      lock.Unlock();
      // A wait of 0 means a timer was already due, so the timers run even if the selector came
      // back with some other event.
      if (wait == 0 || timedOut || timerEvent) timers_.RunDueTimers();
      if (opsEvent) {
        logger_->Log("", DEBUG, "Op queue ready: %d", tickOps_.Count());
        ExecuteTickOps();
      }
      lock.Lock();
    }
  }
}

// The operation is described before it is queued, because once in the queue it may be run and may
// dispose of itself at any moment. If queueing fails, false is returned and this method does not
// delete the operation.
bool ConfLib::StartTickOp(Filum::Util::Runnable* op) {
  std::string text = DumpText(op);
  if (text.empty()) {
    logger_->Log("", DEBUG, "StartTickOp: %p", static_cast<void*>(op));
  } else {
    logger_->Log("", DEBUG, "StartTickOp: %p:%s", static_cast<void*>(op), text.c_str());
  }
  ScopedLock lock(&selector_);
  if (!tickOps_.Put(op, 0)) {
    logger_->Log("OVCCLLB086", WARNING, "Failed enqueueing tick op (%p). Error: %s", static_cast<void*>(op),
                 LastErrorText().c_str());
    return false;
  }
  return true;
}

// Keeps going until the queue is empty, so an operation queued by one that is running is handled
// in the same pass. The text is taken before Run, after which the pointer must not be used.
void ConfLib::ExecuteTickOps() {
  Filum::Util::Runnable* op = nullptr;
  while (tickOps_.TryTake(op, 0)) {
    if (op == nullptr) {
      logger_->Log("OVCCLLB097", WARNING, "Internal error. Invalid null operation scheduled for tick thread");
      continue;
    }
    std::string text = DumpText(op);
    if (text.empty()) {
      logger_->Log("", DEBUG, "ExecutingTickOp: %p", static_cast<void*>(op));
    } else {
      logger_->Log("", DEBUG, "ExecutingTickOp: %p:%s", static_cast<void*>(op), text.c_str());
    }
    op->Run();  // the operation disposes of itself
  }
}

void ConfLib::OnSIPSessionsTick() {
  // Held while all clients are visited, so the map cannot change under the loop; the other tick
  // handlers do the same.
  ScopedLock lock(&selector_);
  ForEachClient([](ConfClientInterface& client) { client.OnSIPSessionsTick(); });
  // The tunnels tick with the SIP sessions they carry: the tick's time and period.
  calls_->OnTunnelTick(Filum::Util::GetMonotonicUs(), kSipSessionsPeriodUs);
}

void ConfLib::OnStatUpdateTick() {
  ScopedLock lock(&selector_);
  ForEachClient([](ConfClientInterface& client) { client.OnStatUpdateTick(); });
}

void ConfLib::OnLogCallbacksTick() {
  // Called before the lock is taken here, but with the lock held in DoCallbacks, so draining has
  // to work either way.
  DeliverLibraryLogTarget();
  ScopedLock lock(&selector_);
  ForEachClient([](ConfClientInterface& client) { client.OnLogCallbacksTick(); });
}

void ConfLib::OnQualityAlarmTick() {
  ScopedLock lock(&selector_);
  ForEachClient([](ConfClientInterface& client) { client.OnQualityAlarmTick(); });
}

// The callback target delivers directly: the records still held are those waiting in the
// router's frontends.
void ConfLib::DeliverLibraryLogTarget() { router_->DrainFrontends(); }

// ---- Host callbacks -------------------------------------------------------------------------

OVCCL_ErrorCode ConfLib::GetEventHandle(void** event) {
  // Hands out the address of the pending queue's own event, which the host waits on before calling
  // DoCallbacks. The library keeps ownership, and the address stays the same across repeated
  // initialisation because the queue is a member.
  ApiCallLog call(*apiLogger_, "OVCCL_GetEventHandle", "handle:%s", PointerText(event).c_str());
  if (event == nullptr) {
    logger_->Log("", DEBUG, "handle is NULL");
    return call.ReturnResult(OVCCL_ERROR_NULL_PARAMETER);
  }
  ScopedLock lock(&selector_);
  if (state_.load() != kInitialized) {
    logger_->Log("", DEBUG, "OVCCL library not initialized");
    return call.ReturnResult(OVCCL_ERROR_NOT_INITIALIZED);
  }
  *event = &pending_.NotEmptyEvent();
  return call.ReturnResultWith(OVCCL_ERROR_OK, "handle:%s", PointerText(*event).c_str());
}

OVCCL_ErrorCode ConfLib::DoCallbacks() {
  {
    // The lock covers only the collecting of log records. The host's callbacks below run without
    // it, so they may call back into the library and do not hold up the tick thread.
    ScopedLock lock(&selector_);
    DeliverLibraryLogTarget();
    ForEachClient([](ConfClientInterface& client) { client.OnLogCallbacksTick(); });
  }
  std::list<Callback*> taken;
  // Moves the records into a local list that this call owns. Whatever is queued while the
  // callbacks run waits for the next call.
  const int32_t n = pending_.TakeUpTo(taken, 0, -1);
  int32_t toDrop = 0;
  // With 5200 records, 5100 of them library log records, 100 are to be dropped. A total within the
  // cap cannot hold too many log records, so the count is skipped then.
  if (n > kDeliveryLogCap) {
    int32_t logRecords = 0;
    for (Callback* record : taken)
      if (record != nullptr && record->LogRecordFlag()) ++logRecords;
    if (logRecords > kDeliveryLogCap) toDrop = logRecords - kDeliveryLogCap;
  }
  int32_t dropped = 0;
  for (Callback* record : taken) {
    if (record == nullptr) continue;
    if (record->LogFlag())
      apiLogger_->Log("", DEBUG, "Callback for client: %s : %s", std::to_string(record->ClientId()).c_str(),
                      record->Name().c_str());
    // The first flagged records in the list are skipped, so the newest log lines survive. Client
    // log records do not carry this flag and are always run.
    if (record->LogRecordFlag() && dropped < toDrop) {
      ++dropped;
    } else {
      record->Run();
    }
    // Skipped records are deleted as well, since nothing else refers to them now.
    delete record;
  }
  if (toDrop > 0) logger_->Log("OVCCLLB122", WARNING, "%i log messages discarded.", toDrop);
  return OVCCL_ERROR_OK;
}

// Takes ownership of the record, which DoCallbacks, ShutdownClient or a clearing of the queue
// later deletes. Logging and flags come before Put, because the host's thread may take and delete
// the record as soon as it is queued.
void ConfLib::AddDeferredCallback(Callback* record, bool logFlag, bool logRecordFlag) {
  if (logFlag)
    logger_->Log("", DEBUG, "Adding deferred callback for client: %lld : %s",
                 static_cast<long long>(record->ClientId()), record->Name().c_str());
  record->SetFlags(logFlag, logRecordFlag);
  pending_.Put(record, 0);
}

// Returns a copy, so an adapter tests and uses the same function pointer even if ResetState zeroes
// the record in between. It needs only the configuration lock, so log threads can call it without
// the selector's.
OVCCL_Config ConfLib::Gates() {
  std::lock_guard<std::mutex> guard(configLock_);
  return config_;
}

void ConfLib::OnConferenceStatusChanged(ConfClientInterface* client, const ConfClientState& current,
                                        const ConfClientState& previous) {
  // The adapters below share this pattern: copy the configuration, leave if the host set no such
  // callback, then queue a record with the client's id, by which ShutdownClient can find it.
  const OVCCL_Config gates = Gates();
  if (gates.status_change_callback == nullptr) return;
  void* handle = client->GetHandle();
  std::ostringstream label;
  label << "OVCCL_ConferenceStatusChangedCallback(" << "handle:" << PointerText(handle)
        << ", current_conf_status:" << current.Status() << ", previous_conf_status:" << previous.Status()
        << ", context:" << PointerText(gates.callback_context) << ")";
  // ToStatus passes copies, since the two references may no longer be valid when the host runs the
  // callback.
  AddDeferredCallback(MakeCallback(label.str(), client->GetId(), gates.status_change_callback, nullptr, handle,
                                   current.ToStatus(), previous.ToStatus(), gates.callback_context),
                      true, false);
}

void ConfLib::OnClientLog(ConfClientInterface* client, int32_t level, int64_t seconds, uint32_t microseconds,
                          const char* source, const char* messageId, const char* text) {
  const OVCCL_Config gates = Gates();
  if (gates.logging.callback == nullptr) return;
  // The caller's strings need not outlive this call, so the record owns a storage object that
  // holds them until it has run.
  auto storage = std::make_unique<LogStorage>(source, messageId, text);
  // Taken before storage is moved, as the order in which arguments are evaluated is not fixed.
  // Moving the unique_ptr leaves the object where it is, so the pointers stay valid.
  const char* s = storage->source.c_str();
  const char* m = storage->messageId.c_str();
  const char* t = storage->text.c_str();
  AddDeferredCallback(MakeCallback("OVCCL_LogCallback", client->GetId(), gates.logging.callback, std::move(storage),
                                   client->GetHandle(), static_cast<OVCCL_LogLevel>(level), seconds, microseconds,
                                   s, m, t, gates.logging.callback_context),
                      false, false);
}

void ConfLib::OnClientIDChanged(ConfClientInterface* client, const char* id) {
  const OVCCL_Config gates = Gates();
  if (gates.client_id_change_callback == nullptr) return;
  auto storage = std::make_unique<ClientIDStorage>(id);
  char* text = storage->buffer;
  void* handle = client->GetHandle();
  std::ostringstream label;
  label << "OVCCL_ClientIDChangedCallback(handle:" << PointerText(handle) << ", id:" << text
        << ", context:" << PointerText(gates.callback_context) << ")";
  AddDeferredCallback(MakeCallback(label.str(), client->GetId(), gates.client_id_change_callback, std::move(storage),
                                   handle, text, gates.callback_context),
                      true, false);
}

void ConfLib::OnSIPCallIDChanged(ConfClientInterface* client, const char* id) {
  const OVCCL_Config gates = Gates();
  if (gates.sip_call_id_change_callback == nullptr) return;
  auto storage = std::make_unique<SIPCallIDStorage>(id);
  char* text = storage->buffer;
  void* handle = client->GetHandle();
  std::ostringstream label;
  // The id itself is left out of the label, so the log lines that print the label do not show it;
  // the callback still receives it.
  label << "OVCCL_SIPCallIDChangedCallback(handle:" << PointerText(handle)
        << ", id:, context:" << PointerText(gates.callback_context) << ")";
  AddDeferredCallback(MakeCallback(label.str(), client->GetId(), gates.sip_call_id_change_callback,
                                   std::move(storage), handle, text, gates.callback_context),
                      true, false);
}

void ConfLib::OnAlarmStatusChanged(ConfClientInterface* client, OVCCL_AlarmType type, OVCCL_AlarmSeverity severity) {
  const OVCCL_Config gates = Gates();
  if (gates.alarm_status_change_callback == nullptr) return;
  void* handle = client->GetHandle();
  std::ostringstream label;
  label << "OVCCL_AlarmStatusChangedCallback(" << "handle:" << PointerText(handle)
        << ", alarm type:" << AlarmTypeText(type) << ", alarm severity:" << AlarmSeverityText(severity)
        << ", context:" << PointerText(gates.callback_context) << ")";
  AddDeferredCallback(MakeCallback(label.str(), client->GetId(), gates.alarm_status_change_callback, nullptr,
                                   handle, type, severity, gates.callback_context),
                      true, false);
}

void ConfLib::OnLibraryLog(int32_t level, int64_t seconds, uint32_t microseconds, const char* source,
                           const char* messageId, const char* text) {
  const OVCCL_Config gates = Gates();
  if (gates.logging.callback == nullptr) return;
  auto storage = std::make_unique<LogStorage>(source, messageId, text);
  const char* s = storage->source.c_str();
  const char* m = storage->messageId.c_str();
  const char* t = storage->text.c_str();
  // Client id 0 and a null handle mark a record of the library itself. The first flag must stay
  // false: logging the queueing of a log record would produce another record, and so on without
  // end.
  AddDeferredCallback(MakeCallback("OVCCL_LogCallback", 0, gates.logging.callback, std::move(storage),
                                   static_cast<void*>(nullptr), static_cast<OVCCL_LogLevel>(level), seconds,
                                   microseconds, s, m, t, gates.logging.callback_context),
                      false, true);
}

void ConfLib::OnEvent(OVCCL_Event event) {
  const OVCCL_Config gates = Gates();
  if (gates.event_callback == nullptr) return;
  AddDeferredCallback(MakeCallback("OVCCL_EventCallback", 0, gates.event_callback, nullptr, event,
                                   gates.callback_context),
                      false, false);
}

void ConfLib::QueueDeviceChangeCallback(int32_t change, const OVCCL_DeviceId& id, int32_t direction) {
  const OVCCL_Config gates = Gates();
  if (gates.device_change_callback == nullptr) return;
  OVCCL_DeviceChangeType type;
  // Codes without a case, such as 3, are logged and reported to the host as a change of
  // properties.
  switch (change) {
    case 0: type = OVCCL_DEVICE_CHANGE_ADDED; break;
    case 1: type = OVCCL_DEVICE_CHANGE_REMOVED; break;
    case 2: type = OVCCL_DEVICE_CHANGE_CURRENT; break;
    case 4: type = OVCCL_DEVICE_CHANGE_PROPERTIES; break;
    default:
      logger_->Log("", DEBUG, "OVCLToOVCCLDeviceChangeType unknown type:%d", change);
      type = OVCCL_DEVICE_CHANGE_PROPERTIES;
  }
  OVCCL_Direction exported = direction;
  // Only 0 to 3 are passed on; -1 or 4, for example, is logged and becomes INPUT. The label shows
  // the converted value.
  if (direction < 0 || direction > 3) {
    logger_->Log("", DEBUG, "OVCLToOVCCLDirection unknown dir:%d", direction);
    exported = OVCCL_DIRECTION_INPUT;
  }
  std::ostringstream label;
  label << "OVCCL_DeviceChangeCallback " << PointerText(Address(gates.device_change_callback)) << "("
        << "change_type:";
  PrintDeviceChangeType(label, type) << "device_id:";
  PrintDeviceId(label, id) << "direction:";
  PrintDirection(label, exported) << ", context:" << PointerText(gates.callback_context) << ")";
  AddDeferredCallback(MakeCallback(label.str(), 0, gates.device_change_callback, nullptr, type, id, exported,
                                   gates.callback_context),
                      true, false);
}

// The callback and context come with the call and not from the configuration, so zeroing the
// configuration does not silence them. The record has client id 0.
void ConfLib::QueueWaveDone(int32_t code, OVCCL_PlayWaveCallback callback, void* context) {
  if (callback == nullptr) return;
  std::ostringstream label;
  label << "OVCCL_PlayWave " << PointerText(Address(callback)) << "(error:" << ErrorCodeText(code)
        << ", context:" << PointerText(context) << ")";
  AddDeferredCallback(MakeCallback(label.str(), 0, callback, nullptr, code, context), true, false);
}

void ConfLib::QueueAudioTestDone(int32_t result, OVCCL_AudioTestCallback callback, void* context) {
  if (callback == nullptr) return;
  std::ostringstream label;
  label << "OVCCL_AudioTestCallback " << PointerText(Address(callback)) << "(error:" << ErrorCodeText(result)
        << ", context:" << PointerText(context) << ")";
  AddDeferredCallback(MakeCallback(label.str(), 0, callback, nullptr, result, context), true, false);
}

// ---- Thunks handed to log targets and to the inner libraries ---------------------------------

void ConfLib::LibraryLogThunk(int32_t level, int64_t seconds, uint32_t microseconds, const char* source,
                              const char* messageId, const char* text, void* self) {
  static_cast<ConfLib*>(self)->OnLibraryLog(level, seconds, microseconds, source, messageId, text);
}

void ConfLib::InnerLogThunk(void* self, int32_t level, const char* messageId, const char* text) {
  // The inner library supplies no time, so the record is stamped on arrival: 2345 ms becomes 2 s
  // and 345000 microseconds. These records go straight to the host's queue without passing the
  // router.
  const int64_t ms = Filum::Util::GetUtcTimeMs();
  static_cast<ConfLib*>(self)->OnLibraryLog(level, ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000, "OVCL",
                                            messageId, text);
}

void ConfLib::InnerDeviceChangeThunk(void* self, uint32_t change, const OVCL_DeviceId* id) {
  if (id == nullptr) return;
  OVCCL_DeviceId exported;
  // Checks only that the sizes agree; the byte copy also relies on both structs having the same
  // field layout.
  static_assert(sizeof(exported) == sizeof(*id));
  std::memcpy(&exported, id, sizeof exported);
  static_cast<ConfLib*>(self)->calls_->OnDeviceChange(change, exported);
}

// The number is passed on unchanged, so the inner library's events and OVCCL_Event must use the
// same values.
void ConfLib::InnerEventThunk(void* self, int32_t event) { static_cast<ConfLib*>(self)->OnEvent(event); }

void ConfLib::SipLogThunk(void* self, int32_t level, const char* text) {
  // The text goes in as an argument and not as the format, so a percent sign in a SIP message is
  // printed as it is.
  static_cast<ConfLib*>(self)->sipLogger_->Log("", level, "%s", text != nullptr ? text : "");
}

// ---- State text -------------------------------------------------------------------------------

void ConfLib::DumpQueues(std::ostream& out, const std::string& prefix, const std::string& indent) {
  const std::string inner = prefix + indent;
  out << prefix << "pending_callbacks: " << pending_.Count() << "\n";
  // RemoveIf serves as a way to visit the queue: the function always returns false, so nothing is
  // removed.
  pending_.RemoveIf([&](Callback* record) {
    if (record != nullptr) record->Dump(out, inner, indent) << "\n";
    return false;
  });
  out << prefix << "state: " << state_.load() << "\n";
  out << prefix << "tick_ops: " << tickOps_.Count() << "\n";
  tickOps_.RemoveIf([&](Filum::Util::Runnable* op) {
    auto* dumpable = dynamic_cast<Dumpable*>(op);
    if (dumpable != nullptr) {
      dumpable->Dump(out, inner, indent) << "\n";
    } else {
      // The type name is that of the pointer type and is the same for each such item; the address
      // tells them apart.
      out << inner << "Non-dumpable item: " << typeid(Filum::Util::Runnable*).name() << " "
          << static_cast<void*>(op) << "\n";
    }
    return false;
  });
  out << prefix << "async_ops: 0\n";
}

}  // namespace OVConferenceClient
