// The plug-in's file logger: log lines go into a ring buffer in memory, and a thread of its
// own ("LoggerThread") moves them into the file. With encryption on, the file is a sequence
// of blocks, each the raw RSA encryption (no padding) of as many bytes of log text as the key
// is long (128 for the 1024-bit key); a block's text may end early, followed by zero bytes,
// after a flush. The public key is a setting; the default is the key pair whose private half
// the log reader holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "talk/base/stream.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace talk_base {

class Thread;

class KSTLogger : public FifoBuffer {
 public:
  explicit KSTLogger(size_t capacity);
  ~KSTLogger() override;

  // Drains the ring on the logger thread (message SE_READ); other messages are ignored.
  void OnMessage(Message* msg) override;
  // Closes the file.
  void Close() override;
  // Switches padding of short blocks on for good and asks for a drain.
  bool Flush() override;

  // The PEM public key (SubjectPublicKeyInfo) used by loggers from now on.
  static void SetPublicKey(const std::string& pem);
  static std::string PublicKey();
  static const char* DefaultPublicKey();

  // The logger thread; a message posted to it runs after every drain requested before.
  Thread* thread() const { return thread_.get(); }

 protected:
  size_t WriteEncrypted(const void* data, size_t data_len) override;
  void OnBufferEvent(int events, int err) override;

 private:
  bool LoadKey();
  void Drain();

  std::unique_ptr<Thread> thread_;
  std::vector<char> scratch_;
  EVP_PKEY* key_ = nullptr;  // loaded lazily, on the logger thread only
};

}  // namespace talk_base
