/*
 * Moves packet buffers between a client and its transport, with a single owner for a buffer at any
 * time. Outgoing buffers wait in the send queue until ProcessSend drains it, lends each one to the
 * transport for the length of the call and then frees it. Received buffers go through Deliver,
 * which hands them to the client callback for good or frees them. The destructors empty the
 * queues, so nothing still waiting is leaked.
 */
#include "voice/client/NetworkModule.h"

#include <list>

namespace OVCL {

NetworkModule::~NetworkModule() {
  std::list<SendItem> items;
  sendQueue_.PopUpTo(items, 0, -1);
  for (SendItem& item : items) Release(item);
}

// Works for packets and flush markers alike, as delete[] on a null pointer does nothing.
void NetworkModule::Release(SendItem& item) {
  if (item.done != nullptr) item.done->Set();
  delete[] item.data;
  item.data = nullptr;
}

bool NetworkModule::Send(uint8_t* data, int32_t size) {
  SendItem item{data, size, nullptr};
  if (sendQueue_.Push(item, 0)) return true;
  delete[] data;
  return false;
}

// The marker takes its turn behind the packets already queued, so its event is set only after
// those have been passed on. The event lives on this stack frame, which is why the wait has no
// time limit: returning early would leave the queue pointing at a dead object.
void NetworkModule::Flush() {
  Filum::Util::Event done(false, false);
  SendItem marker{nullptr, 0, &done};
  if (sendQueue_.Push(marker, BlockingQueue<SendItem>::kNoTimeLimit)) done.Wait(Filum::Util::kTimeInfinite);
}

void NetworkModule::Deliver(uint8_t* data, int32_t size) {
  if (receiveCallback_ != nullptr) {
    receiveCallback_(data, size, client_);
  } else {
    delete[] data;
  }
}

EncapsulationNetwork::~EncapsulationNetwork() {
  std::list<Capsule> capsules;
  receiveQueue_.PopUpTo(capsules, 0, -1);
  for (Capsule& capsule : capsules) delete[] capsule.data;
}

bool EncapsulationNetwork::QueueCapsule(uint8_t* data, int32_t size) {
  Capsule capsule{data, size};
  if (receiveQueue_.Push(capsule, 0)) return true;
  delete[] data;
  return false;
}

void EncapsulationNetwork::ProcessSend() {
  DrainSendQueue([this](const uint8_t* data, int32_t size) {
    if (send_ != nullptr) send_(data, static_cast<uint32_t>(size), hostContext_);
  });
}

void EncapsulationNetwork::ProcessReceive() {
  std::list<Capsule> capsules;
  receiveQueue_.PopUpTo(capsules, 0, -1);
  for (Capsule& capsule : capsules) Deliver(capsule.data, capsule.size);
}

void EventNetwork::ProcessSend() {
  DrainSendQueue([this](const uint8_t* data, int32_t size) {
    if (send_ != nullptr) send_(data, static_cast<uint32_t>(size), context_);
  });
}

void EventNetwork::ProcessReceive() {
  // A fresh buffer for each read, because Deliver gives it away to the client.
  auto* buffer = new uint8_t[kBufferSize];
  const int32_t n = receive_ != nullptr ? receive_(buffer, kBufferSize, context_) : 0;
  // A negative count is a failed read, and a count above the buffer would make the client
  // read past it: neither reaches the client.
  if (n > 0 && n <= kBufferSize) {
    Deliver(buffer, n);
  } else {
    delete[] buffer;
  }
}

SocketNetwork::~SocketNetwork() {
  if (socket.IsOpen()) socket.Close();
}

void SocketNetwork::ProcessSend() {
  DrainSendQueue([this](const uint8_t* data, int32_t size) { socket.SendTo(data, size, serverAddress, 0); });
}

void SocketNetwork::ProcessReceive() {
  auto* buffer = new uint8_t[kBufferSize];
  Filum::Util::SocketAddress from;
  const int32_t n = socket.RecvFrom(buffer, kBufferSize, &from, 0);
  if (n > 0 && from.IsValid() && from == serverAddress) {
    Deliver(buffer, n);
  } else {
    delete[] buffer;
  }
}

}  // namespace OVCL
