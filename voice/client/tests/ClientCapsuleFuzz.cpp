// Input: one capsule from the host into started clients: one before its handshake, and
// one each under protocols 4 and 6 after theirs. The RTP decode, the AUDIOPOS fast path
// and the dispatcher must take anything without fault.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ClientHarness.h"

namespace {

using client_test::ClientRig;

struct Setup {
  Filum::Util::Testing::FakeClock clock;
  Filum::Util::TimerDriver timers;
  OVCL::NetworkThread network;
  fakeas::FakeAudioServer four{fakeas::ServerOptions{"4"}};
  fakeas::FakeAudioServer six{fakeas::ServerOptions{"6"}};
  fakeas::FakeAudioServer none{fakeas::ServerOptions{"4"}};
  std::unique_ptr<ClientRig> rigs[3];
  Setup() {
    rigs[0] = std::make_unique<ClientRig>(&clock, &timers, &network, &four);
    rigs[1] = std::make_unique<ClientRig>(&clock, &timers, &network, &six);
    rigs[2] = std::make_unique<ClientRig>(&clock, &timers, &network, &none);
    for (auto& rig : rigs) rig->Begin();
    rigs[2]->deliver = false;
    client_test::Advance(clock, timers, {rigs[0].get(), rigs[1].get(), rigs[2].get()}, 20);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives for the process: the network thread's stop needs a moving clock.
  static Setup* setup = new Setup();
  if (size == 0) return 0;
  for (auto& rig : setup->rigs) {
    ++rig->expectedCapsules;
    rig->client.ReceiveCapsule(data, static_cast<uint32_t>(size));
    rig->Settle();
  }
  return 0;
}
