// A client's own log channel and frontends: records of one client can be told apart and reach
// the host's log callback with that client's handle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Filum/Util/Log.h"
#include "Filum/Util/LogRouter.h"
#include "Filum/Util/LogTarget.h"
#include "voice/client/GlobalLog.h"

namespace OVConferenceClient {

class ClientLogger {
 public:
  virtual ~ClientLogger() = default;
  virtual Filum::Util::LogFrontend* GetDefaultFrontend() { return GetFrontend(); }
  virtual Filum::Util::LogFrontend* GetFrontend() = 0;
  virtual Filum::Util::LogFrontend* GetEventFrontend() = 0;
  virtual void SetLogLevel(int32_t) {}
  virtual int32_t GetLogLevel() { return 1; }
};

class DefaultClientLogger : public ClientLogger {
 public:
  static constexpr uint32_t kCallbackQueueLimit = 2000;
  // The service-provider log keeps EMERGENCY to ERROR of a client.
  static constexpr int32_t kServiceProviderMask = 30;

  // Receives each delivered record with the owning client.
  using RecordCallback = Filum::Util::CallbackTarget::Callback;

  // libraryTargets: the library's host-callback target and, when it writes one, its file
  // target; global may be null where no inner library log exists.
  DefaultClientLogger(Filum::Util::LogRouter* router, int32_t clientId, OVCL::GlobalLog* global,
                      std::vector<Filum::Util::LogTarget*> libraryTargets, RecordCallback callback,
                      void* callbackContext, int32_t levelMask);
  ~DefaultClientLogger() override;
  DefaultClientLogger(const DefaultClientLogger&) = delete;
  DefaultClientLogger& operator=(const DefaultClientLogger&) = delete;

  Filum::Util::LogFrontend* GetFrontend() override { return frontend_.get(); }
  Filum::Util::LogFrontend* GetEventFrontend() override { return eventFrontend_.get(); }
  void SetLogLevel(int32_t level) override { level_ = level; }
  int32_t GetLogLevel() override { return level_; }

  // Hands the queued records to the callback (the log-callbacks tick).
  void DeliverQueued();
  int32_t Channel() const { return channel_; }

 private:
  int32_t level_ = 0;
  int32_t channel_;
  Filum::Util::LogRouter* router_;
  std::unique_ptr<Filum::Util::LogFrontend> frontend_;
  std::unique_ptr<Filum::Util::LogFrontend> eventFrontend_;
  std::unique_ptr<Filum::Util::CallbackTarget> callbackTarget_;
  OVCL::GlobalLog* global_;
  std::vector<Filum::Util::LogTarget*> targets_;
};

}  // namespace OVConferenceClient
