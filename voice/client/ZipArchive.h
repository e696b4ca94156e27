// Zip archives in memory over libarchive: a writer whose image stays owned by it until it is
// destroyed, and a reader that hands out one member's bytes at a time.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <sys/types.h>

struct archive;

namespace OVCL {

// True cancels finish.
using ZipArchiveProgress = bool (*)(const std::string& name, uint32_t entrySize, uint32_t bytesDone,
                                    uint32_t bytesTotal, void* context);

class ZipArchiveWriter {
 public:
  static constexpr uint32_t kImageSpare = 102400;

  // compress false stores the members; true deflates them.
  explicit ZipArchiveWriter(bool compress);
  ~ZipArchiveWriter();
  ZipArchiveWriter(const ZipArchiveWriter&) = delete;
  ZipArchiveWriter& operator=(const ZipArchiveWriter&) = delete;

  // Deferred: the bytes are copied now and written at finish, after every member written
  // at once. Not deferred: the member is written now from the caller's bytes.
  void addEntry(const std::string& name, const void* data, uint32_t size, bool deferred);
  void addEntry(const std::string& name, const std::string& data, bool deferred);

  // The image (valid while the writer lives) and its size, or null without outSize or when
  // the progress callback cancels. A second call returns the same image again.
  const uint8_t* finish(uint32_t* outSize, ZipArchiveProgress progress = nullptr, void* context = nullptr);
  bool saveToFile(const std::string& path);

  uint32_t ImageCapacity() const { return capacity_; }

 private:
  struct Pending {
    std::string name;
    std::unique_ptr<uint8_t[]> copy;
    uint32_t size;
  };

  void writeMember(const std::string& name, const void* data, uint32_t size);
  // False when the image would pass 4 GiB.
  bool appendImage(const void* data, size_t length);
  static ssize_t OnWrite(struct archive*, void* self, const void* buffer, size_t length);

  struct archive* archive_ = nullptr;
  std::list<Pending> pending_;
  std::unique_ptr<uint8_t[]> image_;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

class ZipArchiveReader {
 public:
  static constexpr size_t kChunk = 10240;

  // The bytes are copied.
  explicit ZipArchiveReader(const std::string& zipBytes);
  ~ZipArchiveReader();
  ZipArchiveReader(const ZipArchiveReader&) = delete;
  ZipArchiveReader& operator=(const ZipArchiveReader&) = delete;

  // The next member's bytes. Empty at the end of the archive or on a damaged one, after which
  // done() is true. A non-null abort flag that turns true stops the member between chunks.
  std::string readNext(const volatile bool* abort = nullptr);
  bool done() const { return done_; }

 private:
  std::string bytes_;
  struct archive* archive_ = nullptr;
  bool done_ = false;
};

}  // namespace OVCL
