// kst_fake_audio_server [--port N] [--protocols LIST] [--echo]: the fake audio server on
// UDP 127.0.0.1; prints "listening <port>" once ready and runs until SIGTERM or SIGINT.
// Lines on standard input switch loss while it runs: "downlinkLossEvery N" or
// "uplinkLossEvery N" (0 ends it); each is answered with "set <name> <N>".
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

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
  // Detached: a blocked read of standard input must not keep the server from ending.
  std::thread([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string name;
      long long every = -1;
      if (!(words >> name >> every) || every < 0 || every > UINT32_MAX) {
        std::fprintf(stderr, "unknown command: %s\n", line.c_str());
        continue;
      }
      fakeas::Hostile& hostile = server.Server().hostile;
      if (name == "downlinkLossEvery") {
        hostile.downlinkLossEvery = static_cast<uint32_t>(every);
      } else if (name == "uplinkLossEvery") {
        hostile.uplinkLossEvery = static_cast<uint32_t>(every);
      } else {
        std::fprintf(stderr, "unknown command: %s\n", line.c_str());
        continue;
      }
      std::printf("set %s %lld\n", name.c_str(), every);
      std::fflush(stdout);
    }
  }).detach();
  server.Run();
  return 0;
}
