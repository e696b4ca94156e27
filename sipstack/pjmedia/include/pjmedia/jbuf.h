// Adaptive frame jitter buffer: frames kept in sequence order with holes for the missing
// ones, a prefetch that follows the measured arrival bursts, and progressive or static
// discard of frames when the buffer runs longer than the bursts need.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pjmedia/types.h"

enum pjmedia_jb_frame_type : int {
  PJMEDIA_JB_MISSING_FRAME = 0,
  PJMEDIA_JB_NORMAL_FRAME = 1,
  PJMEDIA_JB_ZERO_PREFETCH_FRAME = 2,
  PJMEDIA_JB_ZERO_EMPTY_FRAME = 3,
};

enum class pjmedia_jb_discard_algo { none, progressive, statik };

struct pjmedia_jb_state {
  unsigned frame_size = 0;
  unsigned min_prefetch = 0;
  unsigned max_prefetch = 0;
  unsigned burst = 0;
  unsigned prefetch = 0;
  unsigned size = 0;       // frames held, holes included
  unsigned avg_delay = 0;  // frames
  unsigned min_delay = 0;
  unsigned max_delay = 0;
  unsigned avg_burst = 0;
  unsigned lost = 0;
  unsigned discard = 0;
  unsigned empty = 0;
};

struct pjmedia_jbuf {
  enum class slot_state : uint8_t { missing, normal, discarded };
  struct slot {
    slot_state state = slot_state::missing;
    std::vector<uint8_t> data;
    uint32_t bit_info = 0;
    uint32_t ts = 0;
  };

  std::string name;
  unsigned frame_size = 0;
  unsigned ptime = 0;
  unsigned max_count = 0;
  std::vector<slot> frames;  // ring of max_count
  unsigned head = 0;
  unsigned size = 0;         // slots in use from head, holes included
  int origin = -1;           // sequence number at head (extended), -1 before the first put
  unsigned discarded = 0;    // discarded slots inside size

  bool fixed = false;
  unsigned prefetch = 0;
  unsigned init_prefetch = 0;
  unsigned min_prefetch = 0;
  unsigned max_prefetch = 0;
  pjmedia_jb_discard_algo discard_algo = pjmedia_jb_discard_algo::progressive;
  bool prefetching = true;

  unsigned level = 0;        // puts since the last get
  unsigned max_hist_level = 0;
  unsigned stable_hist = 0;
  unsigned eff_level = 0;
  unsigned last_discard_op = 0;
  unsigned ops = 0;
  uint16_t last_seq = 0;
  bool seq_started = false;
  int32_t ext_cycles = 0;

  // statistics
  unsigned lost = 0, discard = 0, empty = 0, delay_sum = 0, delay_n = 0;
  unsigned min_delay = ~0u, max_delay = 0, burst_sum = 0, burst_n = 0;
};

pj_status_t pjmedia_jbuf_create(const char* name, unsigned frame_size, unsigned ptime,
                                unsigned max_count, std::unique_ptr<pjmedia_jbuf>* out);
pj_status_t pjmedia_jbuf_set_fixed(pjmedia_jbuf* jb, unsigned prefetch);
pj_status_t pjmedia_jbuf_set_adaptive(pjmedia_jbuf* jb, unsigned prefetch, unsigned min_prefetch,
                                      unsigned max_prefetch);
pj_status_t pjmedia_jbuf_set_discard(pjmedia_jbuf* jb, pjmedia_jb_discard_algo algo);
pj_status_t pjmedia_jbuf_reset(pjmedia_jbuf* jb);
// Puts a frame by its RTP sequence number; *discarded tells when it was not kept.
void pjmedia_jbuf_put_frame3(pjmedia_jbuf* jb, const void* frame, size_t size, uint32_t bit_info,
                             uint16_t frame_seq, uint32_t ts, bool* discarded);
// Takes the frame at the head; frame receives up to frame_size bytes.
void pjmedia_jbuf_get_frame3(pjmedia_jbuf* jb, void* frame, size_t* size, int* frame_type,
                             uint32_t* bit_info, uint32_t* ts, int* seq);
// Looks at the frame at offset (discarded frames not counted) without taking it. With a
// minimum delay in RTP ticks above 0 a normal frame counts as empty until the newest frame
// held is at least that far beyond it.
void pjmedia_jbuf_peek_frame(pjmedia_jbuf* jb, unsigned offset, const void** frame, size_t* size,
                             int* frame_type, uint32_t* bit_info, uint32_t* ts, int* seq,
                             uint32_t min_delay_ticks);
unsigned pjmedia_jbuf_remove_frame(pjmedia_jbuf* jb, unsigned count);
pj_status_t pjmedia_jbuf_get_state(const pjmedia_jbuf* jb, pjmedia_jb_state* state);
void pjmedia_jbuf_destroy(pjmedia_jbuf* jb);
