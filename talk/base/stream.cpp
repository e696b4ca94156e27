/*
 * Moves bytes to and from a stdio file, directly or through a ring in memory. A writer copies into
 * the ring, and a call to the ring's Read drains the oldest bytes into the file with the file
 * stream's own write. The ring gives up only what the file took, so a failed write leaves the
 * bytes for the next attempt. One lock guards the ring and is also held during that file write and
 * the event callback.
 */
#include "talk/base/stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "talk/base/thread.h"

namespace talk_base {

// Partial writes advance total, so *written is right even when a later write blocks or fails. With
// data_len 0 nothing is written and the result is success.
StreamResult StreamInterface::WriteAll(const void* data, size_t data_len, size_t* written, int* error) {
  StreamResult result = SR_SUCCESS;
  size_t total = 0;
  while (total < data_len) {
    size_t current = 0;
    result = Write(static_cast<const char*>(data) + total, data_len - total, &current, error);
    if (result != SR_SUCCESS) break;
    total += current;
  }
  if (written) *written = total;
  return result;
}

// The payload allocated here is freed in OnMessage, which casts it back, so both must name the
// same type.
void StreamInterface::PostEvent(Thread* thread, int events, int err) {
  thread->Post(this, static_cast<std::uint32_t>(events), new TypedMessageData<int>(err));
}

void StreamInterface::OnMessage(Message* msg) {
  auto* data = static_cast<TypedMessageData<int>*>(msg->pdata);
  int err = data ? data->data() : 0;
  delete msg->pdata;
  msg->pdata = nullptr;
  SignalEvent(this, static_cast<int>(msg->message_id), err);
}

// FileStream

FileStream::~FileStream() {
  // Qualified because the derived part is already gone here, so no override of DoClose can run.
  FileStream::DoClose();
}

bool FileStream::Open(const std::string& filename, const char* mode, int* error) {
  Close();
  file_ = std::fopen(filename.c_str(), mode);
  if (!file_ && error) *error = errno;
  return file_ != nullptr;
}

bool FileStream::OpenShare(const std::string& filename, const char* mode, int, int* error) {
  return Open(filename, mode, error);
}

bool FileStream::DisableBuffering() {
  if (!file_) return false;
  // The C library requires this call after opening and before any other operation on the file.
  return std::setvbuf(file_, nullptr, _IONBF, 0) == 0;
}

StreamState FileStream::GetState() const {
  return file_ ? SS_OPEN : SS_CLOSED;
}

StreamResult FileStream::Read(void* buffer, size_t buffer_len, size_t* read, int* error) {
  if (!file_) return SR_EOS;
  size_t result = std::fread(buffer, 1, buffer_len, file_);
  // A short read is a success; only zero bytes for a non-empty request means the end or an error.
  if (result == 0 && buffer_len > 0) {
    if (std::feof(file_)) return SR_EOS;
    if (error) *error = errno;
    return SR_ERROR;
  }
  if (read) *read = result;
  return SR_SUCCESS;
}

StreamResult FileStream::Write(const void* data, size_t data_len, size_t* written, int* error) {
  if (!file_) return SR_EOS;
  size_t result = encrypt() ? WriteEncrypted(data, data_len) : std::fwrite(data, 1, data_len, file_);
  // With encryption on, result counts the plain bytes consumed. A partial count is still a
  // success, and the caller sends the rest, as WriteAll does.
  if (result == 0 && data_len > 0) {
    if (error) *error = errno;
    return SR_ERROR;
  }
  if (written) *written = result;
  return SR_SUCCESS;
}

void FileStream::Close() {
  DoClose();
}

void FileStream::DoClose() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

bool FileStream::SetPosition(size_t position) {
  return file_ && std::fseek(file_, static_cast<long>(position), SEEK_SET) == 0;
}

bool FileStream::GetPosition(size_t* position) const {
  if (!file_) return false;
  long result = std::ftell(file_);
  if (result < 0) return false;
  if (position) *position = static_cast<size_t>(result);
  return true;
}

bool FileStream::GetSize(size_t* size) const {
  if (!file_) return false;
  struct stat st {};
  if (::fstat(::fileno(file_), &st) != 0) return false;
  if (size) *size = static_cast<size_t>(st.st_size);
  return true;
}

bool FileStream::GetAvailable(size_t* size) const {
  size_t position = 0, total = 0;
  if (!GetPosition(&position) || !GetSize(&total)) return false;
  // The position includes bytes still in the stdio buffer and fstat's size does not, so it can be
  // ahead; the unsigned difference would then wrap.
  if (size) *size = total > position ? total - position : 0;
  return true;
}

bool FileStream::Flush() {
  return file_ && std::fflush(file_) == 0;
}

// FifoBuffer

FifoBuffer::FifoBuffer(size_t length) : buffer_(length), buffer_length_(length) {}

FifoBuffer::~FifoBuffer() = default;

StreamState FifoBuffer::GetState() const {
  std::lock_guard lock(crit_);
  return state_;
}

StreamResult FifoBuffer::Read(void* buffer, size_t buffer_len, size_t* read, int* error) {
  std::lock_guard lock(crit_);
  const bool was_full = data_length_ == buffer_length_;
  // A closed ring still gives up what it holds; the end of the stream shows only once it is empty.
  if (data_length_ == 0) return state_ == SS_CLOSED ? SR_EOS : SR_BLOCK;
  const size_t n = std::min(buffer_len, data_length_);
  // With capacity 10, read position 8 and 5 bytes to take, 2 come from the end of the buffer and 3
  // from its start.
  const size_t first = std::min(n, buffer_length_ - read_position_);
  std::memcpy(buffer, buffer_.data() + read_position_, first);
  std::memcpy(static_cast<char*>(buffer) + first, buffer_.data(), n - first);
  size_t written = 0;
  // The qualified call reaches the file; a virtual one would enter the ring's Write and lock crit_
  // a second time.
  StreamResult result = FileStream::Write(buffer, n, &written, error);
  if (result != SR_SUCCESS) written = 0;
  // Of 5 bytes offered and 3 taken, the position moves by 3 and the other 2 become the oldest.
  read_position_ = (read_position_ + written) % buffer_length_;
  data_length_ -= written;
  if (was_full && written > 0) OnBufferEvent(SE_WRITE, 0);
  if (read) *read = written;
  return result;
}

StreamResult FifoBuffer::Write(const void* data, size_t data_len, size_t* written, int* error) {
  std::lock_guard lock(crit_);
  if (state_ == SS_CLOSED) return SR_EOS;
  const bool was_empty = data_length_ == 0;
  if (data_length_ == buffer_length_) {
    OnBufferEvent(SE_READ, 0);  // full: ask for a drain
    return SR_BLOCK;
  }
  const size_t n = std::min(data_len, buffer_length_ - data_length_);
  // With capacity 10, read position 8 and 1 byte held, this is 9: of 4 new bytes, 1 goes to the
  // end and 3 to the start.
  const size_t write_position = (read_position_ + data_length_) % buffer_length_;
  const size_t first = std::min(n, buffer_length_ - write_position);
  std::memcpy(buffer_.data() + write_position, data, first);
  std::memcpy(buffer_.data(), static_cast<const char*>(data) + first, n - first);
  data_length_ += n;
  if (written) *written = n;
  // Later writes into a ring that still holds bytes stay silent. An override must not call ring
  // methods that take crit_, as the mutex is not recursive.
  if (was_empty && n > 0) OnBufferEvent(SE_READ, 0);
  return SR_SUCCESS;
}

void FifoBuffer::Close() {
  std::lock_guard lock(crit_);
  state_ = SS_CLOSED;
}

bool FifoBuffer::GetAvailable(size_t* size) const {
  std::lock_guard lock(crit_);
  if (size) *size = data_length_;
  return true;
}

bool FifoBuffer::GetWriteRemaining(size_t* size) const {
  std::lock_guard lock(crit_);
  if (size) *size = buffer_length_ - data_length_;
  return true;
}

}  // namespace talk_base
