// Audio-server packets the engine client passes on, as a connected client's state reads them
// (custom-logging responses, and anything else the server sends).
#include <cstddef>
#include <cstdint>
#include <string>

#include "StateFakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OVConferenceClient::testing::FakeOwner* owner = [] {
    auto* o = new OVConferenceClient::testing::FakeOwner;
    o->Reset();
    o->Current().Start();
    o->engine.connected = 1;
    o->driver.RunDueTimers();
    return o;
  }();
  static Filum::Util::LogFrontend log("fuzz");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  OVConferenceClient::RtpClientState::DeliverServerMessage(owner->Current(), bytes, &log);
  return 0;
}
