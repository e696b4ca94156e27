// A private PulseAudio daemon for the device module's tests, with the server commands they use.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "platform/audio/AudioService.h"
#include "tests/peers/PulseAudioServer.h"

namespace webrtc {

using namespace std::chrono_literals;
using kst::platform::audio::Target;

class PulseDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.started());
    ASSERT_TRUE(pulse.waitReady());
    // An earlier test's daemon is gone: the service's next calls fail until one reconnects here.
    ASSERT_TRUE(waitFor([] {
      kst::platform::audio::AudioError error = kst::platform::audio::AudioError::Other;
      const auto sinks = kst::platform::audio::audioService().devices(Target::Sink, &error);
      return error == kst::platform::audio::AudioError::None &&
             std::any_of(sinks.begin(), sinks.end(), [](const auto& d) { return d.identifier == "vsink"; });
    }));
  }
  std::string moduleOf(const std::string& sinkName) {
    std::istringstream modules(pulse.pactlOutput("list short modules"));
    for (std::string line; std::getline(modules, line);) {
      if (line.find("sink_name=" + sinkName + " ") != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return {};
  }
  std::string firstSinkInput() {
    std::istringstream inputs(pulse.pactlOutput("list short sink-inputs"));
    std::string line;
    std::getline(inputs, line);
    return line.substr(0, line.find('\t'));
  }
  // pactl has no kill: the server's command-line protocol, on a socket loaded for the purpose.
  bool killSinkInput(const std::string& index) {
    const std::string path = (pulse.dir() / "cli").string();
    if (!pulse.pactl("load-module module-cli-protocol-unix socket=" + path)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string command = "kill-sink-input " + index + "\n";
    ok = ok && ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    // The connection stays open until the stream is gone, so the server has read the command.
    ok = ok && waitFor([&] {
      std::istringstream inputs(pulse.pactlOutput("list short sink-inputs"));
      for (std::string line; std::getline(inputs, line);) {
        if (line.substr(0, line.find('\t')) == index) return false;
      }
      return true;
    });
    ::close(fd);
    return ok;
  }
  template <class Done>
  static bool waitFor(Done done, std::chrono::milliseconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  kst::testing::PulseAudioServer pulse;
};

}  // namespace webrtc
