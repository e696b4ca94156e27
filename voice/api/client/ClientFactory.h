// Makes every client of the library and issues the ids that become the host's handles.
#pragma once

#include <cstdint>
#include <memory>

#include "Filum/Util/Log.h"
#include "voice/api/ConfClientInterface.h"

namespace OVConferenceClient {

class RtpClientLibrary;

class ConfClientFactory {
 public:
  virtual ~ConfClientFactory() = default;
  // An external-RTP client when the host gave an RTP-audio callback, else the stand-in of the
  // library's own SIP mode; none when it cannot be had (the id stays used).
  virtual std::unique_ptr<ConfClientInterface> CreateClient(RtpClientLibrary* library, const OVCCL_Config& config,
                                                            Filum::Util::LogFrontend& log);
  // SIP mode only: nothing to make here.
  virtual void* CreateTransferController(const void*) { return nullptr; }
  virtual std::unique_ptr<ConfClientInterface> CreateClone(ConfClientInterface& client, Filum::Util::LogFrontend& log);
  virtual void ResetClientIds() { nextId_ = 1; }
  virtual int32_t GetNextClientId() const { return nextId_; }

 private:
  int32_t nextId_ = 1;
};

}  // namespace OVConferenceClient
