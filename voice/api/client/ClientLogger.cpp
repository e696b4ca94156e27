/*
 * Gives one client its own log channel and connects it to the places its records go: the inner
 * library's global log if there is one, the library's targets and the host callback. The
 * constructor registers the channel everywhere before it rebuilds the routes, and the destructor
 * flushes before it undoes this. Router, global log and targets are held as raw pointers, so they
 * must outlive the logger.
 */
#include "voice/api/client/ClientLogger.h"

#include <string>

namespace OVConferenceClient {

// The channel is declared before the frontend and the callback target, so it is already set when
// their initialisers use it.
DefaultClientLogger::DefaultClientLogger(Filum::Util::LogRouter* router, int32_t clientId, OVCL::GlobalLog* global,
                                         std::vector<Filum::Util::LogTarget*> libraryTargets,
                                         RecordCallback callback, void* callbackContext, int32_t levelMask)
    : channel_(router->CreateChannel()),
      router_(router),
      frontend_(std::make_unique<Filum::Util::LogFrontend>("client_" + std::to_string(clientId), router, channel_)),
      eventFrontend_(std::make_unique<Filum::Util::LogFrontend>("OVCCL_CC")),
      callbackTarget_(std::make_unique<Filum::Util::CallbackTarget>(router, channel_, kCallbackQueueLimit, false)),
      global_(global) {
  if (global_ != nullptr) {
    global_->GlobalTarget().AddChannel(channel_);
    global_->AttachFrontend(*eventFrontend_);
    global_->AddServiceProviderChannel(channel_);
  }
  for (Filum::Util::LogTarget* target : libraryTargets) {
    if (target == nullptr) continue;
    target->AddChannel(channel_);
    targets_.push_back(target);
  }
  callbackTarget_->SetCallback(callback, callbackContext);
  callbackTarget_->SetLevelMask(levelMask);
  // Comes last so that the routes are built from the finished channel registrations and level
  // mask.
  router_->RebuildRoutes();
}

DefaultClientLogger::~DefaultClientLogger() {
  router_->FlushAll();
  for (Filum::Util::LogTarget* target : targets_) target->RemoveChannel(channel_);
  if (global_ != nullptr) global_->GlobalTarget().RemoveChannel(channel_);
  // Reset by hand because members would otherwise be destroyed only after the body, when the
  // channel has already been released.
  callbackTarget_.reset();
  frontend_.reset();
  eventFrontend_.reset();
  router_->ReleaseChannel(channel_);
}

void DefaultClientLogger::DeliverQueued() {
  router_->DrainFrontends();
  callbackTarget_->DeliverQueued();
}

}  // namespace OVConferenceClient
