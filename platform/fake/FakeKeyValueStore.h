// In-memory key-value store for tests.
#pragma once

#include <mutex>

#include "platform/KeyValueFile.h"
#include "platform/KeyValueStore.h"

namespace kst::platform {

// Keeps string values in a map under the pair of key and name, and registers itself for as long as
// it lives. Each operation takes the same mutex, so threads may read and write at once and a
// reader gets its own copy of the value.
class FakeKeyValueStore final : public KeyValueStore {
 public:
  FakeKeyValueStore() { setKeyValueStore(this); }
  ~FakeKeyValueStore() override { setKeyValueStore(nullptr); }
  std::optional<std::string> readValue(std::string_view key, std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find({std::string(key), std::string(name)});
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  bool writeValue(std::string_view key, std::string_view name, std::string_view value) override {
    std::lock_guard lock(mutex_);
    values_[{std::string(key), std::string(name)}] = std::string(value);
    return true;
  }
  bool removeValue(std::string_view key, std::string_view name) override {
    std::lock_guard lock(mutex_);
    // erase returns how many entries went, so removing an absent value reports false.
    return values_.erase({std::string(key), std::string(name)}) > 0;
  }
  std::vector<std::string> listSubKeys(std::string_view key) override {
    std::lock_guard lock(mutex_);
    // Runs under the lock because it reads the whole map.
    return subKeysOf(values_, key);
  }

 private:
  std::mutex mutex_;
  KeyValueMap values_;  // guarded by mutex_
};

}  // namespace kst::platform
