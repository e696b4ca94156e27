/*
 * Feeds member bytes to the writer chunk by chunk until a length of 0. Memory is handed out as a
 * single view without copying, while a file is read piece by piece into the caller's scratch
 * buffer.
 */
#include "voice/client/zip/ZipInput.h"

#include <ctime>

#include "voice/common/CheckedNarrow.h"
#include "voice/common/Exception.h"
#include "voice/common/FileInfo.h"

namespace Zip {

int64_t Input::modificationTime() { return static_cast<int64_t>(std::time(nullptr)); }

void MemoryInput::read(Chunk& out, Buffer&, uint32_t) {
  out.data = data_;
  out.length = length_;
  // Makes the next call report the end, so the input is spent after one pass.
  length_ = 0;
}

FileInput::FileInput(const std::string& path, const std::string& name)
    : Input(name.empty() ? OVC::GetFileName(path) : name) {
  if (!path.empty()) open(path);
}

void FileInput::open(const std::string& path) {
  if (stream_.is_open()) stream_.close();
  stream_.clear();
  stream_.open(path, std::ios::in | std::ios::binary);
  if (!stream_) throw OVC::Exception("Can not open input file \"" + path + "\".");
  modified_ = OVC::FileInfo(path).modified;
}

void FileInput::read(Chunk& out, Buffer& scratch, uint32_t maxBytes) {
  scratch.length = 0;
  scratch.grow(maxBytes);
  out.data = scratch.data();
  // Fills the whole capacity, which can exceed maxBytes because the buffer never shrinks.
  out.length = readInto(scratch.data(), scratch.capacity());
}

uint32_t FileInput::readInto(void* destination, uint32_t count) {
  stream_.read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
  // A short read at the end of the file still counts its bytes here.
  const std::streamsize got = stream_.gcount();
  return got < 0 ? 0 : OVCL::checkedNarrow(static_cast<int64_t>(got));
}

}  // namespace Zip
