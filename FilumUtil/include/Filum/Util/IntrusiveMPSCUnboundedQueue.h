// An unbounded intrusive queue with many producers and one consumer. Producers link their
// node with one atomic exchange and one store; the consumer may find a producer between
// the two and then tries again later.
#pragma once

#include <atomic>
#include <cstddef>

namespace Filum::Util {

struct IntrusiveMPSCUnboundedQueueNode {
  std::atomic<IntrusiveMPSCUnboundedQueueNode*> next{nullptr};
};

// Embeds a node in T (which derives from this) and converts between the two; a null node
// is a null T and back.
template <class Node, class T>
class BaseIntruder {
 public:
  static Node* ToNode(T* item) { return item != nullptr ? &static_cast<BaseIntruder*>(item)->link_ : nullptr; }
  static T* FromNode(Node* node) {
    if (node == nullptr) return nullptr;
    auto* base = reinterpret_cast<BaseIntruder*>(reinterpret_cast<char*>(node) - offsetof(BaseIntruder, link_));
    return static_cast<T*>(base);
  }

 private:
  Node link_;
};

template <class T>
class IntrusiveMPSCUnboundedQueue {
 public:
  using Node = IntrusiveMPSCUnboundedQueueNode;
  using Intruder = BaseIntruder<Node, T>;

  enum PopResult { kTaken = 0, kEmpty = 1, kRetry = 2 };

  IntrusiveMPSCUnboundedQueue() : head_(&stub_), tail_(&stub_) {}
  IntrusiveMPSCUnboundedQueue(const IntrusiveMPSCUnboundedQueue&) = delete;
  IntrusiveMPSCUnboundedQueue& operator=(const IntrusiveMPSCUnboundedQueue&) = delete;

  // Any thread. True when the node before was the stub.
  bool Push(T* item) { return PushNode(Intruder::ToNode(item)); }

  // The consumer only. kTaken with *out set, kEmpty, or kRetry while a producer is between
  // its exchange and its link.
  PopResult Pop(T** out) {
    *out = nullptr;
    Node* tail = tail_;
    Node* next = tail->next.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (next == nullptr) return kEmpty;
      tail_ = next;
      tail = next;
      next = tail->next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      tail_ = next;
      *out = Intruder::FromNode(tail);
      return kTaken;
    }
    if (tail != head_.load(std::memory_order_acquire)) return kRetry;
    PushNode(&stub_);
    next = tail->next.load(std::memory_order_acquire);
    if (next == nullptr) return kRetry;
    tail_ = next;
    *out = Intruder::FromNode(tail);
    return kTaken;
  }

 private:
  bool PushNode(Node* node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    Node* previous = head_.exchange(node, std::memory_order_acq_rel);
    previous->next.store(node, std::memory_order_release);
    return previous == &stub_;
  }

  alignas(64) std::atomic<Node*> head_;  // the node pushed last
  alignas(64) Node* tail_;               // the next node to pop; the consumer's alone
  alignas(64) Node stub_;
};

}  // namespace Filum::Util
