// Bounded, locked queue of reference-counted video frames between a producer and a
// consumer thread. Pushing into a full queue drops the oldest frame.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "pjmedia/frame.h"
#include "pjmedia/types.h"

struct frame_queue_node {
  frame_queue_node* prev = nullptr;
  frame_queue_node* next = nullptr;
  pjmedia_frame frame;
};

struct frame_queue {
  frame_queue_node* head = nullptr;  // list, oldest first
  frame_queue_node* tail = nullptr;
  frame_queue_node* oldest = nullptr;
  unsigned max_frames = 0;
  unsigned count = 0;
  std::mutex* mutex = nullptr;  // created by the owner before init
};

pj_status_t frame_queue_init(frame_queue* q, unsigned max_frames);
pj_status_t frame_queue_push_back(frame_queue* q, const pjmedia_frame* frame);
// The oldest frame newer than ts, with a reference the caller drops with ref_frame_dec_ref.
std::optional<pjmedia_frame> frame_queue_first_greater(frame_queue* q, const uint64_t* ts);
pj_status_t frame_queue_clear(frame_queue* q);
