// Network modules served by the network thread: the host's send function, an event pair,
// and a UDP socket on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Filum/Util/AsyncSOCKETSelectorBackend.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/UDPSocket.h"
#include "voice/client/NetworkModule.h"
#include "voice/client/NetworkThread.h"

namespace {

using Filum::Util::Event;
using Filum::Util::EventHandle;
using Filum::Util::SocketAddress;

// Runs network modules on a real network thread and watches both ends: outgoing packets at the
// host's function or a peer socket, incoming ones at the client's callback. Copy makes the new[]
// buffers whose ownership passes to the module with Send or QueueCapsule. Sink records arrivals
// under a lock, since callbacks run on the network thread while the test thread looks on. Tests
// usually add a module, send or signal, wait through Flush or an event, and remove the module
// before it is destroyed.
uint8_t* Copy(const std::string& text) {
  auto* data = new uint8_t[text.size()];
  std::memcpy(data, text.data(), text.size());
  return data;
}

// What reaches the host's send function or the client's receive callback.
struct Sink {
  std::mutex lock;
  std::vector<std::string> packets;
  std::vector<std::thread::id> threads;
  Event arrived{false, true};
  // Compared for equality after each packet is stored, so it has to be set before the first one
  // can arrive. Left at 0 it never matches, and the event is not set from Take.
  size_t expected = 0;

  void Take(const void* data, int32_t size) {
    std::lock_guard<std::mutex> guard(lock);
    packets.emplace_back(static_cast<const char*>(data), static_cast<size_t>(size));
    threads.push_back(std::this_thread::get_id());
    if (packets.size() == expected) arrived.Set();
  }
  // The host's send callback takes an unsigned length.
  static void HostSend(const void* data, uint32_t size, void* self) {
    static_cast<Sink*>(self)->Take(data, static_cast<int32_t>(size));
  }
  // Unlike HostSend, this callback owns the buffer it is given and must free it once Take has
  // copied the bytes.
  static void Receive(uint8_t* data, int32_t size, void* self) {
    static_cast<Sink*>(self)->Take(data, size);
    delete[] data;
  }
  std::vector<std::string> Packets() {
    std::lock_guard<std::mutex> guard(lock);
    return packets;
  }
};

TEST(EncapsulationNetwork, PacketsFromFourThreadsArriveInOrderOnTheNetworkThread) {
  constexpr int kThreads = 4, kEach = 2500;
  Sink host;
  OVCL::NetworkThread network;
  OVCL::EncapsulationNetwork module(&Sink::HostSend, &host, nullptr, nullptr);
  ASSERT_TRUE(network.AddModule(&module));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&module, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string packet = std::to_string(t) + ":" + std::to_string(i);
        EXPECT_TRUE(module.Send(Copy(packet), static_cast<int32_t>(packet.size())));
      }
    });
  }
  // Join first: Flush covers only what is already queued when it is called.
  for (std::thread& p : producers) p.join();
  module.Flush();  // everything queued before has been handed to the host

  const std::vector<std::string> packets = host.Packets();
  ASSERT_EQ(packets.size(), static_cast<size_t>(kThreads * kEach));
  // Holds the next number expected from each producer. Packets of different producers may
  // interleave, but "2:17" is right only if 2:0 to 2:16 came before it.
  std::vector<int> next(kThreads, 0);
  for (const std::string& packet : packets) {
    const int t = std::stoi(packet.substr(0, packet.find(':')));
    EXPECT_EQ(std::stoi(packet.substr(packet.find(':') + 1)), next[t]++) << packet;
  }
  // Read without the lock: the producers are joined and the queue is drained, so no further Take
  // call can come.
  for (std::thread::id id : host.threads) {
    EXPECT_EQ(id, host.threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_FALSE(static_cast<EventHandle*>(module.GetSendEvent())->Wait(0));  // drained: the event is clear
  module.Flush();  // an empty queue: one pass of the thread
  network.RemoveModule(&module);
}

TEST(EncapsulationNetwork, CapsulesReachTheClientAndLateOnesAreFreed) {
  Sink client;
  client.expected = 2;
  OVCL::NetworkThread network;
  OVCL::EncapsulationNetwork module(nullptr, nullptr, &Sink::Receive, &client);
  ASSERT_TRUE(network.AddModule(&module));
  EXPECT_TRUE(module.QueueCapsule(Copy("one"), 3));
  EXPECT_TRUE(module.QueueCapsule(Copy("two"), 3));
  client.arrived.Wait();
  EXPECT_EQ(client.Packets(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(module.Send(Copy("dropped"), 7));  // no host send function: freed
  module.Flush();
  network.RemoveModule(&module);
  EXPECT_TRUE(module.QueueCapsule(Copy("late"), 4));  // freed by the destructor (ASan would see a leak)
  EXPECT_TRUE(module.Send(Copy("late"), 4));
}

// Sees how many items wait in the send queue.
class QueueProbe : public OVCL::EncapsulationNetwork {
 public:
  QueueProbe() : OVCL::EncapsulationNetwork(nullptr, nullptr, nullptr, nullptr) {}
  uint32_t Queued() { return sendQueue_.Count(); }
};

TEST(NetworkModule, FlushReturnsWhenTheModuleIsDestroyed) {
  auto module = std::make_unique<QueueProbe>();
  // This item and the flusher's marker make up the two the loop below waits for. Destroying the
  // module any earlier could let the flusher enter Flush on an object that is gone.
  module->Send(Copy("pending"), 7);
  std::thread flusher([&module] { module->Flush(); });
  // Nothing serves this queue: once the flusher's marker is in, only the destructor frees it.
  while (module->Queued() < 2) std::this_thread::yield();
  module.reset();
  // Would hang if the destructor left the marker in the queue without releasing the waiting Flush.
  flusher.join();
}

// A receive selectable that no selector takes.
class Unselectable : public Filum::Util::Selectable {
 public:
  // This refusal is what makes AddModule fail in the next test.
  bool CanAdd(Filum::Util::Selector*, const Filum::Util::SelectParams&) override { return false; }
  void* GetNativeData() override { return nullptr; }
};

TEST(NetworkThread, AFailedRegistrationLeavesNothingRegistered) {
  OVCL::NetworkThread network;
  Unselectable refusing;
  OVCL::EventNetwork bad(&refusing, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(network.AddModule(&bad));
  // Only the receive side refuses. The send event is an ordinary one, so it must not stay in the
  // selector after the failure.
  EXPECT_FALSE(bad.GetSendEvent()->HasOwner());
  EXPECT_FALSE(network.AddModule(nullptr));
  network.RemoveModule(nullptr);

  Sink host;
  OVCL::EncapsulationNetwork good(&Sink::HostSend, &host, nullptr, nullptr);
  ASSERT_TRUE(network.AddModule(&good));
  EXPECT_FALSE(network.AddModule(&good));  // already registered: the registration stays
  // Delivery of this packet shows that the refused second call did not undo the first
  // registration.
  good.Send(Copy("x"), 1);
  good.Flush();
  EXPECT_EQ(host.Packets(), std::vector<std::string>{"x"});
  network.RemoveModule(&good);
  EXPECT_FALSE(good.GetSendEvent()->HasOwner());
  EXPECT_FALSE(good.GetReceiveEvent()->HasOwner());
}

// The caller's side, one context for both functions: each read answers the next scripted
// count; sends are collected.
struct ScriptedReceiver {
  Sink sent;
  static void Send(const void* data, uint32_t size, void* context) {
    static_cast<ScriptedReceiver*>(context)->sent.Take(data, static_cast<int32_t>(size));
  }
  EventHandle ready{false};
  std::vector<int32_t> counts;
  size_t next = 0;
  Event finished{false, false};
  static int32_t Receive(void* buffer, int32_t capacity, void* context) {
    auto* self = static_cast<ScriptedReceiver*>(context);
    const int32_t n = self->counts[self->next++];
    // Clamps the fill to 0..capacity: -1 writes nothing and 4096 fills just the buffer, while the
    // raw count is still returned for the module to judge.
    std::memset(buffer, 'r', static_cast<size_t>(std::min(std::max(n, 0), capacity)));
    if (self->next == self->counts.size()) {
      // Cleared with the last scripted count; if it stayed set, the network thread would call
      // again and index past the end of counts.
      self->ready.Reset();
      self->finished.Set();
    }
    return n;
  }
};

TEST(EventNetwork, OnlyCountsThatFitTheBufferReachTheClient) {
  ScriptedReceiver receiver;
  // 0: nothing read; -1: a failed read; 4096: more than the buffer holds. The last read ends it.
  receiver.counts = {0, -1, 4096, 5, 2048, 0};
  Sink client;
  OVCL::NetworkThread network;
  OVCL::EventNetwork module(&receiver.ready, &ScriptedReceiver::Receive, &ScriptedReceiver::Send, &receiver,
                            &Sink::Receive, &client);
  ASSERT_TRUE(network.AddModule(&module));
  receiver.ready.Set();
  receiver.finished.Wait();
  network.RemoveModule(&module);
  // Just 5 and 2048 get through. 2048 is the upper edge, a count that is still accepted whole.
  EXPECT_EQ(client.Packets(), (std::vector<std::string>{"rrrrr", std::string(2048, 'r')}));

  // A removed module can be added again. The ready event is still clear, so this does not trigger
  // another Receive on the used-up script.
  ASSERT_TRUE(network.AddModule(&module));
  module.Send(Copy("out"), 3);
  module.Flush();
  EXPECT_EQ(receiver.sent.Packets(), std::vector<std::string>{"out"});
  network.RemoveModule(&module);
}

Filum::Util::BindableAddress Loopback() {
  return Filum::Util::BindableAddress(SocketAddress::FAMILY_INET4, SocketAddress::TYPE_DGRAM,
                                      SocketAddress::PROTOCOL_UDP, SocketAddress::IPV4_LOOPBACK, "");
}

TEST(SocketNetwork, TalksOnlyWithItsServer) {
  Filum::Util::UDPSocket server, stranger;
  ASSERT_TRUE(server.Open({Loopback()}));
  ASSERT_TRUE(stranger.Open({Loopback()}));
  Sink client;
  client.expected = 1;
  OVCL::NetworkThread network;
  OVCL::SocketNetwork module(&Sink::Receive, &client);
  // Address and socket are set up before AddModule, because from then on the network thread may
  // use them. The address is asked from the bound socket, so it is the one the server's datagrams
  // really carry as their source.
  module.serverAddress = server.GetLocalAddresses().at(0);
  ASSERT_TRUE(module.socket.Open({Loopback()}));
  const SocketAddress moduleAddress = module.socket.GetLocalAddresses().at(0);
  ASSERT_TRUE(network.AddModule(&module));

  // Queued on the module's socket before the server's datagram, so read and dropped first.
  ASSERT_EQ(stranger.SendTo("stranger", 8, moduleAddress, 0), 8);
  ASSERT_EQ(server.SendTo("server", 6, moduleAddress, 0), 6);
  client.arrived.Wait();
  // Had the stranger's datagram been passed on, it would have come first, set the event and
  // appeared in this list.
  EXPECT_EQ(client.Packets(), std::vector<std::string>{"server"});

  ASSERT_TRUE(module.Send(Copy("uplink"), 6));
  module.Flush();
  char buffer[64];
  SocketAddress from;
  // Flush covers only the handover to the module's socket, so arrival at the server has to be
  // awaited separately.
  ASSERT_EQ(server.Wait(Filum::Util::kTimeInfinite, Filum::Util::SELECT_READ), Filum::Util::SELECT_READ);
  ASSERT_EQ(server.RecvFrom(buffer, sizeof buffer, &from, 0), 6);
  EXPECT_EQ(std::string(buffer, 6), "uplink");
  // The module sends from the same socket it receives on, so the server can answer to this
  // address.
  EXPECT_EQ(from, moduleAddress);
  network.RemoveModule(&module);
  EXPECT_EQ(client.Packets().size(), 1u);
}

// Registers an event of its own, as the RTCP handler registers its socket.
struct OwnSelectable : OVCL::SelectorRegistrant, Filum::Util::SelectHandler {
  EventHandle ready{false};
  Event served{false, false};
  std::thread::id thread;
  void Register(Filum::Util::Selector& selector, Filum::Util::Lockable& lock) override {
    // The network thread works with the same selector, so the lock it passes in is held while the
    // set of selectables changes.
    Filum::Util::ScopedLock guard(&lock);
    selector.Add(&ready, Filum::Util::SelectParams{Filum::Util::SELECT_READ, 0, this});
  }
  void Unregister(Filum::Util::Selector& selector, Filum::Util::Lockable& lock) override {
    Filum::Util::ScopedLock guard(&lock);
    selector.Remove(&ready);
  }
  void OnSelect(Filum::Util::Selector*, const Filum::Util::SelectResult&) override {
    // Reset first, or the event would stay ready and be served again. The thread id is stored
    // before served is set, so the waiting test reads a finished value.
    ready.Reset();
    thread = std::this_thread::get_id();
    served.Set();
  }
};

TEST(NetworkThread, RtcpHandlersRegisterTheirOwnSelectables) {
  OVCL::NetworkThread network;
  OwnSelectable handler;
  network.AddRtcpHandler(nullptr);
  network.AddRtcpHandler(&handler);
  handler.ready.Set();
  handler.served.Wait();
  EXPECT_NE(handler.thread, std::this_thread::get_id());
  network.RemoveRtcpHandler(&handler);
  // The handler is destroyed before the network thread object, so its event must be out of the
  // selector by now.
  EXPECT_FALSE(handler.ready.HasOwner());
}

TEST(NetworkThread, ServesBackendRequests) {
  OVCL::NetworkThread network;
  Filum::Util::AsyncSOCKETSelectorBackend backend;
  auto installed = [&] {
    // The selector acts as its own lock here, held for the walk because the network thread uses
    // the list too.
    Filum::Util::ScopedLock guard(&network.Selector());
    for (Filum::Util::SelectorBackend* b : network.Selector().GetBackends())
      if (b == &backend) return true;
    return false;
  };
  network.AddSelectorBackend(nullptr);
  network.AddSelectorBackend(&backend);  // returns once the network thread has added it
  EXPECT_TRUE(installed());
  // The check follows at once, so removal also has to be complete on return; the backend is a
  // local that is destroyed before the network thread object.
  network.RemoveSelectorBackend(&backend);
  EXPECT_FALSE(installed());
}

}  // namespace
