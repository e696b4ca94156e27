// kst_ovcl_host --server ADDRESS --port N --input IN.wav --output OUT.wav --seconds S
//               [--protocol P] [--dump] [--no-echo-suppression] [--stats FILE] [--dir FOLDER]
// One library with a WAV-file microphone and speaker and one client talking to an audio server
// over UDP: the host carries the client's packets on its own socket, as a host of the inner
// interface does. Writes the client's statistics and, with --dump, a state-dump archive into
// the working folder; exit 0 when every step succeeded. The statistics also say when the
// input's and the output's frame 0 were due on the monotonic clock, which both hosts on one
// machine share, so a test can put one host's input and the other's output on one time line,
// and when the client stops talking (stop_ms, just before it stops). --no-echo-suppression
// switches the capture path's echo suppressor off: a file speaker leaks nothing into a file
// microphone, so under double talk all the suppressor can take out is the host's own talker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "voice/client/OVCL.h"
#include "voice/client/OVCL_Text.h"
#include "voice/devices/FrameZeroText.h"

namespace {

struct Options {
  std::string server = "127.0.0.1";
  uint16_t port = 0;
  std::string input, output, stats, dir;
  int seconds = 10;
  int protocol = 0;
  bool dump = false;
  bool echoSuppression = true;
};

struct Transport {
  int socket = -1;
  sockaddr_in server{};
  std::atomic<bool> stop{false};
  OVCL_Handle client = nullptr;

  static void Send(const void* data, uint32_t length, void* context) {
    auto* self = static_cast<Transport*>(context);
    ::sendto(self->socket, data, length, 0, reinterpret_cast<const sockaddr*>(&self->server), sizeof self->server);
  }
  void Receive() {
    uint8_t buffer[2048];
    while (!stop.load()) {
      pollfd p{socket, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
      if (n > 0) OVCL_ReceiveCapsule(client, buffer, static_cast<int32_t>(n));
    }
  }
};

struct Waiter {
  std::atomic<int32_t> result{-1};
  static void On(OVCL_Result r, void* context) { static_cast<Waiter*>(context)->result = r; }
  bool Wait() {
    for (int i = 0; i < 500 && result.load() < 0; ++i) {
      OVCL_DoCallbacks();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result.load() == 0;
  }
};

std::string FileDevicesText(OVCL_Handle client) {
  OVCL_StateDump* list = nullptr;
  std::string text;
  if (OVCL_CreateStateDump(client, &list) != 0 || list == nullptr) return text;
  for (int32_t i = 0; i < list->count; ++i) {
    const OVCL_DumpEntry& e = list->entries[i];
    if (std::strcmp(e.name, "file_audio.txt") == 0) text.assign(static_cast<const char*>(e.data), e.size);
  }
  OVCL_FreeStateDump(list);
  return text;
}

int Fail(const char* step, int32_t r) {
  std::fprintf(stderr, "kst_ovcl_host: %s failed: %d (%s)\n", step, r, OVCL_ErrorToString(r));
  return 1;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--dump") {
      o.dump = true;
      continue;
    }
    if (a == "--no-echo-suppression") {
      o.echoSuppression = false;
      continue;
    }
    if ((v = next()) == nullptr) return false;
    if (a == "--server") {
      o.server = v;
    } else if (a == "--port") {
      o.port = static_cast<uint16_t>(std::atoi(v));
    } else if (a == "--input") {
      o.input = v;
    } else if (a == "--output") {
      o.output = v;
    } else if (a == "--seconds") {
      o.seconds = std::atoi(v);
    } else if (a == "--protocol") {
      o.protocol = std::atoi(v);
    } else if (a == "--stats") {
      o.stats = v;
    } else if (a == "--dir") {
      o.dir = v;
    } else {
      return false;
    }
  }
  return o.port != 0 && !o.input.empty() && !o.output.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s --server ADDRESS --port N --input IN.wav --output OUT.wav --seconds S [--protocol P] "
                 "[--dump] [--no-echo-suppression] [--stats FILE] [--dir FOLDER]\n",
                 argv[0]);
    return 2;
  }
  if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) {
    std::fprintf(stderr, "kst_ovcl_host: cannot enter %s\n", o.dir.c_str());
    return 1;
  }
  Transport transport;
  transport.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  transport.server.sin_family = AF_INET;
  transport.server.sin_port = htons(o.port);
  if (transport.socket < 0 || ::inet_pton(AF_INET, o.server.c_str(), &transport.server.sin_addr) != 1) {
    std::fprintf(stderr, "kst_ovcl_host: bad server address %s\n", o.server.c_str());
    return 1;
  }

  OVCL_LibraryConfig config{};
  config.logging.level = OVCL_LOG_INFO;
  // Zero leaves every stage to the device profile.
  OVCL_ProcessingSwitches switches{};
  if (!o.echoSuppression) switches.acoustic_echo_supression = -1;
  int32_t r = OVCL_InitializeInternal(&config, OVCL_GetVersion(), &switches);
  if (r != 0) return Fail("OVCL_Initialize", r);
  int exitCode = 0;
  OVCL_DeviceId in{}, out{};
  if ((r = OVCL_AddFileInputDevice("host input", o.input.c_str(), 1, &in)) != 0) return Fail("AddFileInputDevice", r);
  if ((r = OVCL_AddFileOutputDevice("host output", o.output.c_str(), &out)) != 0)
    return Fail("AddFileOutputDevice", r);
  Waiter selected;
  if ((r = OVCL_SetDevice(in, out, &Waiter::On, &selected)) != 0 || !selected.Wait())
    return Fail("SetDevice", r != 0 ? r : selected.result.load());

  OVCL_Handle client = OVCL_CreateClient();
  if (client == nullptr) return Fail("CreateClient", 28);
  transport.client = client;
  OVCL_ClientConfig cc{};
  cc.protocol = o.protocol;
  cc.codec = 4;
  cc.client_id = UINT64_MAX;
  cc.rtp_payload_type = 100;
  cc.dtmf_payload_type = 101;
  cc.output_gain = 1.0f;
  cc.callback = &Transport::Send;
  cc.context = &transport;
  if ((r = OVCL_Configure(client, &cc)) != 0) return Fail("Configure", r);
  std::thread receiver([&] { transport.Receive(); });
  if ((r = OVCL_StartClient(client)) != 0) {
    exitCode = Fail("StartClient", r);
  } else {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    while (std::chrono::steady_clock::now() < end) {
      OVCL_DoCallbacks();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    OVCL_ClientStats stats{};
    OVCL_ClientTotals totals{};
    int32_t protocol = 0;
    OVCL_GetClientStats(client, &stats);
    OVCL_GetClientTotals(client, &totals);
    OVCL_GetClientProtocol(client, &protocol);
    if (!o.stats.empty()) {
      const std::string devices = FileDevicesText(client);
      if (FILE* f = std::fopen(o.stats.c_str(), "w")) {
        std::fprintf(f,
                     "connected=%d protocol=%d in_packets=%llu out_packets=%llu voice_level=%.1f "
                     "input_frame0_ms=%lld output_frame0_ms=%lld stop_ms=%lld\n",
                     stats.connected_to_server, protocol, static_cast<unsigned long long>(totals.in_packets_total),
                     static_cast<unsigned long long>(totals.out_packets_total), totals.voice_level,
                     voice_devices::FrameZeroMs(devices, o.input), voice_devices::FrameZeroMs(devices, o.output),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count()));
        std::fclose(f);
      }
    }
    if (!stats.connected_to_server) exitCode = Fail("connecting", 5);
    if (o.dump && (r = OVCL_CreateStateDump(client, nullptr)) != 0) exitCode = Fail("CreateStateDump", r);
    if ((r = OVCL_StopClient(client)) != 0) exitCode = Fail("StopClient", r);
  }
  transport.stop = true;
  receiver.join();
  OVCL_DestroyClient(client);
  OVCL_Shutdown();
  ::close(transport.socket);
  return exitCode;
}
