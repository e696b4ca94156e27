/*
 * Carries what the client logs to the host and to a file. Both channels feed one callback target
 * and one file target, and the same level mask is set on both. The callback target calls OnRecord,
 * which does not call the host but posts a copy of the record to the callback queue. Configure and
 * Reset swap the host's function and context under callbackLock_, the lock OnRecord holds while it
 * reads them.
 */
#include "voice/client/ClientLogging.h"

#include <string>

namespace OVCL {

namespace {

constexpr int32_t kErrorAndWorse = 30;

// One log record for the host's log callback, run when the host collects its callbacks.
class LogMessageCallback : public DeferredCallback {
 public:
  LogMessageCallback(const void* owner, OVCL_LogCallback function, void* context, int32_t level, const char* messageId,
                     const char* text)
      : DeferredCallback(owner),
        function_(function),
        context_(context),
        level_(level),
        messageId_(messageId != nullptr ? messageId : ""),
        text_(text != nullptr ? text : "") {}
  // Calls function_ without a null test; OnRecord posts no record while the callback is null.
  void Run() override { function_(context_, level_, messageId_.c_str(), text_.c_str()); }

 private:
  OVCL_LogCallback function_;
  void* context_;
  int32_t level_;
  // Own copies of the texts, since Run happens later than the OnRecord call that supplied the
  // pointers. Null texts are stored as empty strings.
  std::string messageId_, text_;
};

}  // namespace

ClientLogging::ClientLogging(Filum::Util::LogRouter* router, CallbackQueue* callbacks, GlobalLog* global, Names names)
    : router_(router),
      callbacks_(callbacks),
      channel_(router->CreateChannel()),
      apiChannel_(router->CreateChannel()),
      log_(std::make_unique<Filum::Util::LogFrontend>(names.log, router, channel_)),
      apiLog_(std::make_unique<Filum::Util::LogFrontend>(names.apiLog, router, apiChannel_)) {
  if (global != nullptr) global->AddServiceProviderChannel(channel_);
  callbackTarget_ = std::make_unique<Filum::Util::CallbackTarget>(router, channel_, kCallbackQueueLimit, true);
  callbackTarget_->SetCallback(&ClientLogging::OnRecord, this);
  callbackTarget_->AddChannel(apiChannel_);
  // mask_ still has its initial 254 here, so records are filtered by that mask until Configure
  // succeeds.
  callbackTarget_->SetLevelMask(mask_);
  fileTarget_ = std::make_unique<Filum::Util::FileTarget>(router, "", kFileFlushThreshold, channel_);
  fileTarget_->AddChannel(apiChannel_);
  fileTarget_->SetName(names.fileTarget);
  fileTarget_->SetLevelMask(mask_);
  router->RebuildRoutes();
}

ClientLogging::~ClientLogging() {
  // Flushes while both targets still exist to take the records. The frontends go before the
  // channels they were created on are released.
  router_->FlushAll();
  fileTarget_.reset();
  callbackTarget_.reset();
  log_.reset();
  apiLog_.reset();
  router_->ReleaseChannel(apiChannel_);
  router_->ReleaseChannel(channel_);
  // Comes after the callback target is gone, so OnRecord can post nothing more under this owner.
  if (callbacks_ != nullptr) callbacks_->removeOwner(this);
}

int32_t ClientLogging::LevelMask(uint32_t level) {
  return level == 0 ? 254 : Filum::Util::LogLevelToMask(static_cast<int32_t>(level));
}

int32_t ClientLogging::Configure(const OVCL_LoggingConfig& config) {
  int32_t mask = LevelMask(config.level);
  // Tested before any member or target is touched, so a bad level leaves the earlier configuration
  // whole.
  if (mask < 0) return 20;
  {
    // Function and context change under one lock, so OnRecord cannot pair a new function with an
    // old context.
    Filum::Util::ScopedLock guard(&callbackLock_);
    callback_ = config.callback;
    context_ = config.context;
  }
  // A null or empty name leaves the file target as it was; Reset is what passes it an empty name.
  if (config.file != nullptr && config.file[0] != '\0') fileTarget_->ChangeFilename(config.file);
  mask_ = mask;
  callbackTarget_->SetLevelMask(mask);
  fileTarget_->SetLevelMask(mask);
  router_->RebuildRoutes();
  return 0;
}

// The level mask is kept.
void ClientLogging::Reset() {
  {
    Filum::Util::ScopedLock guard(&callbackLock_);
    callback_ = nullptr;
    context_ = nullptr;
  }
  fileTarget_->ChangeFilename("");
}

OVCL_LogCallback ClientLogging::Callback() {
  Filum::Util::ScopedLock guard(&callbackLock_);
  return callback_;
}

void* ClientLogging::CallbackContext() {
  Filum::Util::ScopedLock guard(&callbackLock_);
  return context_;
}

void ClientLogging::OnRecord(int32_t level, int64_t, uint32_t, const char*, const char* messageId, const char* text,
                             void* context) {
  auto* self = static_cast<ClientLogging*>(context);
  Filum::Util::ScopedLock guard(&self->callbackLock_);
  if (self->callback_ == nullptr || self->callbacks_ == nullptr) return;
  // The posted record holds its own copy of the function and context, so a later Configure affects
  // new records only.
  self->callbacks_->post(new LogMessageCallback(self, self->callback_, self->context_, level, messageId, text));
}

}  // namespace OVCL
