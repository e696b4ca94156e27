/*
 * Implements the sources a dump is built from: groups of other entries, borrowed memory, a growing
 * buffer and a temporary file. Each can be taken whole through GetData or chunk by chunk through
 * read, where an empty chunk means the end. Both can use up an entry, so a caller should settle on
 * one of them.
 */
#include "voice/client/StateDumpEntry.h"

#include <cstring>
#include <vector>

#include "voice/client/LogPrefixes.h"
#include "voice/common/Exception.h"
#include "voice/common/FileInfo.h"

namespace OVCL {

// Joins the members in insertion order. The sum is kept in 64 bits so that the limit check sees a
// total that 32 bits would wrap. Members that hand their buffer over are empty afterwards.
StateDumpData StateDumpEntryCollection::GetData() {
  std::vector<StateDumpData> parts;
  uint64_t total = 0;
  for (StateDumpEntry* member : members_) {
    parts.push_back(member->GetData());
    total += parts.back().size;
  }
  if (total > UINT32_MAX) throw OVC::Exception("State dump entry too large.");
  StateDumpData all(static_cast<uint32_t>(total));
  uint32_t at = 0;
  for (const StateDumpData& part : parts) {
    if (part.size != 0) std::memcpy(all.data.get() + at, part.data.get(), part.size);
    at += part.size;
  }
  return all;
}

void StateDumpEntryCollection::read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) {
  out = Zip::Chunk{};
  while (!members_.empty()) {
    members_.front()->read(out, scratch, maxBytes);
    // The member stays at the front while it delivers, as it may have more for the next call. It
    // is dropped only after an empty chunk.
    if (out.length != 0) return;
    members_.pop_front();
  }
}

StateDumpData MemoryStateDumpEntry::GetData() {
  StateDumpData copy(size_);
  if (size_ != 0) std::memcpy(copy.data.get(), data_, size_);
  return copy;
}

void WritableStateDumpEntry::WriteText(const std::string& text) {
  if (text.size() > UINT32_MAX) throw OVC::Exception("State dump entry too large.");
  Write(text.data(), static_cast<uint32_t>(text.size()));
}

void SingleBufferStateDumpEntry::MoveStreamText() {
  std::string text = stream_.str();
  if (text.empty()) return;
  // Both calls are needed: str empties the text, clear resets the error flags. Otherwise the same
  // text would be appended again.
  stream_.str(std::string());
  stream_.clear();
  if (text.size() > UINT32_MAX) throw OVC::Exception("State dump entry too large.");
  Append(text.data(), static_cast<uint32_t>(text.size()));
}

void SingleBufferStateDumpEntry::Append(const void* data, uint32_t length) {
  if (length == 0) return;
  if (static_cast<uint64_t>(size_) + length > UINT32_MAX) throw OVC::Exception("State dump entry too large.");
  const uint32_t free = capacity_ - size_;
  if (length > free) {
    const uint32_t shortfall = length - free;
    // Grows by the shortfall, but by at least 1024. With 1000 of 1024 bytes used, adding 2000
    // leaves 1976 short and gives a capacity of 3000.
    const uint64_t grown = static_cast<uint64_t>(capacity_) + (shortfall < 1024 ? 1024 : shortfall);
    const uint32_t capacity = grown > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(grown);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
    if (size_ != 0) std::memcpy(bigger.get(), buffer_.get(), size_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }
  std::memcpy(buffer_.get() + size_, data, length);
  size_ += length;
}

void SingleBufferStateDumpEntry::Write(const void* data, uint32_t length) {
  // Pending stream text goes in first, so it keeps its place before these bytes.
  MoveStreamText();
  Append(data, length);
}

StateDumpData SingleBufferStateDumpEntry::GetData() {
  MoveStreamText();
  StateDumpData out(std::move(buffer_), size_);
  size_ = capacity_ = readPos_ = 0;
  return out;
}

void SingleBufferStateDumpEntry::read(Zip::Chunk& out, Zip::Buffer&, uint32_t) {
  MoveStreamText();
  out = Zip::Chunk{};
  if (readPos_ < size_) {
    // Points into buffer_ without a copy, so a later write that reallocates, or GetData,
    // invalidates the chunk.
    out.data = buffer_.get() + readPos_;
    out.length = size_ - readPos_;
    readPos_ = size_;
  }
}

FileStateDumpEntry::FileStateDumpEntry(const std::string& name, int32_t type)
    : Zip::Input(name), WritableStateDumpEntry(type), Zip::FileInput(std::string(), name) {
  const std::string prefix = OVC::GetTempDirectory() + LogFilePrefix + "statedump.";
  for (int attempt = 0; attempt < 3; ++attempt) {
    path_ = OVC::MakeTempFilePath(prefix);
    out_.clear();
    out_.open(path_, std::ios::out | std::ios::binary | std::ios::trunc);
    if (out_.is_open()) {
      // The input base was built with an empty path, since the real one is known only here.
      open(path_);
      return;
    }
    OVC::RemoveFile(path_);
  }
  throw OVC::Exception("Can not create temporary log file with path = \"" + path_ + "\".");
}

FileStateDumpEntry::~FileStateDumpEntry() {
  // Both handles are closed before the removal, as Windows can refuse to delete an open file.
  out_.close();
  close();
  OVC::RemoveFile(path_);
}

void FileStateDumpEntry::Write(const void* data, uint32_t length) {
  if (out_.is_open()) out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

StateDumpData FileStateDumpEntry::GetData() {
  // Closing flushes buffered text to disk before the size is taken. Later calls to Write do
  // nothing.
  out_.close();
  open(path_);
  StateDumpData data(OVC::FileInfo(path_).size);
  const uint32_t got = data.size != 0 ? readInto(data.data.get(), data.size) : 0;
  // Reports the bytes really read, which may be fewer than the file size.
  data.size = got;
  return data;
}

}  // namespace OVCL
