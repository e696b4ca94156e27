// kst_fake_audio_server [--port N] [--protocols LIST] [--echo]: the fake audio server on
// UDP 127.0.0.1; prints "listening <port>" once ready and runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "FakeAudioServer.h"

namespace {
fakeas::UdpFakeAudioServer* running = nullptr;
void OnSignal(int) {
  if (running != nullptr) running->Stop();
}
}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  fakeas::FakeAudioServer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<uint16_t>(std::stoul(argv[++i]));
    } else if (arg == "--protocols" && i + 1 < argc) {
      options.protocols = argv[++i];
    } else if (arg == "--echo") {
      options.echo = true;
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--protocols LIST] [--echo]\n", argv[0]);
      return 2;
    }
  }
  fakeas::UdpFakeAudioServer server(port, options);
  running = &server;
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::printf("listening %u\n", server.Port());
  std::fflush(stdout);
  server.Run();
  return 0;
}
