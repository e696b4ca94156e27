// The per-user key-value store: values of text keyed by a key path such as
// "HKCU\Software\Kestrin\kstplugin" and a value name such as "Uninstall". Texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KeyValueFile.h"

namespace kst::platform {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // Empty when the key or the value does not exist (or the store cannot be read).
  virtual std::optional<std::string> readValue(std::string_view key, std::string_view name) = 0;
  virtual bool writeValue(std::string_view key, std::string_view name, std::string_view value) = 0;
  virtual bool removeValue(std::string_view key, std::string_view name) = 0;
  // The names of the keys directly below `key` that hold values themselves or below them,
  // each once, in name order.
  virtual std::vector<std::string> listSubKeys(std::string_view key) = 0;
};

// listSubKeys over the key paths of a store.
std::vector<std::string> subKeysOf(const KeyValueMap& values, std::string_view key);

KeyValueStore& keyValueStore();
void setKeyValueStore(KeyValueStore* replacement);

}  // namespace kst::platform
