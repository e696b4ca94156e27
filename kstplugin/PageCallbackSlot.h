// One page function the plug-in keeps to call later: stored on the browser thread, read on
// the queue thread, so every access takes the slot's guard.
#pragma once

#include <mutex>

#include "FB/JSObject.h"

class PageCallbackSlot {
 public:
  // Replaces the stored function; an empty one empties the slot.
  void set(FB::JSObjectPtr callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  void clear() { set(nullptr); }
  FB::JSObjectPtr get() const {
    std::lock_guard lock(mutex_);
    return callback_;
  }
  explicit operator bool() const { return get() != nullptr; }
  // Calls the function itself, later, on the browser's main thread; nothing when empty.
  void invoke(const FB::VariantList& args) const {
    if (FB::JSObjectPtr callback = get()) callback->InvokeAsync("", args);
  }

 private:
  mutable std::mutex mutex_;  // guards callback_
  FB::JSObjectPtr callback_;
};
