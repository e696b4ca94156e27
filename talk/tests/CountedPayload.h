// A message payload that counts its deletions, to show that every payload is freed once.
#pragma once

#include <atomic>

#include "talk/base/messagequeue.h"

namespace talk_base::testing {

struct PayloadCounter {
  std::atomic<int> created{0};
  std::atomic<int> deleted{0};
};

class CountedPayload : public MessageData {
 public:
  CountedPayload(PayloadCounter& counter, int value) : counter_(counter), value(value) { ++counter_.created; }
  ~CountedPayload() override { ++counter_.deleted; }
  PayloadCounter& counter_;
  const int value;
};

}  // namespace talk_base::testing
