// A small audio server for tests: answers handshakes, NAT keep-alives, telemetry,
// dictionary syncs and name requests, and relays each client's AUDIO_3 to the others as
// AUDIOPOS_3 or AUDIOPOS_5 with the sender as talker. Clients are reached through a send
// function each (in process, or a UDP peer of UdpFakeAudioServer). Hostile switches spoil
// what it sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Wire.h"

namespace fakeas {

enum Type : uint8_t {
  kTelemetry4 = 16, kTelemetryReply4 = 17, kNat = 29, kNatReply = 30, kDictSync = 58, kDictSyncReply = 59,
  kTelemetry = 60, kTelemetryReply = 61, kAudio3 = 62, kAudioPos3 = 63, kAudioPos5 = 64, kRequest = 187,
  kHandshakeResponse = 190, kHandshake = 191, kClientLog = 192, kClientLogAck = 193, kNameUpdateRequest = 241,
  kNameUpdate = 242,
};

struct TraceRecord {
  uint8_t seq = 0;
  Bytes netData;
  Bytes jbufData;
};

struct Hostile {
  std::atomic<bool> malformed{false};    // replies carry their type byte and garbage
  std::atomic<bool> truncated{false};    // replies lose their second half
  std::atomic<bool> bitFlip{false};      // one bit of each reply flipped
  std::atomic<bool> replay{false};       // each reply sent twice
  std::atomic<bool> reorder{false};      // replies swapped in pairs
  std::atomic<bool> wrongNatChecksum{false};
  std::atomic<bool> silent{false};       // the server hears and says nothing
  // Loss: with n > 0, every n-th audio frame of a client is lost on the way in (the telemetry
  // replies count it concealed and disrupted), or every n-th relayed to it on the way out.
  std::atomic<uint32_t> uplinkLossEvery{0};
  std::atomic<uint32_t> downlinkLossEvery{0};
  std::atomic<bool> noLogAcks{false};  // client log packets are kept but never acknowledged
};

struct LogEntry {
  uint32_t serial = 0;  // of the packet that carried it; 0 unacknowledged
  std::string category;
  std::string content;
};

struct ServerOptions {
  std::string protocols = "6,5,4,3";  // the Protocol field of each handshake response
  bool echo = false;                  // a lone client hears its own audio
  uint32_t ssrc = 0x0A5E5E5E;
  std::vector<TraceRecord> traceRecords;  // added to every telemetry reply
  bool rawReplies = false;                // replies leave without RTP, as a socket client reads them
};

class FakeAudioServer {
 public:
  using Sender = std::function<void(const Bytes& datagram)>;

  using Options = ServerOptions;

  struct ClientInfo {
    int protocol = 0;  // chosen at the handshake, 0 before
    uint64_t internalId = 0;
    std::string externalId;
    uint32_t audioFrames = 0;
    std::map<uint8_t, uint32_t> received;  // by packet type
    uint32_t undecodable = 0;
    uint32_t lostFrames = 0;  // uplink frames lost to the loss switch
    uint32_t lossEvents = 0;  // runs of them
    std::vector<LogEntry> logEntries;           // each client log packet's entries, as received
    std::map<uint32_t, uint32_t> logSerials;    // client log packets by serial
  };

  explicit FakeAudioServer(ServerOptions options = ServerOptions());

  // A client with its own ids; the external id defaults to "client-<internal id>".
  int AddClient(Sender send, std::optional<std::string> externalId = std::nullopt);
  // One datagram from a client; what does not parse is counted and dropped.
  void Receive(int client, const uint8_t* data, size_t size);
  // An unasked HANDSHAKE_RESPONSE.
  void SendHandshakeResponse(int client);
  // Sends REQUEST "NEGOTIATE_PROTOCOL".
  void SendRequest(int client);
  void SetProtocols(const std::string& text);

  ClientInfo Info(int client);
  Hostile hostile;

  // The highest version of ours that the client's list offers, 0 for none.
  static int Choose(const std::string& ours, const std::string& theirs);

 private:
  struct Peer {
    Sender send;
    ClientInfo info;
    uint8_t payloadType = 0;
    bool known = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    // The talkers this client has been told about: sender client -> short id.
    std::map<int, uint8_t> shortIds;
    uint8_t dictVersion = 0;
    Bytes held;  // a reply kept back for reordering
    uint32_t uplinkFrames = 0;    // for the loss switches
    uint32_t downlinkFrames = 0;
    bool lastLost = false;
  };

  void Handle(int client, Peer& peer, const Bytes& payload);
  void Reply(Peer& peer, Bytes payload, bool control = true);
  void Relay(int from, const Bytes& coded);
  Bytes AudioPos(int from, Peer& to, const Bytes& coded);

  Options options_;
  std::mutex lock_;
  std::map<int, Peer> peers_;
  int nextClient_ = 0;
  uint32_t flips_ = 0;
};

// UDP on 127.0.0.1: each new source address becomes a client.
class UdpFakeAudioServer {
 public:
  // Port 0 picks a free one.
  explicit UdpFakeAudioServer(uint16_t port = 0, ServerOptions options = ServerOptions());
  ~UdpFakeAudioServer();
  uint16_t Port() const { return port_; }
  FakeAudioServer& Server() { return server_; }
  // Runs until Stop (from another thread or a signal handler).
  void Run();
  void Stop();

 private:
  FakeAudioServer server_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
};

}  // namespace fakeas
