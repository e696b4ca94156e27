// One Select pass over many UDP sockets, a few of them readable, beside a plain level-
// triggered epoll loop doing the same work: wait once, then read what arrived.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "Filum/Util/Selector.h"
#include "Filum/Util/Socket.h"
#include "talk/bench/InterleavedRepetitions.h"

using namespace Filum::Util;
using A = SocketAddress;

namespace {

// Measures how the cost of one readiness pass grows with the number of sockets registered while
// the number of readable ones stays fixed. Both benchmarks build the same Sockets set and register
// its receivers once, before timing. Each timed iteration then sends one datagram to each of a few
// receivers and waits and reads until that many have arrived. The sends are inside the timed loop
// on both sides, so they add the same work to each result.
constexpr int kReadyPerPass = 4;

struct Sockets {
  explicit Sockets(int count) {
    sender.Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP);
    sender.Bind(A::IPV4_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      auto socket = std::make_unique<Socket>();
      socket->Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP);
      socket->Bind(A::IPV4_LOOPBACK);
      // The pass loops read a socket until RecvFrom returns nothing more; on a blocking socket
      // that last call would hang.
      socket->SetBlocking(false);
      addresses.push_back(socket->GetLocalAddress());
      receivers.push_back(std::move(socket));
    }
  }
  // Makes a few sockets readable, spread over the set.
  void Send(int pass) {
    int count = static_cast<int>(receivers.size());
    for (int k = 0; k < kReadyPerPass; ++k) {
      // The step keeps the four indexes of a pass distinct, and the pass number shifts them. With
      // 16 sockets the step is 5: pass 0 picks 0, 5, 10, 15 and pass 1 picks 7, 12, 1, 6.
      int index = (pass * 7 + k * (count / kReadyPerPass + 1)) % count;
      sender.SendTo("x", 1, addresses[static_cast<size_t>(index)], 0);
    }
  }
  Socket sender;
  std::vector<std::unique_ptr<Socket>> receivers;
  std::vector<SocketAddress> addresses;
};

void Filum_SelectPass(benchmark::State& state) {
  Sockets sockets(static_cast<int>(state.range(0)));
  Selector selector;
  for (auto& socket : sockets.receivers) selector.Add(socket.get(), {SELECT_READ, 0, nullptr});
  SelectResults results;
  char byte;
  int pass = 0;
  for (auto _ : state) {
    sockets.Send(pass++);
    size_t got = 0;
    // One wait may report fewer than four sockets, so waiting repeats until all four datagrams are
    // counted and none is left for the next pass.
    while (got < kReadyPerPass) {
      selector.Select(results, 1000);
      for (const SelectResult& entry : results) {
        while (static_cast<Socket*>(entry.selectable)->RecvFrom(&byte, 1, nullptr, 0) > 0) ++got;
      }
    }
  }
}
BENCHMARK(Filum_SelectPass)->Arg(16)->Arg(256)->Arg(1000)->Apply(WithQuartiles);

void Epoll_WaitPass(benchmark::State& state) {
  Sockets sockets(static_cast<int>(state.range(0)));
  int set = epoll_create1(EPOLL_CLOEXEC);
  for (auto& socket : sockets.receivers) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = socket.get();
    epoll_ctl(set, EPOLL_CTL_ADD, socket->GetSocket(), &event);
  }
  // Room for every socket, so a single wait can report them all.
  std::vector<epoll_event> ready(sockets.receivers.size());
  char byte;
  int pass = 0;
  for (auto _ : state) {
    sockets.Send(pass++);
    size_t got = 0;
    while (got < kReadyPerPass) {
      int count = epoll_wait(set, ready.data(), static_cast<int>(ready.size()), 1000);
      for (int i = 0; i < count; ++i) {
        auto* socket = static_cast<Socket*>(ready[static_cast<size_t>(i)].data.ptr);
        while (socket->RecvFrom(&byte, 1, nullptr, 0) > 0) ++got;
      }
    }
  }
  close(set);
}
BENCHMARK(Epoll_WaitPass)->Arg(16)->Arg(256)->Arg(1000)->Apply(WithQuartiles);

}  // namespace

int main(int argc, char** argv) { return RunInterleavedRepetitions(argc, argv); }
