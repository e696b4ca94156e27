/*
 * Plays the server side of an audio relay protocol for tests: it decodes RTP datagrams, answers
 * control payloads by their first byte and passes audio frames on to other clients. Receive takes
 * the lock and finds the peer, Handle parses the payload, and answers leave through Reply, for
 * audio by way of Relay and AudioPos. Those four helpers take no lock and rely on their caller
 * holding it. Reply also applies most of the hostile switches that damage, hold or repeat
 * datagrams. The core knows no sockets, only a send callback per client; the UDP class supplies
 * one for each source address.
 */
#include "FakeAudioServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

namespace fakeas {

namespace {

constexpr uint8_t kLevel = 204;  // (204 - 102) / 153 = 2/3

// Items that are not purely digits are dropped, not trimmed: "3, 5" yields only 3, because the
// second item starts with a space. The length limit keeps std::stoi within int.
std::set<int> ParseList(const std::string& text) {
  std::set<int> versions;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty() && std::all_of(item.begin(), item.end(), ::isdigit) && item.size() < 10) {
      versions.insert(std::stoi(item));
    }
  }
  return versions;
}

std::map<std::string, std::string> ReadFields(Reader& r) {
  std::map<std::string, std::string> fields;
  uint64_t count = r.Var();
  for (uint64_t i = 0; i < count; ++i) {
    // Key and value are read in separate statements because the evaluation order of function
    // arguments is not fixed. For a repeated key, emplace keeps the first value.
    std::string key = r.Str();
    std::string value = r.Str();
    fields.emplace(std::move(key), std::move(value));
  }
  return fields;
}

void WriteFields(Writer& w, const std::map<std::string, std::string>& fields) {
  w.Var(fields.size());
  for (const auto& [key, value] : fields) {
    w.Str(key);
    w.Str(value);
  }
}

}  // namespace

FakeAudioServer::FakeAudioServer(Options options) : options_(std::move(options)) {}

// Picks the highest version in both lists by walking ours from the top: "3,5" against "3,4"
// rejects 5 and returns 3. Without a match it returns 0, and Relay sends such a peer no audio.
int FakeAudioServer::Choose(const std::string& ours, const std::string& theirs) {
  std::set<int> a = ParseList(ours), b = ParseList(theirs);
  for (auto it = a.rbegin(); it != a.rend(); ++it) {
    if (b.count(*it) != 0) return *it;
  }
  return 0;
}

int FakeAudioServer::AddClient(Sender send, std::optional<std::string> externalId) {
  std::lock_guard<std::mutex> guard(lock_);
  int id = nextClient_++;
  Peer& peer = peers_[id];
  peer.send = std::move(send);
  // Both identities derive from the id: client 2 gets internal id 1002 and, unless the caller
  // names it, "client-1002".
  peer.info.internalId = 1000 + static_cast<uint64_t>(id);
  peer.info.externalId = externalId.value_or("client-" + std::to_string(peer.info.internalId));
  return id;
}

// Affects later handshakes only; a peer keeps the version already chosen until it shakes hands
// again.
void FakeAudioServer::SetProtocols(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  options_.protocols = text;
}

FakeAudioServer::ClientInfo FakeAudioServer::Info(int client) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = peers_.find(client);
  return found == peers_.end() ? ClientInfo{} : found->second.info;
}

void FakeAudioServer::Receive(int client, const uint8_t* data, size_t size) {
  // Held through handling and the send callbacks, so a callback must not call back into this
  // object on the same thread: the mutex is not recursive.
  std::lock_guard<std::mutex> guard(lock_);
  auto found = peers_.find(client);
  if (found == peers_.end()) return;
  Peer& peer = found->second;
  Rtp rtp;
  try {
    rtp = ParseRtp(data, size);
  } catch (const WireError&) {
    ++peer.info.undecodable;
    return;
  }
  // Replies reuse the client's own payload type, so nothing can be sent to it unasked until a
  // datagram has been decoded; known records that.
  peer.payloadType = rtp.payloadType;
  peer.known = true;
  if (rtp.payload.empty()) return;
  // Counted before the silent check, so a test can still see what reached a server that does not
  // answer.
  ++peer.info.received[rtp.payload[0]];
  if (hostile.silent) return;
  try {
    Handle(client, peer, rtp.payload);
  } catch (const WireError&) {
    ++peer.info.undecodable;
  }
}

void FakeAudioServer::Handle(int client, Peer& peer, const Bytes& payload) {
  uint8_t type = payload[0];
  Reader r(payload.data() + 1, payload.size() - 1);
  switch (type) {
    case kHandshake: {
      auto fields = ReadFields(r);
      r.End();
      // A missing field reads as an empty string, which leaves no common version and gives 0.
      peer.info.protocol = Choose(options_.protocols, fields["SupportedProtocols"]);
      // A new handshake forgets the short ids, so every sender is announced to this peer again.
      peer.shortIds.clear();
      peer.dictVersion = 0;
      Writer w(kHandshakeResponse);
      WriteFields(w, {{"ExternalID", peer.info.externalId},
                      {"InternalID", std::to_string(peer.info.internalId)},
                      {"Protocol", options_.protocols}});
      Reply(peer, w.out);
      break;
    }
    case kNat: {
      // The type byte and two checksum bytes are the minimum; the indexing and the size - 3 below
      // depend on it.
      if (payload.size() < 3) throw WireError("short NAT");
      uint16_t sum = static_cast<uint16_t>((payload[payload.size() - 2] << 8) | payload.back());
      if (Checksum(payload.data(), payload.size() - 2) != sum) throw WireError("NAT checksum");
      Reader body(payload.data() + 1, payload.size() - 3);
      uint64_t id = body.Id();
      body.U8();
      body.End();
      Writer w(kNatReply);
      w.Id(id);
      w.U8(0);
      w.U8(0);
      // The checksum covers everything written so far, so it has to come last. Its complement
      // always differs from it, which makes the wrong variant reliably wrong.
      uint16_t check = Checksum(w.out);
      w.U16(hostile.wrongNatChecksum ? static_cast<uint16_t>(~check) : check);
      Reply(peer, w.out);
      break;
    }
    case kTelemetry:
    case kTelemetry4: {
      uint8_t seq = r.U8();
      for (int i = 0; i < 5; ++i) r.U16();
      r.Bit();
      if (type == kTelemetry4) r.U16(), r.U16();
      r.U8();
      r.End();
      Writer w(type == kTelemetry ? kTelemetryReply : kTelemetryReply4);
      w.U8(seq);
      w.U16(0);                                               // jitter
      w.U16(60);                                              // jitter buffer size
      // The counters are cut to 16 bits, so 65536 frames are reported as 0.
      w.U16(static_cast<uint16_t>(peer.info.audioFrames));    // normal packets
      w.U16(static_cast<uint16_t>(peer.info.lostFrames));     // concealed
      w.U16(0);                                               // corrected
      w.U16(static_cast<uint16_t>(peer.info.lossEvents));     // conceal events
      if (type == kTelemetry4) {                              // disruptions, disruption events
        w.U16(static_cast<uint16_t>(peer.info.lostFrames));
        w.U16(static_cast<uint16_t>(peer.info.lossEvents));
      }
      w.Var(options_.traceRecords.size());
      for (const TraceRecord& t : options_.traceRecords) {
        w.U8(t.seq);
        w.Var(t.netData.size());
        w.Raw(t.netData);
        w.Var(t.jbufData.size());
        w.Raw(t.jbufData);
      }
      Reply(peer, w.out);
      break;
    }
    case kAudio3: {
      r.U8();
      r.Bit();
      r.Bit();
      Bytes coded = r.Raw(r.Var());
      const uint32_t every = hostile.uplinkLossEvery;
      // With every at 3, frames 3, 6 and 9 are dropped. Consecutive losses count as one event:
      // with every at 1 all frames are lost, yet lossEvents rises once.
      if (every != 0 && ++peer.uplinkFrames % every == 0) {
        ++peer.info.lostFrames;
        if (!peer.lastLost) ++peer.info.lossEvents;
        peer.lastLost = true;
        break;
      }
      peer.lastLost = false;
      ++peer.info.audioFrames;
      Relay(client, coded);
      break;
    }
    case kClientLog: {
      uint32_t serial = 0;
      for (int i = 0; i < 4; ++i) serial = (serial << 8) | r.U8();
      // Read one by one: a count the packet cannot hold runs out of bytes, not memory.
      std::vector<LogEntry> entries;
      const uint64_t count = r.Var();
      for (uint64_t i = 0; i < count; ++i) {
        LogEntry entry;
        entry.serial = serial;
        entry.category = r.Str();
        entry.content = r.Str();
        entries.push_back(std::move(entry));
      }
      r.End();
      // Entries are stored only after the whole packet has parsed, so a broken one leaves no
      // partial log behind.
      peer.info.logEntries.insert(peer.info.logEntries.end(), entries.begin(), entries.end());
      ++peer.info.logSerials[serial];
      // Serial 0 is recorded but never acknowledged.
      if (serial == 0 || hostile.noLogAcks) break;
      Writer w(kClientLogAck);
      w.U32(serial);
      Reply(peer, w.out);
      break;
    }
    case kDictSync: {
      r.Id();
      if (r.Bit()) r.U8(), r.Bit();
      r.End();
      Writer w(kDictSyncReply);
      w.U8(peer.dictVersion);
      Reply(peer, w.out);
      break;
    }
    case kNameUpdateRequest: {
      uint64_t count = r.Var();
      std::vector<std::pair<uint64_t, std::string>> names;
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t id = r.U64();
        for (const auto& [other, p] : peers_) {
          if (p.info.internalId == id) names.emplace_back(id, p.info.externalId);
        }
      }
      r.End();
      Writer w(kNameUpdate);
      // Ids that match no peer were skipped, so the count written is that of the names found, not
      // of the ids asked for.
      w.Var(names.size());
      for (const auto& [id, name] : names) {
        w.U64(id);
        w.Str(name);
      }
      w.Str("");
      Reply(peer, w.out);
      break;
    }
    default:
      break;  // counted, not answered
  }
}

void FakeAudioServer::Relay(int from, const Bytes& coded) {
  for (auto& [id, peer] : peers_) {
    if (!peer.known || peer.info.protocol == 0) continue;
    // A sender hears itself only when echo is on and it is the sole client.
    if (id == from && !(options_.echo && peers_.size() == 1)) continue;
    const uint32_t every = hostile.downlinkLossEvery;
    if (every != 0 && ++peer.downlinkFrames % every == 0) {
      // Lost on the way: its sequence number and time stamp are used up.
      ++peer.sequence;
      peer.timestamp += 320;
      // Leaving before AudioPos keeps a new sender unannounced, so the first frame that is really
      // sent still introduces it.
      continue;
    }
    Reply(peer, AudioPos(from, peer, coded), false);
  }
}

Bytes FakeAudioServer::AudioPos(int from, Peer& to, const Bytes& coded) {
  bool five = to.info.protocol >= 5;
  const ClientInfo& sender = peers_[from].info;
  bool announce = to.shortIds.count(from) == 0;
  if (announce) {
    // Short ids run from 0 to 126; the 128th sender shares 0 with the first.
    uint8_t shortId = static_cast<uint8_t>(to.shortIds.size() % 127);
    to.shortIds[from] = shortId;
    // The version wraps from 255 to 1, leaving 0 for a peer that has had no announcement since its
    // handshake.
    to.dictVersion = static_cast<uint8_t>(to.dictVersion == 255 ? 1 : to.dictVersion + 1);
  }
  uint8_t shortId = to.shortIds[from];
  Writer w(five ? kAudioPos5 : kAudioPos3);
  w.Var(coded.size());
  w.Raw(coded);
  w.Bit(false);  // no metadata
  w.Bit(true);   // dictionary fields
  // The two layouts differ in more than order: the older one announces a sender by internal id,
  // the newer one by external id, with the announce bit after the levels.
  if (!five) {
    w.Bit(announce);
    w.U8(to.dictVersion);
    w.Var(1);
    w.U8(shortId), w.U8(kLevel);
    if (announce) {
      w.Var(1);
      w.U8(shortId);
      w.Id(sender.internalId);
      w.U8(kLevel);
    }
  } else {
    w.U8(to.dictVersion);
    w.Var(1);  // one stream
    w.U8(0);
    w.Var(1);
    w.U8(shortId), w.U8(kLevel);
    w.Bit(announce);
    if (announce) {
      w.Var(1);
      w.U8(shortId);
      w.Str(sender.externalId);
      w.U8(kLevel);
    }
  }
  return w.out;
}

void FakeAudioServer::SendHandshakeResponse(int client) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = peers_.find(client);
  if (found == peers_.end() || !found->second.known) return;
  Peer& peer = found->second;
  Writer w(kHandshakeResponse);
  WriteFields(w, {{"ExternalID", peer.info.externalId},
                  {"InternalID", std::to_string(peer.info.internalId)},
                  {"Protocol", options_.protocols}});
  Reply(peer, w.out);
}

void FakeAudioServer::SendRequest(int client) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = peers_.find(client);
  if (found == peers_.end() || !found->second.known) return;
  Writer w(kRequest);
  WriteFields(w, {{"REQUEST_COMMAND", "NEGOTIATE_PROTOCOL"}});
  Reply(found->second, w.out);
}

void FakeAudioServer::Reply(Peer& peer, Bytes payload, bool control) {
  if (hostile.silent || !peer.send) return;
  if (hostile.malformed && payload.size() > 1) {
    // Byte 0 stays intact, so the receiver still picks the parser for that type and meets the
    // damage inside it.
    for (size_t i = 1; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xFF - i);
  }
  if (hostile.truncated) payload.resize(std::max<size_t>(1, payload.size() / 2));
  if (hostile.bitFlip && payload.size() > 1) {
    // Skips the type byte and moves on 7 bits per reply. For a 3-byte payload with flips_ at 2, 8
    // + 14 % 16 is bit 22, in byte 2 with mask 0x02.
    size_t bit = 8 + (flips_++ * 7) % ((payload.size() - 1) * 8);
    payload[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  Rtp rtp;
  rtp.payloadType = peer.payloadType;
  rtp.ssrc = options_.ssrc;
  // Control replies and audio share one sequence and one clock, so each reply uses up a number and
  // 320 time units.
  rtp.sequence = peer.sequence++;
  rtp.timestamp = (peer.timestamp += 320);
  rtp.payload = std::move(payload);
  Bytes datagram = options_.rawReplies ? rtp.payload : BuildRtp(rtp);
  (void)control;
  // Swaps datagrams in pairs: 1, 2, 3, 4 leave as 2, 1, 4, 3. An odd last one stays held until
  // another reply follows.
  if (hostile.reorder) {
    if (peer.held.empty()) {
      peer.held = std::move(datagram);
      return;
    }
    peer.send(datagram);
    peer.send(peer.held);
    peer.held.clear();
    return;
  }
  peer.send(datagram);
  if (hostile.replay) peer.send(datagram);
}

UdpFakeAudioServer::UdpFakeAudioServer(uint16_t port, FakeAudioServer::Options options)
    : server_(std::move(options)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake audio server: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("fake audio server: bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

UdpFakeAudioServer::~UdpFakeAudioServer() {
  for (int fd : {socket_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// Wakes the endless poll in Run through the pipe. The byte is never read, so a Stop that comes
// before Run still ends it at once.
void UdpFakeAudioServer::Stop() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
}

void UdpFakeAudioServer::Run() {
  std::map<std::pair<uint32_t, uint16_t>, int> clients;
  // Larger than any UDP datagram, so none is cut short.
  uint8_t buffer[65536];
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so waiting datagrams cannot delay the stop.
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) continue;
    auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
    auto found = clients.find(key);
    if (found == clients.end()) {
      int fd = socket_;
      // The callback is kept with the peer and outlives this pass of the loop, so it copies the
      // descriptor and the address.
      found = clients
                  .emplace(key, server_.AddClient([fd, from](const Bytes& datagram) {
                    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                             sizeof from);
                  }))
                  .first;
    }
    server_.Receive(found->second, buffer, static_cast<size_t>(n));
  }
}

}  // namespace fakeas
