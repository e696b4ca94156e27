// Objects shared between processes by name: file mappings, mutexes and auto-reset events.
// Names are usually fresh braced GUIDs (newGuidName). Each object is created by its owner, opened
// by the others without creating, readable and writable by the user alone, and its name is
// removed when the creator closes it; processes that opened it keep using it until they close.
// Failures answer null or false and set lastError() (platform/LastError.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kst::platform {

// A fresh name in registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters, upper
// case, from the system's random source. Empty (and lastError set) when no random bytes came.
std::string newGuidName();
// True for text of exactly that form.
bool isGuidName(std::string_view text);

enum class WaitResult { signaled, abandoned, timeout, failed };
constexpr int kWaitInfinite = -1;

class SharedMapping {
 public:
  virtual ~SharedMapping() = default;
  // The whole mapping; read-only openings hand out bytes that must not be written.
  virtual std::span<std::byte> bytes() = 0;
  virtual bool writable() const = 0;
  virtual const std::string& name() const = 0;
};

// Owned by one thread at a time, recursively. A wait that finds the owner died holding it
// answers abandoned and owns the mutex, which works normally from then on.
class SharedMutex {
 public:
  virtual ~SharedMutex() = default;
  // timeoutMs on the monotonic clock, or kWaitInfinite.
  virtual WaitResult wait(int timeoutMs) = 0;
  // False when the calling thread does not own it.
  virtual bool release() = 0;
  virtual const std::string& name() const = 0;
};

// Auto-reset: one wait consumes the signal however many sets came before it.
class SharedEvent {
 public:
  virtual ~SharedEvent() = default;
  virtual bool set() = 0;
  virtual WaitResult wait(int timeoutMs) = 0;
  virtual const std::string& name() const = 0;
};

enum class MappingAccess { read, readWrite };

class NamedObjects {
 public:
  virtual ~NamedObjects() = default;
  // A new zero-filled mapping of size bytes; fails with kErrorAlreadyExists when the name is taken.
  virtual std::unique_ptr<SharedMapping> createMapping(const std::string& name, std::size_t size) = 0;
  // The whole of an existing mapping.
  virtual std::unique_ptr<SharedMapping> openMapping(const std::string& name, MappingAccess access) = 0;
  // A new mutex, not owned.
  virtual std::unique_ptr<SharedMutex> createMutex(const std::string& name) = 0;
  virtual std::unique_ptr<SharedMutex> openMutex(const std::string& name) = 0;
  virtual std::unique_ptr<SharedEvent> createEvent(const std::string& name, bool signaled) = 0;
  virtual std::unique_ptr<SharedEvent> openEvent(const std::string& name) = 0;
};

NamedObjects& namedObjects();
void setNamedObjects(NamedObjects* replacement);

}  // namespace kst::platform
