// Input: one datagram from a client. The server must count or answer it, never crash;
// a second client sees any relayed audio.
#include <cstddef>
#include <cstdint>

#include "FakeAudioServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fakeas::FakeAudioServer server({"6,5,4,3"});
  size_t sent = 0;
  int a = server.AddClient([&](const fakeas::Bytes& d) { sent += d.size(); });
  int b = server.AddClient([&](const fakeas::Bytes& d) { sent += d.size(); });
  // B is known and handshaked, so audio from A is relayed.
  const uint8_t handshake[] = {0x80, 0x6F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 191, 1, 18, 'S', 'u', 'p', 'p', 'o', 'r',
                               't', 'e', 'd', 'P', 'r', 'o', 't', 'o', 'c', 'o', 'l', 's', 1, '4'};
  server.Receive(b, handshake, sizeof handshake);
  server.Receive(a, handshake, sizeof handshake);
  server.Receive(a, data, size);
  return 0;
}
