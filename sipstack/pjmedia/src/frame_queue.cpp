/*
 * Keeps a bounded list of reference-counted frames in arrival order, guarded by the mutex the
 * queue points to. Each node holds its own reference on the image: pushing takes it, and eviction
 * or clearing gives it back. A search hands out a frame copy with a further reference, which the
 * receiver must drop with ref_frame_dec_ref. The mutex must be set before init is called, since
 * init rejects a queue without one.
 */
#include "pjmedia/frame_queue.h"

#include <new>

namespace {
const char* const kThis = "frame_queue.c";

// The caller must hold the mutex and move q->oldest on before the call, because only head, tail
// and the neighbours are repaired here.
void unlink(frame_queue* q, frame_queue_node* n) {
  if (n->prev) n->prev->next = n->next; else q->head = n->next;
  if (n->next) n->next->prev = n->prev; else q->tail = n->prev;
  n->prev = n->next = nullptr;
}
}  // namespace

int ref_frame_add_ref(pjmedia_frame* frame) {
  if (!frame || !frame->image) return -1;
  const int count = frame->image->AddRef();
  PJ_LOG(6, (kThis, "REFCOUNT: ref_frame_add_ref: ts=%llu new count=%u, obj=0x%X",
             static_cast<unsigned long long>(frame->timestamp), unsigned(count), unsigned(uintptr_t(frame->image))));
  return count;
}

int ref_frame_dec_ref(pjmedia_frame* frame) {
  if (!frame || !frame->image) return -1;
  // Pointer and timestamp are saved first, because Release may destroy the image and the log lines
  // still need them.
  const unsigned obj = unsigned(uintptr_t(frame->image));
  const auto ts = static_cast<unsigned long long>(frame->timestamp);
  const int count = frame->image->Release();
  if (count > 0)
    PJ_LOG(6, (kThis, "REFCOUNT: ref_frame_dec_ref: ts=%llu, new count=%u, obj=0x%X", ts, unsigned(count), obj));
  else
    PJ_LOG(6, (kThis, "REFCOUNT: ref_frame_dec_ref: Deleting frame with ts=%llu, obj=0x%X", ts, obj));
  return count;
}

// Links are simply overwritten, so nodes already in the queue must be cleared beforehand.
pj_status_t frame_queue_init(frame_queue* q, unsigned max_frames) {
  if (!q || !q->mutex) return PJ_EINVAL;
  q->head = q->tail = q->oldest = nullptr;
  q->count = 0;
  q->max_frames = max_frames;
  return PJ_SUCCESS;
}

pj_status_t frame_queue_push_back(frame_queue* q, const pjmedia_frame* frame) {
  // A limit of zero has to be refused: count would equal max_frames on an empty queue and the
  // eviction below would follow a null oldest.
  if (!q || !frame || !frame->image || !q->mutex || q->max_frames == 0) return PJ_EINVAL;
  auto* node = new (std::nothrow) frame_queue_node;
  if (!node) return PJ_ENOMEM;
  node->frame = *frame;
  // The reference is taken before the node becomes visible to other threads, so no reader can find
  // a frame the queue does not yet hold.
  int count = ref_frame_add_ref(&node->frame);
  PJ_LOG(6, (kThis, "REFCOUNT: frame_queue_push_back after add ref. new count=%d ts=%llu obj=0x%X new_node=0x%X",
             count, static_cast<unsigned long long>(frame->timestamp), unsigned(uintptr_t(frame->image)),
             unsigned(uintptr_t(node))));
  frame_queue_node* out = nullptr;
  {
    std::lock_guard<std::mutex> lock(*q->mutex);
    if (q->count == q->max_frames) {
      // At the limit the oldest node makes way and count stays as it is. With max_frames 1 the
      // evicted node has no successor, so the new node becomes the oldest at once.
      out = q->oldest;
      q->oldest = out->next ? out->next : node;
      unlink(q, out);
    } else {
      if (!q->oldest) q->oldest = node;
      ++q->count;
    }
    node->prev = q->tail;
    if (q->tail) q->tail->next = node; else q->head = node;
    q->tail = node;
  }
  // The evicted node is already unlinked, so its release, which may destroy the image, runs
  // without holding up other users of the mutex.
  if (out) {
    PJ_LOG(6, (kThis, "REFCOUNT: frame_queue_push_back before dec ref. ts=%llu obj=0x%X",
               static_cast<unsigned long long>(out->frame.timestamp), unsigned(uintptr_t(out->frame.image))));
    int left = ref_frame_dec_ref(&out->frame);
    PJ_LOG(6, (kThis, "REFCOUNT: frame_queue_push_back after dec ref. new count=%d", left));
    delete out;
  }
  return PJ_SUCCESS;
}

// Walks in arrival order and returns the first frame whose timestamp is strictly above *ts, which
// need not be the smallest such value if frames arrived out of order.
std::optional<pjmedia_frame> frame_queue_first_greater(frame_queue* q, const uint64_t* ts) {
  if (!q || !q->mutex || !ts) return std::nullopt;
  std::lock_guard<std::mutex> lock(*q->mutex);
  for (frame_queue_node* n = q->oldest; n; n = n->next) {
    if (!n->frame.image) continue;
    if (n->frame.timestamp > *ts) {
      // Taken under the lock, so a concurrent push cannot evict and release the image before the
      // caller owns a reference.
      int count = ref_frame_add_ref(&n->frame);
      PJ_LOG(6, (kThis, "REFCOUNT: first_greater add ref. count=%d ts=%llu obj=0x%X", count,
                 static_cast<unsigned long long>(n->frame.timestamp), unsigned(uintptr_t(n->frame.image))));
      return n->frame;
    }
  }
  return std::nullopt;
}

pj_status_t frame_queue_clear(frame_queue* q) {
  if (!q || !q->mutex) return PJ_EINVAL;
  std::lock_guard<std::mutex> lock(*q->mutex);
  while (q->oldest) {
    frame_queue_node* n = q->oldest;
    // The successor is read before unlink, which nulls the node's links.
    q->oldest = n->next;
    unlink(q, n);
    --q->count;
    ref_frame_dec_ref(&n->frame);
    delete n;
  }
  q->head = q->tail = nullptr;
  q->count = 0;
  return PJ_SUCCESS;
}
