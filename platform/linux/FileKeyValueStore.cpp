/*
 * Keeps text values under pairs of key and name in a single file. Each call takes the lock and
 * loads the whole map; a change is made in that map, and save writes all of it back. Keys are
 * paths split by backslashes, and sub-keys are not stored but worked out from the full keys. The
 * per-user store at the end passes its calls on to such a file store, and is the default behind
 * keyValueStore() until another is set.
 */
#include "platform/linux/FileKeyValueStore.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/KeyValueFile.h"
#include "platform/KnownFolders.h"
#include "platform/ServiceSlot.h"

namespace kst::platform {

// The caller holds the mutex. False means the file exists but could not be opened; writers must
// then stop, or they would replace its contents with an almost empty map.
bool FileKeyValueStore::load(KeyValueMap& out) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    out.clear();
    return !std::filesystem::exists(path_);  // a missing file is an empty store
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  out = parseKeyValueFile(text).values;
  return true;
}

bool FileKeyValueStore::save(const KeyValueMap& values) {
  std::error_code ec;
  std::filesystem::path target(path_);
  // The error code is not looked at, because a folder that could not be made shows up as a failure
  // to open the temporary file.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // In the same folder as the target, since rename cannot cross file systems; the process id keeps
  // two processes from writing the same temporary file.
  std::string tmp = path_ + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << formatKeyValueFile(values);
    // Brings out write errors such as a full disk while the old file is still in place.
    if (!out.flush()) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> FileKeyValueStore::readValue(std::string_view key, std::string_view name) {
  std::lock_guard lock(mutex_);
  KeyValueMap values;
  if (!load(values)) return std::nullopt;
  auto it = values.find({std::string(key), std::string(name)});
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool FileKeyValueStore::writeValue(std::string_view key, std::string_view name, std::string_view value) {
  if (key.empty()) return false;
  std::lock_guard lock(mutex_);
  KeyValueMap values;
  if (!load(values)) return false;
  values[{std::string(key), std::string(name)}] = std::string(value);
  return save(values);
}

bool FileKeyValueStore::removeValue(std::string_view key, std::string_view name) {
  std::lock_guard lock(mutex_);
  KeyValueMap values;
  if (!load(values)) return false;
  // Removing a value that is not there returns false and leaves the file untouched.
  if (values.erase({std::string(key), std::string(name)}) == 0) return false;
  return save(values);
}

std::vector<std::string> FileKeyValueStore::listSubKeys(std::string_view key) {
  std::lock_guard lock(mutex_);
  KeyValueMap values;
  if (!load(values)) return {};
  return subKeysOf(values, key);
}

std::vector<std::string> subKeysOf(const KeyValueMap& values, std::string_view key) {
  std::set<std::string> names;
  if (key.empty()) return {};
  for (const auto& [path, value] : values) {
    const std::string& full = path.first;
    // For key A\B this drops A\B itself and also A\BCD, which shares the first letters but has no
    // backslash after them.
    if (full.size() <= key.size() + 1 || full.compare(0, key.size(), key) != 0 || full[key.size()] != '\\') continue;
    const std::size_t start = key.size() + 1;
    const std::size_t end = full.find('\\', start);
    // Takes just the next path part: for key A\B, the path A\B\C\D gives C. The set merges repeats
    // and returns the names sorted.
    std::string name = full.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!name.empty()) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

namespace {

// The per-user store lives in the maker folder of the per-user data folder; its place is
// resolved on first use so that a missing home folder only fails the callers that need it.
class PerUserKeyValueStore final : public KeyValueStore {
 public:
  std::optional<std::string> readValue(std::string_view key, std::string_view name) override {
    return store().readValue(key, name);
  }
  bool writeValue(std::string_view key, std::string_view name, std::string_view value) override {
    return store().writeValue(key, name, value);
  }
  bool removeValue(std::string_view key, std::string_view name) override {
    return store().removeValue(key, name);
  }
  std::vector<std::string> listSubKeys(std::string_view key) override { return store().listSubKeys(key); }

 private:
  FileKeyValueStore& store() {
    // If finding the folder throws, call_once leaves the flag unset, so the next call tries again.
    std::call_once(once_, [this] {
      file_ = std::make_unique<FileKeyValueStore>(knownFolders().localAppData() + "Kestrin/registry");
    });
    return *file_;
  }
  std::once_flag once_;
  std::unique_ptr<FileKeyValueStore> file_;
};

ServiceSlot<KeyValueStore>& slot() {
  static auto* s = new ServiceSlot<KeyValueStore>(*new PerUserKeyValueStore);
  return *s;
}

}  // namespace

KeyValueStore& keyValueStore() {
  return slot().get();
}
void setKeyValueStore(KeyValueStore* replacement) {
  slot().set(replacement);
}

}  // namespace kst::platform
