// The per-user key-value store: values of text keyed by a key path such as
// "HKCU\Software\Kestrin\kstplugin" and a value name such as "Uninstall". Texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst::platform {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // Empty when the key or the value does not exist (or the store cannot be read).
  virtual std::optional<std::string> readValue(std::string_view key, std::string_view name) = 0;
  virtual bool writeValue(std::string_view key, std::string_view name, std::string_view value) = 0;
  virtual bool removeValue(std::string_view key, std::string_view name) = 0;
};

KeyValueStore& keyValueStore();
void setKeyValueStore(KeyValueStore* replacement);

}  // namespace kst::platform
