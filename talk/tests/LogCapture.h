// A log stream that keeps what it receives, and a fixture that leaves logging as it found it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "talk/base/logging.h"
#include "talk/base/stream.h"

namespace talk_base::testing {

struct CapturedText {
  std::mutex mutex;
  std::string text;
  std::string take() {
    std::lock_guard lock(mutex);
    return std::exchange(text, {});
  }
};

class CaptureStream : public StreamInterface {
 public:
  explicit CaptureStream(std::shared_ptr<CapturedText> out) : out_(std::move(out)) {}
  StreamState GetState() const override { return SS_OPEN; }
  StreamResult Read(void*, size_t, size_t*, int*) override { return SR_EOS; }
  StreamResult Write(const void* data, size_t len, size_t* written, int*) override {
    std::lock_guard lock(out_->mutex);
    out_->text.append(static_cast<const char*>(data), len);
    if (written) *written = len;
    return SR_SUCCESS;
  }
  void Close() override {}

 private:
  std::shared_ptr<CapturedText> out_;
};

// Restores the process-wide logging state that tests change.
inline void resetLogging() {
  LogMessage::LogToStream(nullptr, LS_NONE);
  LogMessage::LogToDebug(LS_NONE);
  LogMessage::LogThreads(false);
  LogMessage::LogTimestamps(true);
  LogMessage::SetConfigured(false);
}

}  // namespace talk_base::testing
