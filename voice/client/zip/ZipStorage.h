// Where archive bytes go: a file on disk or a growing memory image.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace Zip {

inline constexpr uint32_t kAppend = 0xFFFFFFFF;

class Storage {
 public:
  virtual ~Storage() = default;
  // Offset kAppend appends; any other offset writes there. A write that would take the
  // archive to 4 GiB or past it throws the conversion error: sizes are 32-bit fields.
  virtual void write(const void* data, uint32_t length, uint32_t offset) = 0;
  virtual uint32_t close() = 0;
  virtual uint32_t size() = 0;
};

class MemoryStorage : public Storage {
 public:
  MemoryStorage() = default;
  MemoryStorage(const MemoryStorage& other) : bytes_(other.bytes_) { bytes_.shrink_to_fit(); }

  void write(const void* data, uint32_t length, uint32_t offset) override;
  uint32_t close() override { return size(); }
  uint32_t size() override { return static_cast<uint32_t>(bytes_.size()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class FileStorage : public Storage {
 public:
  FileStorage() = default;
  explicit FileStorage(const std::string& path);
  FileStorage(FileStorage&& other) noexcept;

  // A failed write throws: a full disk must not pass as a finished archive.
  void write(const void* data, uint32_t length, uint32_t offset) override;
  uint32_t close() override;
  uint32_t size() override { return size_; }

 private:
  std::string path_;
  std::unique_ptr<std::ofstream> stream_;
  uint32_t size_ = 0;
};

}  // namespace Zip
