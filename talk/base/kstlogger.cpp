#include "talk/base/kstlogger.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "talk/base/thread.h"

namespace talk_base {
namespace {

// The default key pair's private half is in kstlogger_default_private_key.pem, for the log
// reader; a deployment sets its own pair.
constexpr char kDefaultPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDH5E9iwgZUnTdhpkvUesleg+aF\n"
    "0S7slajMeQXFOrkDUMDlbsKsjCa4VsNcmlMNkj1cNtl5w1TbezibgPClaoL2FQjG\n"
    "P1GhPfroexPI0cp3qb0V4xnbQKWdY6oeqbO8NLFGtY+jWxzxZwAXQOx6terIUs86\n"
    "cLYntVuPjrwyxTPajwIDAQAB\n"
    "-----END PUBLIC KEY-----";

std::mutex& keyLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::string& keySetting() {
  static auto* pem = new std::string(kDefaultPublicKey);
  return *pem;
}

}  // namespace

void KSTLogger::SetPublicKey(const std::string& pem) {
  std::lock_guard lock(keyLock());
  keySetting() = pem;
}

std::string KSTLogger::PublicKey() {
  std::lock_guard lock(keyLock());
  return keySetting();
}

const char* KSTLogger::DefaultPublicKey() {
  return kDefaultPublicKey;
}

KSTLogger::KSTLogger(size_t capacity)
    : FifoBuffer(capacity), thread_(std::make_unique<Thread>()), scratch_(capacity, 0) {
  thread_->SetName("LoggerThread", this);
  thread_->SetPriority(PRIORITY_NORMAL);
  thread_->Start();
}

KSTLogger::~KSTLogger() {
  // The thread ends before anything it drains with goes away. What is still buffered is
  // written out, padded, so that replacing a logger loses no line.
  thread_->Stop();
  SetPadding(true);
  Drain();
  Close();
  if (key_) EVP_PKEY_free(key_);
}

void KSTLogger::OnBufferEvent(int events, int err) {
  PostEvent(thread_.get(), events, err);
}

void KSTLogger::OnMessage(Message* msg) {
  if (msg->message_id == SE_READ) Drain();
  delete msg->pdata;
  msg->pdata = nullptr;
}

void KSTLogger::Drain() {
  for (;;) {
    size_t buffered = 0;
    GetAvailable(&buffered);
    if (buffered == 0) return;
    size_t written = 0;
    Read(scratch_.data(), std::min(buffered, scratch_.size()), &written, nullptr);
    if (written == 0) return;
  }
}

void KSTLogger::Close() {
  std::lock_guard lock(ring_lock());
  DoClose();
}

bool KSTLogger::Flush() {
  SetPadding(true);
  PostEvent(thread_.get(), SE_READ, 0);
  return true;
}

bool KSTLogger::LoadKey() {
  if (key_) return true;
  std::string pem = PublicKey();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  key_ = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key_ && EVP_PKEY_get_base_id(key_) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key_);
    key_ = nullptr;
  }
  return key_ != nullptr;
}

// Called by the ring's drain under the ring lock. Without a key nothing is written: the text
// stays in the ring rather than reaching the file in clear.
size_t KSTLogger::WriteEncrypted(const void* data, size_t data_len) {
  if (!LoadKey()) return 0;
  const size_t block = static_cast<size_t>(EVP_PKEY_get_size(key_));
  const auto* in = static_cast<const unsigned char*>(data);
  const bool pad = padding();
  if (data_len < block && !pad) return 0;

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  if (!ctx || EVP_PKEY_encrypt_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    return 0;
  }
  std::vector<unsigned char> plain(block), out(block);
  size_t pos = 0;
  while (pos < data_len) {
    size_t take = std::min(block, data_len - pos);
    if (take < block && !pad) break;
    // Raw RSA refuses a block worth more than the modulus, which only a block starting with
    // a byte of 0x80 or more can be. When the next block would start so, this one ends
    // early (zero padded, which the reader skips) at a byte below 0x80. The text beyond
    // what is buffered always starts a new line with '['.
    if (take == block && pos + block < data_len && in[pos + block] >= 0x80) {
      for (size_t start = pos + block - 1; start > pos; --start) {
        if (in[start] < 0x80) {
          take = start - pos;
          break;
        }
      }
    }
    std::fill(plain.begin(), plain.end(), 0);
    std::memcpy(plain.data(), in + pos, take);
    std::fill(out.begin(), out.end(), 0);
    size_t out_len = block;
    if (EVP_PKEY_encrypt(ctx, out.data(), &out_len, plain.data(), block) <= 0) {
      // A block RSA still refuses is written as zeros: the reader gets no text for it but
      // stays in step with the blocks after it.
      std::fill(out.begin(), out.end(), 0);
    }
    if (std::fwrite(out.data(), 1, block, file()) != block) break;
    pos += take;
  }
  EVP_PKEY_CTX_free(ctx);
  return pos;
}

}  // namespace talk_base
