/*
 * Keeps lost RTP sequence numbers and turns them into RTCP generic NACK packets. There are two
 * stores: a linked queue under a mutex, which notes how often and since when each number was asked
 * for, and a fixed ring of pid/blp pairs that takes no lock here. build_rtcp_nack picks the store
 * by session->nack_builder_enabled and writes what it yields behind a 12-byte header. The queue
 * has to be initialised before use, because its mutex is created there; before that and after
 * deinit, adding and collecting fail.
 */
#include "pjmedia/nack_builder.h"

#include <algorithm>
#include <cstring>

#include "byte_io.h"
#include "pjmedia/rtcp.h"
#include "pjmedia/rtp.h"

using namespace pjmedia_wire;

namespace {
const char* const kThis = "nack_builder.c";
// Longest run one add call accepts; a longer one is refused whole.
constexpr uint32_t kMaxRange = 50;
// The queue is cut back to this size from its head before another entry is stored, so it holds at
// most 501.
constexpr uint32_t kTrimTo = 500;
// More than this must have passed since the last NACK for the queue to report work, and since an
// entry's first NACK for that entry to be asked for again.
constexpr int64_t kRepeatMs = 15;
// Counted from an entry's first NACK, not from its latest one.
constexpr int64_t kForgetMs = 2000;
constexpr uint32_t kDropAfter = 3;
constexpr unsigned kMaxFciBuilder = 10;
constexpr unsigned kMaxFciLegacy = 3;

// Holds the queue's lock for a scope, logging the failure the way every operation reports it.
class QueueLock {
 public:
  // A null queue or a missing mutex does not throw. The caller has to test held() before touching
  // the queue, unless it has already made sure of the mutex.
  QueueLock(nack_info_q* q, const char* op) : q_(q) {
    if (q_ && q_->mutex) {
      q_->mutex->lock();
      held_ = true;
    } else {
      PJ_LOG(4, (kThis, "NACK mutex lock failed in %s", op));
    }
  }
  ~QueueLock() {
    if (held_) q_->mutex->unlock();
  }
  bool held() const { return held_; }

 private:
  nack_info_q* q_;
  bool held_ = false;
};

// Leaves an empty queue that can be filled again. The callers hold the queue's lock meanwhile.
void free_all(nack_info_q* q, bool log) {
  for (nack_info* e = q->head; e;) {
    nack_info* next = e->next;
    if (log) PJ_LOG(6, (kThis, "Attempting free of: %p seq_no %u", static_cast<void*>(e), unsigned(e->seq_no)));
    delete e;
    e = next;
  }
  q->head = nullptr;
  q->size = 0;
}

void trim(nack_info_q* q) {
  while (q->size > kTrimTo && q->head) {
    nack_info* e = q->head;
    q->head = e->next;
    delete e;
    --q->size;
  }
}

// The head is the entry being filled and the tail the oldest one waiting. When the head runs into
// the tail, the oldest entry is given up, so a full ring loses old losses rather than new ones.
// The new head is cleared because it may still hold a pair from an earlier lap.
void seq_list_advance_head(nack_seq_list* l) {
  l->head = (l->head + 1) % NACK_SEQ_LIST_SIZE;
  if (l->head == l->tail) l->tail = (l->tail + 1) % NACK_SEQ_LIST_SIZE;
  l->entry[l->head] = nack_pid_blp{};
}
}  // namespace

int nack_info_init_nack_info_q(nack_info_q* q) {
  if (!q) return 1;
  // An existing mutex is kept, so repeated initialisation does not replace a lock that others may
  // hold.
  if (!q->mutex) q->mutex = new (std::nothrow) std::mutex;
  if (!q->mutex) return PJ_ENOMEM;
  QueueLock lock(q, "nack_info_init_nack_info_q");
  q->size = 0;
  q->num_nack_retransmits = 1;
  q->head = nullptr;
  // Setting the last NACK an hour back makes the first loss count as due at once, without waiting
  // out kRepeatMs.
  q->last_nack_time = q->clock() - 3600 * 1000;
  return 0;
}

int nack_info_add_seq_range(nack_info_q* q, uint16_t first, uint32_t count) {
  // The full count is tested as well as its low 16 bits: 65537 would be cut to 1 and pass the
  // first test alone.
  if (!q || uint16_t(count) > kMaxRange || count > 0xFFFF) return 1;
  QueueLock lock(q, "nack_info_add_seq_range");
  if (!lock.held()) return 1;
  // The tail is looked up once, so the whole run is appended in order without walking the list for
  // each number.
  nack_info* tail = q->head;
  while (tail && tail->next) tail = tail->next;
  for (uint32_t i = 0; i < count; ++i) {
    if (q->size > kTrimTo) {
      trim(q);
      // trim frees entries, so the tail is looked up again instead of keeping a pointer that may
      // be gone.
      tail = q->head;
      while (tail && tail->next) tail = tail->next;
    }
    auto* e = new (std::nothrow) nack_info;
    if (!e) return 1;  // the numbers stored so far stay
    // The cast wraps with the RTP sequence: first 65534 and count 3 store 65534, 65535 and 0.
    e->seq_no = uint16_t(first + i);
    PJ_LOG(6, (kThis, "Storing seq no %u in: %p", unsigned(e->seq_no), static_cast<void*>(q)));
    if (tail)
      tail->next = e;
    else
      q->head = e;
    tail = e;
    ++q->size;
  }
  return 0;
}

int nack_info_remove_seq_no(nack_info_q* q, uint16_t seq) {
  QueueLock lock(q, "nack_info_remove_seq_no");
  if (!lock.held()) return 1;
  // link points at the pointer that leads to the entry, so unlinking the head needs no special
  // case. Only the first match goes, and a number that isn't queued still gives 0.
  for (nack_info** link = &q->head; *link; link = &(*link)->next) {
    if ((*link)->seq_no == seq) {
      nack_info* e = *link;
      *link = e->next;
      delete e;
      --q->size;
      break;
    }
  }
  return 0;
}

int nack_info_q_has_missing_packets(nack_info_q* q) {
  QueueLock lock(q, "nack_info_q_has_missing_packets");
  if (!lock.held()) return 0;
  int64_t delta = q->clock() - q->last_nack_time;
  PJ_LOG(6, (kThis, "NACK Q Size :%d delta in Ms %lld\n", int(q->size), static_cast<long long>(delta)));
  // Entries that have used up their repeats still count in size, so a 1 here doesn't promise that
  // nack_info_get_pid_blp_q will find something to send.
  return q->size > 0 && delta > kRepeatMs ? 1 : 0;
}

// Packs a number into the last entry or opens a new one. q_size is the index of the last entry and
// used the number of entries, so after the first add they are 0 and 1. Returns 0 when the number
// didn't fit, which the caller must not count as sent.
int nack_pid_blp_q_add_seq(nack_pid_blp_q* list, uint16_t seq) {
  const uint32_t capacity = list->capacity < NACK_PID_BLP_MAX ? list->capacity : NACK_PID_BLP_MAX;
  if (list->q_size >= NACK_PID_BLP_MAX) {
    PJ_LOG(4, (kThis, "Index is out of bounds: %d max allowed being %d\n", int(list->q_size), 99));
    return 0;
  }
  nack_pid_blp& e = list->entry[list->q_size];
  if (list->used == list->q_size) {  // entry q_size not yet in use
    if (list->used >= capacity) return 0;
    e = {seq, 0};
    list->used = list->q_size + 1;
    return 1;
  }
  // The difference is taken modulo 65536, so a window runs on across the wrap. With pid 65535,
  // sequence 1 gives d = 2 and sets bit 1 of blp. An equal or older number falls outside 1 to 16
  // and opens a new entry.
  uint16_t d = uint16_t(seq - e.pid);
  if (d >= 1 && d <= 16) {
    e.blp = uint16_t(e.blp | (1u << (d - 1)));
    return 1;
  }
  if (list->q_size + 1 >= NACK_PID_BLP_MAX) {
    PJ_LOG(4, (kThis, "Index is out of bounds: %d max allowed being %d\n", int(list->q_size + 1), 99));
    return 0;
  }
  if (list->used >= capacity) return 0;
  ++list->q_size;
  list->entry[list->q_size] = {seq, 0};
  list->used = list->q_size + 1;
  return 1;
}

// Fills the list with what is due now, up to list->capacity, which the caller sets beforehand.
// Returns 0 only if at least one number was put in; 1 covers both failure and nothing due.
int nack_info_get_pid_blp_q(nack_info_q* q, nack_pid_blp_q* list) {
  if (!q || !list) return 1;
  QueueLock lock(q, "nack_info_get_pid_blp_q");
  if (!lock.held()) return 1;
  list->q_size = 0;
  list->used = 0;
  list->entry[0] = nack_pid_blp{};
  int64_t now = q->clock();
  bool appended = false;
  for (nack_info** link = &q->head; *link;) {
    nack_info* e = *link;
    // A number that does not fit this NACK keeps its count and goes in a later one.
    if (e->nack_count == 0) {
      // The first request ignores num_nack_retransmits, so a setting of 0 still asks once, just as
      // 1 does.
      if (nack_pid_blp_q_add_seq(list, e->seq_no)) {
        e->first_nack_time = now;
        q->last_nack_time = now;
        e->nack_count = 1;
        appended = true;
      }
    } else if (now - e->first_nack_time > kRepeatMs && e->nack_count < q->num_nack_retransmits) {
      // The wait runs from the first NACK. With a limit of 3 and a first request at 0 ms, a pass
      // at 16 ms sends the second, and the very next pass may send the third.
      if (nack_pid_blp_q_add_seq(list, e->seq_no)) {
        ++e->nack_count;
        q->last_nack_time = now;
        appended = true;
      }
    }
    // With the limit at 3 an entry leaves in the pass that sends its third request. With a lower
    // limit it stays queued, unsent, until more than 2000 ms after its first.
    if (e->nack_count > 0 && (e->nack_count >= kDropAfter || now - e->first_nack_time > kForgetMs)) {
      *link = e->next;
      delete e;
      --q->size;
    } else {
      link = &e->next;
    }
  }
  return appended ? 0 : 1;
}

int nack_info_reset_nack_info_q(nack_info_q* q) {
  QueueLock lock(q, "nack_info_reset_nack_info_q");
  if (!lock.held()) return 1;
  free_all(q, true);
  return 0;
}

int nack_info_set_clock(nack_info_q* q, pjmedia_clock_ms_fn clock) {
  if (!q || !clock) return 1;
  QueueLock lock(q, "nack_info_set_clock");
  if (!lock.held()) return 1;
  // The times kept so far move onto the new clock, as long ago as they were.
  const int64_t shift = clock() - q->clock();
  q->clock = clock;
  q->last_nack_time += shift;
  for (nack_info* e = q->head; e; e = e->next) e->first_nack_time += shift;
  return 0;
}

int nack_info_set_num_nack_retransmits(nack_info_q* q, uint32_t n) {
  QueueLock lock(q, "nack_info_set_num_nack_retransmits");
  if (!lock.held()) return 1;
  // The cap equals kDropAfter, the count at which an entry is removed anyway.
  q->num_nack_retransmits = n > 3 ? 3 : n;
  PJ_LOG(4, (kThis, "Setting number of nack retransmits to: %d\n", int(q->num_nack_retransmits)));
  return 0;
}

int nack_info_deinit_nack_info_q(nack_info_q* q) {
  if (!q) return 1;
  if (!q->mutex) {
    PJ_LOG(4, (kThis, "Failed to destroy NACK mutex as it is found to be NULL is %s",
               "nack_info_deinit_nack_info_q"));
    return 1;
  }
  {
    // The inner scope releases the lock before the mutex is deleted. No other thread may be using
    // the queue by then.
    QueueLock lock(q, "nack_info_deinit_nack_info_q");
    free_all(q, false);
  }
  delete q->mutex;
  q->mutex = nullptr;
  q->size = 0;
  q->num_nack_retransmits = 1;
  q->head = nullptr;
  return 0;
}

void nack_seq_list_reset(nack_seq_list* list) { *list = nack_seq_list{}; }

// Called with the RTP timestamp: a new one closes the pair being filled. nack_seq_list_pop stops
// short of the head, so a pair can be sent only once the head has moved past it.
void nack_seq_list_close_entry(nack_seq_list* list, uint32_t rtp_ts) {
  if (rtp_ts == list->last_ts) return;
  if (list->entry[list->head].pid != 0) seq_list_advance_head(list);
  list->last_ts = rtp_ts;
}

void nack_seq_list_add_range(nack_seq_list* list, uint16_t first, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t s = uint16_t(first + i);
    nack_pid_blp& e = list->entry[list->head];
    // Up to 16 past pid the number becomes a blp bit, and pid itself again changes nothing.
    // Anything else, older numbers included, starts a new pair. For pid 100, 103 sets bit 2.
    uint16_t d = uint16_t(s - e.pid);
    if (e.pid == 0) {
      e = {s, 0};
    } else if (d <= 16) {
      if (d > 0) e.blp = uint16_t(e.blp | (1u << (d - 1)));
    } else {
      seq_list_advance_head(list);
      list->entry[list->head] = {s, 0};
    }
  }
}

int nack_seq_list_remove_seq(nack_seq_list* list, uint16_t seq) {
  // Searches from the newest pair back to the tail.
  uint32_t idx = list->head;
  for (unsigned n = 0; n < NACK_SEQ_LIST_SIZE; ++n) {
    nack_pid_blp& e = list->entry[idx];
    if (e.pid != 0) {
      uint16_t d = uint16_t(seq - e.pid);
      if (d == 0) {
        if (e.blp == 0) {
          e = nack_pid_blp{};
        } else {
          // When pid itself goes, the lowest set bit takes its place. Pid 100 with blp 0x6 stands
          // for 100, 102 and 103; here k is 2, leaving pid 102 with blp 0x1, which is 103.
          unsigned k = 1;
          while (!(e.blp & (1u << (k - 1)))) ++k;
          e.pid = uint16_t(e.pid + k);
          e.blp = uint16_t(e.blp >> k);
        }
        return 1;
      }
      if (d >= 1 && d <= 16) {
        e.blp = uint16_t(e.blp & ~(1u << (d - 1)));
        return 1;
      }
    }
    if (idx == list->tail) break;
    idx = (idx + NACK_SEQ_LIST_SIZE - 1) % NACK_SEQ_LIST_SIZE;
  }
  return 0;
}

int nack_seq_list_pop(nack_seq_list* list, uint16_t* pid, uint16_t* blp) {
  if (!list || !pid || !blp) return 0;
  *pid = 0;
  *blp = 0;
  // Takes the oldest pair and moves the tail to the next filled slot or to the head. Slots emptied
  // by nack_seq_list_remove_seq are passed over, and the round limit bounds the walk to the ring.
  for (unsigned round = 0; round < NACK_SEQ_LIST_SIZE && list->tail != list->head; ++round) {
    nack_pid_blp e = list->entry[list->tail];
    for (unsigned step = 0; step < NACK_SEQ_LIST_SIZE && list->tail != list->head; ++step) {
      list->tail = (list->tail + 1) % NACK_SEQ_LIST_SIZE;
      if (list->entry[list->tail].pid != 0) break;
    }
    if (e.pid != 0) {
      *pid = e.pid;
      *blp = e.blp;
      return 1;
    }
  }
  return 0;
}

// Generic NACK (RFC 4585 6.2.1):
// |V=2|P| FMT=1 |   PT=205      |          length               |
// |                  SSRC of packet sender                        |
// |                  SSRC of media source                         |
// |            PID                |             BLP               |  (repeated)
pj_status_t build_rtcp_nack(pjmedia_rtcp_session* session, uint8_t* pkt, unsigned* length,
                            pjmedia_rtp_seq_session* seq) {
  if (!session || !pkt || !length || !seq || !seq->nack_enabled) return PJ_EINVAL;
  // On entry *length is the room in pkt, on return the bytes written. It is zeroed first, so the
  // failures below report no data.
  unsigned room = *length;
  *length = 0;
  if (room < 16) return PJ_ETOOSMALL;
  // The stored sender report header already carries version bits and our SSRC; only the low five
  // bits and the packet type need changing.
  std::memcpy(pkt, session->rtcp_sr_hdr, 8);
  pkt[0] = uint8_t((pkt[0] & 0xE0) | 1);
  pkt[1] = 205;
  put32(pkt + 8, session->peer_ssrc);
  unsigned written = 12;
  if (session->nack_builder_enabled) {
    // Only what this packet carries is taken from the queue; the rest stays due.
    nack_pid_blp_q list;
    // Room for 16 bytes was checked, so the capacity is at least 1. With 30 bytes of room it is
    // (30 - 12) / 4 = 4.
    list.capacity = std::min<unsigned>(kMaxFciBuilder, (room - written) / 4);
    if (nack_info_get_pid_blp_q(&seq->nack_q, &list) != 0) {
      PJ_LOG(6, (session->name, "[NACK_BUILDER] Error encountered in the API call to acquire pid blp q"));
    } else {
      for (unsigned i = 0; i < list.used; ++i) {
        PJ_LOG(4, (session->name, "[NACK_BUILDER] Sending Pid %d Blp 0x%x\n curr_index %u q_size %u",
                   int(list.entry[i].pid), unsigned(list.entry[i].blp), i, list.q_size));
        put16(pkt + written, list.entry[i].pid);
        put16(pkt + written + 2, list.entry[i].blp);
        written += 4;
      }
    }
  } else {
    unsigned popped = 0;
    uint16_t pid, blp;
    while (popped < kMaxFciLegacy && written + 4 <= room && nack_seq_list_pop(&seq->nack_list, &pid, &blp)) {
      PJ_LOG(4, (session->name, "NACK sending pid: %5u, blp: %04X", unsigned(pid), unsigned(blp)));
      put16(pkt + written, pid);
      put16(pkt + written + 2, blp);
      written += 4;
      ++popped;
    }
    if (popped == 0) {
      PJ_LOG(4, (session->name, "build_rtcp_nack - ERROR - weird empty list %p", static_cast<void*>(seq)));
      return PJ_EUNKNOWN;
    }
  }
  // RTCP lengths count 32-bit words less one: two pairs make 20 bytes and a length of 4.
  put16(pkt + 2, uint16_t(written / 4 - 1));
  *length = written;
  return PJ_SUCCESS;
}
