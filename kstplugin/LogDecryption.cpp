/*
 * Turns logs encrypted in RSA blocks back into text, with helpers that gzip a buffer and read a
 * log's time stamp. The PEM key sits behind a mutex, and each decryption call parses its own copy,
 * so a key set meanwhile counts only for later calls. Both decryption paths step through the input
 * in blocks of the key's size and keep each block's bytes up to the first zero. The buffer path
 * copies through what does not decrypt, while the file path stops there.
 */
#include "LogDecryption.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "LogPrivateKeyDefault.h"

namespace KST {
namespace {

std::mutex& keyLock() {
  static std::mutex lock;
  return lock;
}
std::string& keySetting() {
  // Never deleted, so no static destructor takes the key away at exit.
  static auto* pem = new std::string(kDefaultLogPrivateKey);
  return *pem;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

KeyPtr readKey() {
  const std::string pem = logPrivateKey();
  // The BIO reads straight from pem without copying it, so pem has to outlive the parse.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return KeyPtr(key, EVP_PKEY_free);
}

CtxPtr decryptContext(EVP_PKEY* key) {
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  // Without padding removal a block comes back at its full k bytes, which is why the callers look
  // for the end of the text themselves.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
    return CtxPtr(nullptr, EVP_PKEY_CTX_free);
  return ctx;
}

// Raw decryption of one k-byte block into `out` (k bytes).
bool decryptBlock(EVP_PKEY_CTX* ctx, const unsigned char* in, std::size_t k, unsigned char* out) {
  std::size_t outLen = k;
  return ctx && EVP_PKEY_decrypt(ctx, out, &outLen, in, k) > 0;
}

}  // namespace

void setLogPrivateKey(const std::string& pem) {
  std::lock_guard lock(keyLock());
  keySetting() = pem;
}
std::string logPrivateKey() {
  std::lock_guard lock(keyLock());
  return keySetting();
}

std::size_t decryptLogBuffer(unsigned char* destination, const unsigned char* source, std::size_t length) {
  KeyPtr key = readKey();
  if (length == 0) return 0;
  // With no key every block is copied unchanged, so 128 then only sets the step.
  const std::size_t k = key ? static_cast<std::size_t>(EVP_PKEY_get_size(key.get())) : 128;
  CtxPtr ctx = key ? decryptContext(key.get()) : CtxPtr(nullptr, EVP_PKEY_CTX_free);
  std::vector<unsigned char> block(k);
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < length; offset += k) {
    const std::size_t n = std::min(k, length - offset);
    // A short tail is no block: it goes out as it is, like a block that does not decrypt.
    if (n == k && decryptBlock(ctx.get(), source + offset, k, block.data())) {
      // A block without a zero byte counts in full. No block writes more than it read, so the
      // output never outgrows length.
      const std::size_t text = strnlen(reinterpret_cast<const char*>(block.data()), k);
      std::memcpy(destination + written, block.data(), text);
      written += text;
    } else {
      std::memcpy(destination + written, source + offset, n);
      written += n;
    }
  }
  return written;
}

bool decryptLogFile(std::vector<unsigned char>& destination, const std::string& path) {
  std::unique_ptr<FILE, decltype(&fclose)> file(std::fopen(path.c_str(), "rb"), fclose);
  if (!file) return false;
  KeyPtr key = readKey();
  if (!key) return false;
  const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  CtxPtr ctx = decryptContext(key.get());
  std::vector<unsigned char> block(k), text(k);
  for (;;) {
    const std::size_t got = std::fread(block.data(), 1, k, file.get());
    if (got < k) {
      // With k = 128, a 300-byte file gives two blocks; the last 44 bytes are dropped and the
      // result is still true. A read error returns false.
      if (std::feof(file.get())) break;
      return false;
    }
    std::fill(text.begin(), text.end(), 0);
    if (!decryptBlock(ctx.get(), block.data(), k, text.data())) break;
    destination.insert(destination.end(), text.begin(), text.begin() + strnlen(reinterpret_cast<char*>(text.data()), k));
  }
  return true;
}

void gzipCompress(const std::vector<unsigned char>& source, std::vector<unsigned char>& destination) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  // Room for the worst case lets the single Z_FINISH call below complete.
  destination.resize(deflateBound(&stream, source.size()) + 32);
  stream.next_in = const_cast<unsigned char*>(source.data());
  stream.avail_in = static_cast<uInt>(source.size());
  stream.next_out = destination.data();
  stream.avail_out = static_cast<uInt>(destination.size());
  deflate(&stream, Z_FINISH);
  destination.resize(stream.total_out);
  deflateEnd(&stream);
}

bool readLogDateTime(const std::string& text, long long& secondsSinceEpoch) {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(text.c_str(), "%2d-%2d-%4d %2d:%2d:%2d", &day, &month, &year, &hour, &minute, &second) < 6)
    return false;
  // "05-03-2024 10:20:30" becomes tm_mday 5, tm_mon 2 and tm_year 124.
  std::tm local{};
  local.tm_mday = day;
  local.tm_mon = month - 1;
  local.tm_year = year - 1900;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // Negative lets mktime work out whether daylight saving applies in the local time zone.
  local.tm_isdst = -1;
  secondsSinceEpoch = static_cast<long long>(std::mktime(&local));
  return true;
}

}  // namespace KST
