// Byte streams: the stream interface, a stdio file stream (which can encrypt what it writes,
// see KSTLogger) and a ring buffer that drains into that file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"

namespace talk_base {

class Thread;

enum StreamState { SS_CLOSED, SS_OPENING, SS_OPEN };
enum StreamResult { SR_ERROR = 0, SR_SUCCESS = 1, SR_BLOCK = 2, SR_EOS = 3 };
// Stream events; they are also the ids of the messages that carry them.
enum StreamEvent { SE_OPEN = 1, SE_READ = 2, SE_WRITE = 4, SE_CLOSE = 8 };

class StreamInterface : public MessageHandler {
 public:
  ~StreamInterface() override = default;

  virtual StreamState GetState() const = 0;
  // read/written and error may be null.
  virtual StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) = 0;
  virtual StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) = 0;
  virtual void Close() = 0;

  virtual bool SetPosition(size_t position) { return false; }
  virtual bool GetPosition(size_t* position) const { return false; }
  virtual bool GetSize(size_t* size) const { return false; }
  virtual bool GetAvailable(size_t* size) const { return false; }
  virtual bool GetWriteRemaining(size_t* size) const { return false; }
  virtual bool ReserveSize(size_t size) { return true; }
  virtual bool Flush() { return false; }
  // Lets a stream that writes in fixed blocks pad a short last block instead of holding it
  // back. Streams without blocks ignore it.
  virtual void SetPadding(bool pad) {}

  // Writes until everything is taken or a write does not succeed.
  StreamResult WriteAll(const void* data, size_t data_len, size_t* written, int* error);

  // Events posted with PostEvent arrive here on the thread they were posted to.
  sigslot::signal3<StreamInterface*, int, int> SignalEvent;

  // Passes a posted event to SignalEvent.
  void OnMessage(Message* msg) override;

 protected:
  StreamInterface() = default;
  // Posts an event to a thread as a message whose id is the event and whose payload is
  // the error.
  void PostEvent(Thread* thread, int events, int err);
};

// A stdio file. Writes go to the file as they are, or, with the encrypt switch on, through
// WriteEncrypted, which a derived class provides.
class FileStream : public StreamInterface {
 public:
  FileStream() = default;
  ~FileStream() override;

  // Closes any open file and opens the UTF-8 path with fopen's mode; on failure *error
  // (when given) receives errno.
  virtual bool Open(const std::string& filename, const char* mode, int* error);
  // Sharing flags have no meaning on this system; the same as Open.
  virtual bool OpenShare(const std::string& filename, const char* mode, int shflag, int* error);
  // Switches the C library's buffering off, so every write reaches the system at once.
  virtual bool DisableBuffering();

  StreamState GetState() const override;
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;
  void Close() override;
  bool SetPosition(size_t position) override;
  bool GetPosition(size_t* position) const override;
  bool GetSize(size_t* size) const override;
  bool GetAvailable(size_t* size) const override;
  bool ReserveSize(size_t size) override { return true; }
  bool Flush() override;
  void SetPadding(bool pad) override { pad_.store(pad, std::memory_order_release); }

  void SetEncrypt(bool encrypt) { encrypt_.store(encrypt, std::memory_order_release); }
  bool encrypt() const { return encrypt_.load(std::memory_order_acquire); }
  bool padding() const { return pad_.load(std::memory_order_acquire); }

 protected:
  // Encrypts and writes what it can of the bytes; returns how many it consumed. The plain
  // file stream has no key and consumes nothing.
  virtual size_t WriteEncrypted(const void* data, size_t data_len) { return 0; }
  virtual void DoClose();
  FILE* file() const { return file_; }

 private:
  FILE* file_ = nullptr;
  std::atomic<bool> pad_{false};  // set by the flushing thread, read by the writer
  std::atomic<bool> encrypt_{false};
};

// A ring buffer of fixed capacity that takes writes in memory and, when read, moves the
// oldest bytes into its file (the FileStream it derives from). Safe for one writer thread
// and one reading (draining) thread at a time; both hold the ring lock.
class FifoBuffer : public FileStream {
 public:
  explicit FifoBuffer(size_t length);
  ~FifoBuffer() override;

  StreamState GetState() const override;
  // Writes up to buffer_len of the oldest bytes to the file, through buffer as scratch
  // space; *read is what the file took and what the ring gave up.
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override;
  // Copies what fits behind the buffered bytes; would-block when the ring is full.
  StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;
  // Closes the ring: later writes see the end of stream.
  void Close() override;
  bool GetAvailable(size_t* size) const override;
  bool GetWriteRemaining(size_t* size) const override;

 protected:
  // Called under the ring lock: SE_READ when bytes arrived in an empty ring or a write found
  // it full, SE_WRITE when a full ring gave up bytes.
  virtual void OnBufferEvent(int events, int err) {}
  std::mutex& ring_lock() const { return crit_; }

 private:
  StreamState state_ = SS_OPEN;  // guarded by crit_
  std::vector<char> buffer_;
  const size_t buffer_length_;
  size_t data_length_ = 0;    // guarded by crit_
  size_t read_position_ = 0;  // guarded by crit_
  mutable std::mutex crit_;   // the ring lock
};

}  // namespace talk_base
