// What the voice-library audio device needs of the call manager that owns the SIP thread.
#pragma once

#include <string>
#include <vector>

#include "talk/base/config_handler.h"

struct pjmedia_endpt;

namespace talk_base {
class Thread;
class MessageHandler;
}  // namespace talk_base

namespace ostrel {

// What the device needs of the call manager that owns the SIP thread.
class OstrelVoeHost {
 public:
  virtual ~OstrelVoeHost() = default;
  // The SIP thread and the handler its messages 103 and 104 go to; null thread: nothing is posted.
  virtual talk_base::Thread* ostrelThread() = 0;
  virtual talk_base::MessageHandler* ostrelHandler() = 0;
  // Message 68 with the names, for the graceful event collector.
  virtual bool postGracefulEventList(const std::vector<std::string>& names) = 0;
  // Straight into the collector (SIP thread only).
  virtual void addGracefulEvent(const std::string& name) = 0;
  virtual ::OstrelAudioConfig ostrelAudioConfig() const = 0;
  // The page's chosen speaker and microphone to the library.
  virtual void applySelectedDeviceGuids() = 0;
  virtual pjmedia_endpt* ostrelMediaEndpoint() = 0;
};

}  // namespace ostrel
