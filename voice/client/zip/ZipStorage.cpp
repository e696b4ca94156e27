/*
 * Puts archive bytes at the end or at a given offset, in memory or in a file, and tracks the total
 * size from which header offsets are taken. The end of a write is checked before any byte is
 * placed.
 */
#include "voice/client/zip/ZipStorage.h"

#include <cstring>

#include "voice/common/Exception.h"

namespace Zip {
namespace {

// The end of a write must stay below 4 GiB, where 32-bit offsets and sizes stop.
void checkEnd(uint64_t end) {
  // An end of 0xFFFFFFFF passes and 0x100000000 throws.
  if (end > UINT32_MAX) throw OVC::Exception(OVC::kConversionError);
}

}  // namespace

void MemoryStorage::write(const void* data, uint32_t length, uint32_t offset) {
  const uint64_t at = offset == kAppend ? bytes_.size() : offset;
  checkEnd(at + length);
  // Overwriting inside the image keeps its size: in 100 bytes, 30 at offset 0 leave 100, while 30
  // at offset 90 make 120.
  if (at + length > bytes_.size()) bytes_.resize(at + length);
  if (length > 0) std::memcpy(bytes_.data() + at, data, length);
}

FileStorage::FileStorage(const std::string& path)
    : path_(path), stream_(std::make_unique<std::ofstream>(path, std::ios::out | std::ios::binary | std::ios::trunc)) {
  if (!*stream_) throw OVC::Exception("Can not open file \"" + path + "\" for writing.");
}

FileStorage::FileStorage(FileStorage&& other) noexcept
    : path_(std::move(other.path_)), stream_(std::move(other.stream_)), size_(other.size_) {}

void FileStorage::write(const void* data, uint32_t length, uint32_t offset) {
  // The stream is null after default construction, a move or close.
  if (!stream_) throw OVC::Exception("Can not write file \"" + path_ + "\".");
  if (offset == kAppend) {
    checkEnd(uint64_t{size_} + length);
    stream_->seekp(0, std::ios::end);
    stream_->write(static_cast<const char*>(data), length);
    size_ += length;
  } else {
    checkEnd(uint64_t{offset} + length);
    stream_->seekp(offset);
    stream_->write(static_cast<const char*>(data), length);
    stream_->seekp(0, std::ios::end);
    // The end is measured again, since a patch inside the file leaves the size as it was.
    const std::streamoff end = stream_->tellp();
    if (end > 0) size_ = static_cast<uint32_t>(end);
  }
  if (!*stream_) throw OVC::ExceptionWithErrorCode("Can not write file \"" + path_ + "\".");
}

uint32_t FileStorage::close() {
  if (stream_) {
    stream_->close();
    // Closing flushes buffered bytes, so a full disk may show only now. The state has to be read
    // before reset destroys the stream.
    const bool failed = stream_->fail();
    stream_.reset();
    if (failed) throw OVC::ExceptionWithErrorCode("Can not write file \"" + path_ + "\".");
  }
  return size_;
}

}  // namespace Zip
