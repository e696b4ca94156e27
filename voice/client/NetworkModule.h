// A client's only way to the network. The client queues outgoing packets with Send; the
// network thread drains the queue (ProcessSend) when the send event is set and reads the
// receive selectable (ProcessReceive) when it is ready, handing each packet to the client's
// receive callback. Buffers are new[]-allocated; whoever holds one frees it with delete[].
#pragma once

#include <cstdint>

#include "Filum/Util/Event.h"
#include "Filum/Util/Selectable.h"
#include "Filum/Util/SocketAddress.h"
#include "Filum/Util/UDPSocket.h"
#include "voice/client/BlockingQueue.h"

namespace OVCL {

// Takes ownership of data.
using NetworkReceiveCallback = void (*)(uint8_t* data, int32_t size, void* client);

class NetworkModule {
 public:
  struct SendItem {
    uint8_t* data = nullptr;  // null: a flush marker
    int32_t size = 0;
    Filum::Util::Event* done = nullptr;  // set once the network thread has passed the item
  };

  NetworkModule(NetworkReceiveCallback receiveCallback, void* client)
      : receiveCallback_(receiveCallback), client_(client) {}
  // Pending packets are freed; pending flushes are released.
  virtual ~NetworkModule();
  NetworkModule(const NetworkModule&) = delete;
  NetworkModule& operator=(const NetworkModule&) = delete;

  // Takes ownership of data, also when queuing fails.
  virtual bool Send(uint8_t* data, int32_t size);
  // Returns once every packet queued before has been delivered; never on the network thread.
  virtual void Flush();
  virtual Filum::Util::Selectable* GetSendEvent() { return &sendQueue_.NotEmptyEvent(); }
  virtual Filum::Util::Selectable* GetReceiveEvent() = 0;
  // Network thread only.
  virtual void ProcessSend() = 0;
  virtual void ProcessReceive() = 0;

 protected:
  // Pops every queued item and hands each packet to deliver, in order.
  template <typename Deliver>
  void DrainSendQueue(Deliver deliver) {
    std::list<SendItem> items;
    sendQueue_.PopUpTo(items, 0, -1);
    for (SendItem& item : items) {
      if (item.data != nullptr) deliver(item.data, item.size);
      Release(item);
    }
  }
  // Passes a received buffer to the client, or frees it.
  void Deliver(uint8_t* data, int32_t size);

  static void Release(SendItem& item);

  BlockingQueue<SendItem> sendQueue_;
  NetworkReceiveCallback receiveCallback_;
  void* client_;
};

// Packets leave through the host's send function; the host pushes received ones in.
class EncapsulationNetwork : public NetworkModule {
 public:
  using SendFunction = void (*)(const void* data, uint32_t size, void* hostContext);

  EncapsulationNetwork(SendFunction send, void* hostContext, NetworkReceiveCallback receiveCallback, void* client)
      : NetworkModule(receiveCallback, client), send_(send), hostContext_(hostContext) {}
  ~EncapsulationNetwork() override;

  // Takes ownership of data, also when queuing fails.
  bool QueueCapsule(uint8_t* data, int32_t size);

  Filum::Util::Selectable* GetReceiveEvent() override { return &receiveQueue_.NotEmptyEvent(); }
  void ProcessSend() override;
  void ProcessReceive() override;

 private:
  struct Capsule {
    uint8_t* data = nullptr;
    int32_t size = 0;
  };
  BlockingQueue<Capsule> receiveQueue_;
  SendFunction send_;
  void* hostContext_;
};

// The caller's readiness selectable, receive function and send function.
class EventNetwork : public NetworkModule {
 public:
  static constexpr int32_t kBufferSize = 2048;
  // The number of bytes written into the buffer; 0 when there was nothing.
  using ReceiveFunction = int32_t (*)(void* buffer, int32_t capacity, void* context);
  using SendFunction = void (*)(const void* data, uint32_t size, void* context);

  EventNetwork(Filum::Util::Selectable* receiveEvent, ReceiveFunction receive, SendFunction send, void* context,
               NetworkReceiveCallback receiveCallback, void* client)
      : NetworkModule(receiveCallback, client),
        receiveEvent_(receiveEvent), receive_(receive), send_(send), context_(context) {}

  Filum::Util::Selectable* GetReceiveEvent() override { return receiveEvent_; }
  void ProcessSend() override;
  // One read per wake-up; a count outside 1..2048 passes nothing on.
  void ProcessReceive() override;

 private:
  Filum::Util::Selectable* receiveEvent_;
  ReceiveFunction receive_;
  SendFunction send_;
  void* context_;
};

// The library's own UDP socket to one audio server.
class SocketNetwork : public NetworkModule {
 public:
  static constexpr int32_t kBufferSize = 2048;

  SocketNetwork(NetworkReceiveCallback receiveCallback, void* client) : NetworkModule(receiveCallback, client) {}
  ~SocketNetwork() override;

  Filum::Util::Selectable* GetReceiveEvent() override { return &socket; }
  void ProcessSend() override;
  // One read per wake-up; datagrams from anywhere but the server are dropped.
  void ProcessReceive() override;

  // Written and opened by the owning client.
  Filum::Util::SocketAddress serverAddress;
  Filum::Util::UDPSocket socket;
};

}  // namespace OVCL
