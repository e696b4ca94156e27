// kst_ovccl_host --port N [--server ADDRESS] (--input IN.wav --output OUT.wav | --pulse)
//                [--seconds S] [--status FILE] [--rendering R] [--fec-mode M] [--no-echo-suppression]
// One library in external-RTP mode with one client: every RTP packet the library produces goes
// to the audio server's UDP address, a receive thread hands every datagram back in, and the
// host's callbacks run every 50 ms. The devices are WAV files, or the PulseAudio defaults.
// The status file gets one line per status change and a summary on the monotonic clock, which
// all processes on the machine share: when the host was launched, started RTP audio, sent and
// received its first packet and connected, when the file devices' frame 0 was due and when it
// stopped. Exit 0 when the client reached CONNECTED. --no-echo-suppression switches the capture
// path's echo suppressor off: a file speaker leaks nothing into a file microphone, so under
// double talk all the suppressor can take out is the host's own talker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "voice/api/OVCCL.h"
#include "voice/client/OVCL_Types.h"
#include "voice/devices/FrameZeroText.h"

namespace {

struct Options {
  std::string server = "127.0.0.1";
  uint16_t port = 0;
  std::string input, output, status;
  int seconds = 8;
  int rendering = 0;
  int fecMode = -1;  // the library's default when not given
  bool pulse = false;
  bool echoSuppression = true;
};

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct Host {
  int socket = -1;
  sockaddr_in server{};
  std::atomic<bool> stop{false};
  std::atomic<int32_t> handle{0};
  std::atomic<uint64_t> sent{0}, received{0};
  std::atomic<int64_t> connectedMs{-1};       // when the status callback said CONNECTED
  std::atomic<int64_t> connectedStateMs{-1};  // when the client's statistics first said so
  std::atomic<int64_t> firstSentMs{-1}, firstReceivedMs{-1};
  std::atomic<int64_t> longestHandleMs{0};  // the longest a received packet waited in the library
  std::atomic<int64_t> longestHandleAtMs{-1};  // and when that began
  std::atomic<bool> stopping{false};          // hand-ins from here on wait for the stop
  int64_t startMs = 0;
  std::mutex lock;
  FILE* status = nullptr;

  static int32_t Send(void*, const void* packet, int32_t size, void* context) {
    auto* self = static_cast<Host*>(context);
    ::sendto(self->socket, packet, static_cast<size_t>(size), 0, reinterpret_cast<const sockaddr*>(&self->server),
             sizeof self->server);
    if (self->sent++ == 0) self->firstSentMs = MonotonicMs() - self->startMs;
    return 0;
  }
  static void OnStatus(void*, OVCCL_Status current, OVCCL_Status previous, void* context) {
    auto* self = static_cast<Host*>(context);
    const int64_t t = MonotonicMs() - self->startMs;
    if (current.status == OVCCL_STATUS_CONNECTED && self->connectedMs.load() < 0) self->connectedMs = t;
    std::lock_guard<std::mutex> guard(self->lock);
    if (self->status != nullptr) {
      std::fprintf(self->status, "t_ms=%lld status=%d component=%d error=%d previous=%d\n",
                   static_cast<long long>(t), current.status, current.component, current.error, previous.status);
      std::fflush(self->status);
    }
  }
  void Receive() {
    uint8_t buffer[2048];
    while (!stop.load()) {
      pollfd p{socket, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      if (received++ == 0) firstReceivedMs = MonotonicMs() - startMs;
      const int64_t before = MonotonicMs();
      OVCCL_HandleRtpAudio(handle.load(), buffer, static_cast<int32_t>(n));
      if (!stopping.load() && MonotonicMs() - before > longestHandleMs.load()) {
        longestHandleMs = MonotonicMs() - before;
        longestHandleAtMs = before - startMs;
      }
    }
  }
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pulse") {
      o.pulse = true;
      continue;
    }
    if (a == "--no-echo-suppression") {
      o.echoSuppression = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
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
    } else if (a == "--status") {
      o.status = v;
    } else if (a == "--fec-mode") {
      o.fecMode = std::atoi(v);
    } else if (a == "--rendering") {
      o.rendering = std::atoi(v);
    } else {
      return false;
    }
  }
  return o.port != 0 && (o.pulse || (!o.input.empty() && !o.output.empty()));
}

// The file devices' dump text from the client's state dump; empty when there is none.
std::string FileDevicesText(OVCCL_ClientHandle handle) {
  OVCCL_StateDump* dump = nullptr;
  std::string text;
  if (OVCCL_CreateStateDump(handle, &dump) != 0 || dump == nullptr) return text;
  const std::string suffix = "file_audio.txt";
  for (uint32_t i = 0; i < dump->count; ++i) {
    const std::string name(dump->entries[i].file_name, strnlen(dump->entries[i].file_name, 256));
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      text.assign(static_cast<const char*>(dump->entries[i].data), dump->entries[i].size);
  }
  OVCCL_DeleteStateDump(dump);
  return text;
}

int Fail(const char* step, int32_t r) {
  std::fprintf(stderr, "kst_ovccl_host: %s failed: %d (%s)\n", step, r, OVCCL_ErrorToString(r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s --port N [--server ADDRESS] (--input IN.wav --output OUT.wav | --pulse) [--seconds S] "
                 "[--status FILE] [--rendering R] [--fec-mode M] [--no-echo-suppression]\n",
                 argv[0]);
    return 2;
  }
  const int64_t launchMs = MonotonicMs();
  Host host;
  host.startMs = launchMs;
  host.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  host.server.sin_family = AF_INET;
  host.server.sin_port = htons(o.port);
  if (host.socket < 0 || ::inet_pton(AF_INET, o.server.c_str(), &host.server.sin_addr) != 1) {
    std::fprintf(stderr, "kst_ovccl_host: bad server address %s\n", o.server.c_str());
    return 1;
  }
  if (!o.status.empty()) host.status = std::fopen(o.status.c_str(), "w");

  OVCCL_Config config{};
  config.status_change_callback = &Host::OnStatus;
  config.rtp_audio_callback = &Host::Send;
  config.callback_context = &host;
  config.logging.level = OVCCL_LOG_INFO;
  // The internal bytes are the audio library's processing switches; zero leaves every stage to
  // the device profile.
  OVCCL_InternalConfig internal{};
  OVCL_ProcessingSwitches switches{};
  switches.acoustic_echo_supression = -1;
  static_assert(sizeof switches == sizeof internal.internal);
  std::memcpy(internal.internal, &switches, sizeof switches);
  int32_t r = o.echoSuppression ? OVCCL_Initialize(&config, OVCCL_GetVersion())
                                : OVCCL_InitializeInternal(&config, &internal, OVCCL_GetVersion());
  if (r != 0) return Fail("OVCCL_Initialize", r);
  if (!o.pulse) {
    r = OVCCL_SetFileAudioDevice(o.input.c_str(), o.output.c_str(), o.rendering);
    if (r != 0) return Fail("OVCCL_SetFileAudioDevice", r);
  } else {
    // Both directions follow the sound server's default communications devices.
    OVCCL_DeviceId follower{};
    follower.bytes[0] = 2;
    r = OVCCL_SetPreferredDevice(follower);
    if (r != 0) return Fail("OVCCL_SetPreferredDevice", r);
  }
  OVCCL_ClientHandle handle = 0;
  if ((r = OVCCL_CreateClient(&handle)) != 0) return Fail("OVCCL_CreateClient", r);
  host.handle = handle;
  std::thread receiver([&] { host.Receive(); });
  int exitCode = 0;
  int64_t startedMs = -1;  // when the start call returned
  // Status times count from the start of RTP audio.
  host.startMs = MonotonicMs();
  OVCCL_ProtocolConfig protocolConfig{};
  protocolConfig.rtp_payload_type = 255;
  protocolConfig.fec_mode = o.fecMode;
  OVCCL_RtpConfig rtpConfig{&protocolConfig, nullptr};
  if ((r = OVCCL_StartRtpAudioCommunication(handle, o.fecMode >= 0 ? &rtpConfig : nullptr)) != 0) {
    exitCode = Fail("OVCCL_StartRtpAudioCommunication", r);
  } else {
    startedMs = MonotonicMs();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    while (std::chrono::steady_clock::now() < end) {
      OVCCL_DoCallbacks();
      // The client's own status, without the callback queue's delivery delay.
      OVCCL_ClientStats now{};
      if (host.connectedStateMs.load() < 0 && OVCCL_GetClientStats(handle, &now) == 0 &&
          now.status.status == OVCCL_STATUS_CONNECTED) {
        host.connectedStateMs = MonotonicMs() - host.startMs;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int32_t protocol = 0;
  OVCCL_GetNegotiatedProtocol(handle, &protocol);
  // The dump holds the library while it is built: the host counts as stopped from here.
  const int64_t stopMs = MonotonicMs();
  host.stopping = true;
  const std::string devices = o.pulse ? std::string() : FileDevicesText(handle);
  OVCCL_ClientStats stats{};
  OVCCL_GetClientStats(handle, &stats);
  OVCCL_StopRtpAudioCommunication(handle);
  OVCCL_DoCallbacks();
  host.stop = true;
  receiver.join();
  OVCCL_DestroyClient(handle);
  OVCCL_Shutdown();
  ::close(host.socket);
  if (host.status != nullptr) {
    auto at = [](int64_t since, int64_t ms) { return static_cast<long long>(ms < 0 ? -1 : since + ms); };
    std::fprintf(host.status,
                 "summary protocol=%d sent=%llu received=%llu downlink_packets=%llu uplink_packets=%llu "
                 "launch_ms=%lld start_ms=%lld started_ms=%lld first_sent_ms=%lld first_received_ms=%lld connected_ms=%lld "
                 "connected_state_ms=%lld input_frame0_ms=%lld output_frame0_ms=%lld stop_ms=%lld longest_handle_ms=%lld longest_handle_at_ms=%lld\n",
                 protocol, static_cast<unsigned long long>(host.sent.load()),
                 static_cast<unsigned long long>(host.received.load()),
                 static_cast<unsigned long long>(stats.downlink_packet_count),
                 static_cast<unsigned long long>(stats.uplink_packet_count), static_cast<long long>(launchMs),
                 static_cast<long long>(host.startMs), static_cast<long long>(startedMs),
                 at(host.startMs, host.firstSentMs.load()),
                 at(host.startMs, host.firstReceivedMs.load()), at(host.startMs, host.connectedMs.load()),
                 at(host.startMs, host.connectedStateMs.load()), voice_devices::FrameZeroMs(devices, o.input),
                 voice_devices::FrameZeroMs(devices, o.output), static_cast<long long>(stopMs),
                 static_cast<long long>(host.longestHandleMs.load()),
                 at(host.startMs, host.longestHandleAtMs.load()));
    std::fclose(host.status);
  }
  if (host.connectedMs.load() < 0 && exitCode == 0) exitCode = Fail("connecting", OVCCL_ERROR_TIMEOUT);
  return exitCode;
}
