// Sources of archive members: each yields one member's bytes and carries its name and time.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "voice/client/zip/ZipBuffer.h"

namespace Zip {

// A virtual base, so that a state-dump entry can also be a memory or file input with one name.
class Input {
 public:
  Input() = default;
  explicit Input(std::string name) : name(std::move(name)) {}
  explicit Input(const char* name) : name(name != nullptr ? name : "") {}
  virtual ~Input() = default;

  // The next chunk of the member, length 0 at the end; it may point into `scratch`.
  virtual void read(Chunk& out, Buffer& scratch, uint32_t maxBytes) = 0;
  // Seconds since 1970-01-01 UTC; by default the time of the call.
  virtual int64_t modificationTime();

  std::string name;
};

class MemoryInput : public virtual Input {
 public:
  MemoryInput(const std::string& name, const void* data, uint32_t length)
      : Input(name), data_(static_cast<const uint8_t*>(data)), length_(length) {}
  MemoryInput(const char* name, const void* data, uint32_t length)
      : Input(name), data_(static_cast<const uint8_t*>(data)), length_(length) {}

  // The whole range in one chunk, then nothing.
  void read(Chunk& out, Buffer& scratch, uint32_t maxBytes) override;

 private:
  const uint8_t* data_;
  uint32_t length_;
};

class FileInput : public virtual Input {
 public:
  // An empty name takes the file-name part of the path; a non-empty path is opened at once.
  FileInput(const std::string& path, const std::string& name);

  void open(const std::string& path);
  void read(Chunk& out, Buffer& scratch, uint32_t maxBytes) override;
  uint32_t readInto(void* destination, uint32_t count);
  void close() { stream_.close(); }
  int64_t modificationTime() override { return modified_; }

 private:
  std::ifstream stream_;
  int64_t modified_ = 0;
};

}  // namespace Zip
