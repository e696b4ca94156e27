// The key-value store kept as one text file (format in KeyValueFile.h). Every call reads the
// file afresh, so several processes see each other's changes; writes replace the file
// atomically through a temporary file and rename.
#pragma once

#include <mutex>
#include <string>

#include "platform/KeyValueFile.h"
#include "platform/KeyValueStore.h"

namespace kst::platform {

class FileKeyValueStore final : public KeyValueStore {
 public:
  explicit FileKeyValueStore(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> readValue(std::string_view key, std::string_view name) override;
  bool writeValue(std::string_view key, std::string_view name, std::string_view value) override;
  bool removeValue(std::string_view key, std::string_view name) override;
  std::vector<std::string> listSubKeys(std::string_view key) override;

 private:
  bool load(KeyValueMap& out);
  bool save(const KeyValueMap& values);

  const std::string path_;
  std::mutex mutex_;  // guards read-modify-write of the file within this process
};

}  // namespace kst::platform
