// A client's two log channels, "OVCL_Client" for its messages and "OVCL_Client_API" for its API
// lines, and where their records go: the host's log callback (each record handed over at once
// as a deferred callback) and the log file the configuration names. Errors of the messages
// channel also reach the global log's service-provider log.
#pragma once

#include <cstdint>
#include <memory>

#include "Filum/Util/Lock.h"
#include "Filum/Util/Log.h"
#include "Filum/Util/LogRouter.h"
#include "Filum/Util/LogTarget.h"
#include "voice/client/CallbackQueue.h"
#include "voice/client/GlobalLog.h"
#include "voice/client/OVCL_Types.h"

namespace OVCL {

// The two channels' and the file target's names.
struct LogNames {
  const char* log = "OVCL_Client";
  const char* apiLog = "OVCL_Client_API";
  const char* fileTarget = "OVCL Client";
};

class ClientLogging {
 public:
  using Names = LogNames;
  static constexpr uint32_t kCallbackQueueLimit = 2000;
  static constexpr uint32_t kFileFlushThreshold = 100;

  // global may be null (no service-provider log).
  ClientLogging(Filum::Util::LogRouter* router, CallbackQueue* callbacks, GlobalLog* global, Names names = {});
  ~ClientLogging();
  ClientLogging(const ClientLogging&) = delete;
  ClientLogging& operator=(const ClientLogging&) = delete;

  Filum::Util::LogFrontend* Log() { return log_.get(); }
  Filum::Util::LogFrontend* ApiLog() { return apiLog_.get(); }
  // The level mask of a configured level: 0 gives 254 (up to INFO); -1 for a level the
  // logging service does not know.
  static int32_t LevelMask(uint32_t level);
  // Takes the host's log callback and context, opens the named file and applies the level
  // mask; 20 (nothing changed) for an unknown level. A file that cannot be opened is reported
  // by the file target and leaves the callback working.
  int32_t Configure(const OVCL_LoggingConfig& config);
  int32_t CurrentMask() const { return mask_; }
  // Forgets the host's callback and closes the log file.
  void Reset();
  int32_t Channel() const { return channel_; }
  int32_t ApiChannel() const { return apiChannel_; }
  OVCL_LogCallback Callback();
  void* CallbackContext();

 private:
  static void OnRecord(int32_t level, int64_t seconds, uint32_t microseconds, const char* source,
                       const char* messageId, const char* text, void* self);

  Filum::Util::LogRouter* router_;
  CallbackQueue* callbacks_;
  int32_t channel_, apiChannel_;
  std::unique_ptr<Filum::Util::LogFrontend> log_, apiLog_;
  std::unique_ptr<Filum::Util::CallbackTarget> callbackTarget_;
  std::unique_ptr<Filum::Util::FileTarget> fileTarget_;
  Filum::Util::Mutex callbackLock_;
  OVCL_LogCallback callback_ = nullptr;  // under callbackLock_
  void* context_ = nullptr;              // under callbackLock_
  int32_t mask_ = 254;
};

}  // namespace OVCL
