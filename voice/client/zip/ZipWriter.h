// A zip archive written member by member: each member streams through a compressor, its
// local header is patched in place, and finish writes the central directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "voice/client/zip/ZipBuffer.h"
#include "voice/client/zip/ZipInput.h"
#include "voice/client/zip/ZipStorage.h"

namespace Zip {

struct EntryRecord {
  uint32_t method = 1;
  std::string name;
  uint16_t time = 0, date = 0;
  uint32_t uncompressedSize = 0, compressedSize = 0, crc32 = 0;
  uint32_t localHeaderOffset = 0;
};

class Writer {
 public:
  Writer(const std::string& path, uint32_t bufferSize);  // archive in a file
  explicit Writer(uint32_t bufferSize);                   // archive in memory
  Writer(Writer&& other);
  ~Writer();

  void setCompression(uint32_t method, int level);
  void add(Input& input);
  uint32_t finish();

  const MemoryStorage& memoryImage() const { return memoryStorage_; }

 private:
  Storage& current() { return inFile_ ? static_cast<Storage&>(fileStorage_) : memoryStorage_; }
  void writeLocalHeader(const EntryRecord& entry);

  FileStorage fileStorage_;
  MemoryStorage memoryStorage_;
  bool inFile_;
  std::vector<EntryRecord> entries_;
  uint32_t bufferSize_;
  uint32_t method_ = 1;
  int level_ = 6;  // -2 finished, -1 moved from
  Buffer scratch_;
};

}  // namespace Zip
