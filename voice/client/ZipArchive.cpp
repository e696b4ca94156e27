/*
 * Builds zip archives in memory and reads them back member by member. The writer gives libarchive
 * a callback, OnWrite, that appends the produced bytes to a growing image. Immediate members go to
 * libarchive at once, while deferred ones wait as copies in a list until finish writes them in
 * order and closes the archive, after which no member can be added. The reader keeps its own copy
 * of the zip and moves forward only, one member per readNext call.
 */
#include "voice/client/ZipArchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <new>

#include "voice/common/Exception.h"

namespace OVCL {

namespace {

int NoOp(struct archive*, void*) { return ARCHIVE_OK; }

}  // namespace

ZipArchiveWriter::ZipArchiveWriter(bool compress) : archive_(archive_write_new()) {
  if (archive_ == nullptr) throw OVC::Exception("Can not create zip archive.");
  archive_write_set_format_zip(archive_);
  if (!compress) archive_write_set_options(archive_, "compression=store");
  // The writer's own address is the callback context, so the object must stay where it is while
  // the archive is open.
  archive_write_open(archive_, this, NoOp, &OnWrite, NoOp);
}

ZipArchiveWriter::~ZipArchiveWriter() {
  // Freeing an unfinished archive also closes it and may still call OnWrite; the image members
  // exist until this body ends. After finish the pointer is null.
  if (archive_ != nullptr) archive_write_free(archive_);
}

ssize_t ZipArchiveWriter::OnWrite(struct archive*, void* self, const void* buffer, size_t length) {
  // libarchive is C: a failure is reported as its fatal result, never thrown through it.
  if (!static_cast<ZipArchiveWriter*>(self)->appendImage(buffer, length)) return ARCHIVE_FATAL;
  return static_cast<ssize_t>(length);
}

bool ZipArchiveWriter::appendImage(const void* data, size_t length) {
  if (length == 0) return true;
  const uint64_t needed = static_cast<uint64_t>(size_) + length;
  // Leaving room for the spare here keeps the capacity computed below within 32 bits.
  if (needed > UINT32_MAX - kImageSpare) return false;
  if (needed > capacity_) {
    // The spare avoids a reallocation on every small write: a first write of 500 bytes reserves
    // 102900, and the image is next moved when it outgrows that.
    const auto capacity = static_cast<uint32_t>(needed + kImageSpare);
    // The nothrow form turns a lack of memory into false, and the old image stays intact.
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[capacity]);
    if (bigger == nullptr) return false;
    if (size_ != 0) std::memcpy(bigger.get(), image_.get(), size_);
    image_ = std::move(bigger);
    capacity_ = capacity;
  }
  std::memcpy(image_.get() + size_, data, length);
  size_ += static_cast<uint32_t>(length);
  return true;
}

void ZipArchiveWriter::writeMember(const std::string& name, const void* data, uint32_t size) {
  if (archive_ == nullptr) return;
  struct archive_entry* entry = archive_entry_new();
  const time_t now = std::time(nullptr);
  archive_entry_set_atime(entry, now, 0);
  archive_entry_set_birthtime(entry, now, 0);
  archive_entry_set_ctime(entry, now, 0);
  archive_entry_set_mtime(entry, now, 0);
  archive_entry_set_filetype(entry, AE_IFREG);
  // The size goes into the entry before the header is written, so it must match the data that
  // follows.
  archive_entry_set_size(entry, size);
  archive_entry_copy_pathname(entry, name.c_str());
  archive_entry_set_perm(entry, 0777);
  // libarchive's failures only leave the member out of the image.
  archive_write_header(archive_, entry);
  if (size != 0) archive_write_data(archive_, data, size);
  archive_entry_free(entry);
}

void ZipArchiveWriter::addEntry(const std::string& name, const void* data, uint32_t size, bool deferred) {
  if (!deferred) {
    writeMember(name, data, size);
    return;
  }
  // An empty member has a null copy, which writeMember never reads because it skips the data for
  // size 0.
  Pending item{name, std::unique_ptr<uint8_t[]>(size != 0 ? new uint8_t[size] : nullptr), size};
  if (size != 0) std::memcpy(item.copy.get(), data, size);
  pending_.push_back(std::move(item));
}

void ZipArchiveWriter::addEntry(const std::string& name, const std::string& data, bool deferred) {
  // The other overload takes a 32-bit size, and the cast below would silently shorten a larger
  // string.
  if (data.size() > UINT32_MAX) throw OVC::Exception("Zip archive member too large.");
  addEntry(name, data.data(), static_cast<uint32_t>(data.size()), deferred);
}

const uint8_t* ZipArchiveWriter::finish(uint32_t* outSize, ZipArchiveProgress progress, void* context) {
  if (outSize == nullptr) return nullptr;
  *outSize = 0;
  uint64_t total = 0;
  // The total covers deferred members only, as the immediate ones are already written, and is
  // capped at the 32-bit maximum.
  for (const Pending& item : pending_) total += item.size;
  const auto bytesTotal = static_cast<uint32_t>(total > UINT32_MAX ? UINT32_MAX : total);
  uint32_t bytesDone = 0;
  while (!pending_.empty()) {
    Pending& item = pending_.front();
    // Progress is asked before each member, with the bytes done so far. Members of 100 and 50
    // bytes give 0 of 150, then 100 of 150, and the closing call with an empty name gives 150 of
    // 150. Cancelling here drops the remaining members.
    if (progress != nullptr && progress(item.name, item.size, bytesDone, bytesTotal, context)) {
      pending_.clear();
      return nullptr;
    }
    writeMember(item.name, item.copy.get(), item.size);
    bytesDone += item.size;
    pending_.pop_front();
  }
  if (progress != nullptr && progress(std::string(), 0, bytesDone, bytesTotal, context)) return nullptr;
  if (archive_ != nullptr) {
    // Closing writes the zip's directory through OnWrite, so the image and its size are complete
    // only after this. The null pointer makes a second finish skip the step and return the same
    // image.
    archive_write_close(archive_);
    archive_write_free(archive_);
    archive_ = nullptr;
  }
  *outSize = size_;
  return image_.get();
}

bool ZipArchiveWriter::saveToFile(const std::string& path) {
  uint32_t size = 0;
  // The archive is finished before the file is opened, so it is closed to new members even if the
  // path can't be opened.
  const uint8_t* bytes = finish(&size);
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  if (bytes != nullptr) out.write(reinterpret_cast<const char*>(bytes), size);
  return true;
}

ZipArchiveReader::ZipArchiveReader(const std::string& zipBytes) : bytes_(zipBytes), archive_(archive_read_new()) {
  if (archive_ == nullptr) throw OVC::Exception("Can not create zip archive reader.");
  archive_read_support_format_zip(archive_);
  // libarchive reads from this memory as members are requested, hence the copy held in bytes_. A
  // failed open makes the reader done from the start.
  if (archive_read_open_memory(archive_, bytes_.data(), bytes_.size()) != ARCHIVE_OK) done_ = true;
}

ZipArchiveReader::~ZipArchiveReader() { archive_read_free(archive_); }

// An empty result can also be an empty member, so callers need done() to recognise the end.
std::string ZipArchiveReader::readNext(const volatile bool* abort) {
  std::string member;
  if (done_) return member;
  struct archive_entry* entry = nullptr;
  const int header = archive_read_next_header(archive_, &entry);
  // A warning still yields a usable entry; the end of the archive and real errors both finish the
  // reader.
  if (header != ARCHIVE_OK && header != ARCHIVE_WARN) {
    done_ = true;
    return member;
  }
  char chunk[kChunk];
  for (;;) {
    // An abort returns the part read so far and leaves done_ false; the next call goes on with the
    // following member.
    if (abort != nullptr && *abort) break;
    const la_ssize_t got = archive_read_data(archive_, chunk, sizeof chunk);
    if (got > 0) member.append(chunk, static_cast<size_t>(got));
    // A short read marks the member's end: 25000 bytes arrive as 10240, 10240 and 4520. An exact
    // multiple of the chunk takes one more read that returns 0. After a read error the bytes
    // already gathered are still returned.
    if (got < static_cast<la_ssize_t>(sizeof chunk)) {
      if (got < 0) done_ = true;
      break;
    }
  }
  return member;
}

}  // namespace OVCL
