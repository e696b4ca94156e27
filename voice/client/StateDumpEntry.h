// Named, typed sources of state-dump bytes. Every entry is also a zip input (the virtual base
// holds the one member name), so it can go into an archive without a copy.
#pragma once

#include <cstdint>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>

#include "voice/client/zip/ZipInput.h"

namespace OVCL {

// The bytes of one entry, owned; moving leaves the source empty.
class StateDumpData {
 public:
  StateDumpData() = default;
  explicit StateDumpData(uint32_t size) : data(size != 0 ? new uint8_t[size] : nullptr), size(size) {}
  StateDumpData(std::unique_ptr<uint8_t[]> bytes, uint32_t size) : data(std::move(bytes)), size(size) {}
  StateDumpData(StateDumpData&& other) noexcept : data(std::move(other.data)), size(other.size) { other.size = 0; }
  StateDumpData& operator=(StateDumpData&& other) noexcept {
    data = std::move(other.data);
    size = other.size;
    other.size = 0;
    return *this;
  }
  StateDumpData(const StateDumpData&) = delete;
  StateDumpData& operator=(const StateDumpData&) = delete;

  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
};

class StateDumpEntry : public virtual Zip::Input {
 public:
  explicit StateDumpEntry(int32_t type) : type(type) {}
  StateDumpEntry(const StateDumpEntry& other) : Zip::Input(other.name), type(other.type) {}

  // The entry's whole content now.
  virtual StateDumpData GetData() = 0;

  int32_t type;
};

// Members are not owned; reading the collection consumes its member list.
class StateDumpEntryCollection : public StateDumpEntry {
 public:
  StateDumpEntryCollection(const std::string& name, int32_t type) : Zip::Input(name), StateDumpEntry(type) {}
  StateDumpEntryCollection(const StateDumpEntryCollection& other)
      : Zip::Input(other.name), StateDumpEntry(other), members_(other.members_) {}
  StateDumpEntryCollection& operator=(const StateDumpEntryCollection& other) {
    name = other.name;
    type = other.type;
    members_ = other.members_;
    return *this;
  }

  void Add(StateDumpEntry* member) {
    if (member != nullptr) members_.push_back(member);
  }
  size_t MemberCount() const { return members_.size(); }

  StateDumpData GetData() override;
  void read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) override;

 private:
  std::list<StateDumpEntry*> members_;
};

// Over the caller's bytes, which must outlive the entry.
class MemoryStateDumpEntry : public StateDumpEntry, public Zip::MemoryInput {
 public:
  MemoryStateDumpEntry(const std::string& name, int32_t type, const void* data, uint32_t size)
      : Zip::Input(name), StateDumpEntry(type), Zip::MemoryInput(name, data, size), data_(data), size_(size) {}

  StateDumpData GetData() override;
  void read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) override {
    Zip::MemoryInput::read(out, scratch, maxBytes);
  }

 private:
  const void* data_;
  uint32_t size_;
};

class WritableStateDumpEntry : public StateDumpEntry {
 public:
  explicit WritableStateDumpEntry(int32_t type) : StateDumpEntry(type) {}

  // Text written here becomes part of the entry.
  virtual std::ostream& GetStream() = 0;
  virtual void WriteText(const std::string& text);
  virtual void Write(const void* data, uint32_t length) = 0;
};

// Grows in memory; stream text and direct writes keep their order.
class SingleBufferStateDumpEntry : public WritableStateDumpEntry {
 public:
  SingleBufferStateDumpEntry(const std::string& name, int32_t type)
      : Zip::Input(name), WritableStateDumpEntry(type) {}
  SingleBufferStateDumpEntry(const char* name, int32_t type) : Zip::Input(name), WritableStateDumpEntry(type) {}

  // Hands the bytes over; the entry is empty afterwards.
  StateDumpData GetData() override;
  std::ostream& GetStream() override { return stream_; }
  void Write(const void* data, uint32_t length) override;
  void read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) override;

  uint32_t Capacity() const { return capacity_; }

 private:
  void MoveStreamText();
  void Append(const void* data, uint32_t length);

  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t readPos_ = 0;
  std::ostringstream stream_;
};

// Written to a temporary file of its own, removed with the entry.
class FileStateDumpEntry : public WritableStateDumpEntry, public Zip::FileInput {
 public:
  // Throws OVC::Exception when no temporary file can be created in 3 attempts.
  FileStateDumpEntry(const std::string& name, int32_t type);
  ~FileStateDumpEntry() override;

  StateDumpData GetData() override;
  std::ostream& GetStream() override { return out_; }
  void Write(const void* data, uint32_t length) override;
  // Flushes what was written first, so an archive never misses buffered text.
  void read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) override {
    if (out_.is_open()) out_.flush();
    Zip::FileInput::read(out, scratch, maxBytes);
  }
  int64_t modificationTime() override { return Zip::FileInput::modificationTime(); }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::ofstream out_;
};

}  // namespace OVCL
