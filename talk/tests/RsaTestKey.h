// A fresh RSA key pair for a test, and the log reader's side of the encrypted format:
// blocks of the key's size, raw RSA, text up to the first zero byte of each block, a partial
// last block ignored, reading stops at a block that does not decrypt.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace talk_base::testing {

class RsaTestKey {
 public:
  explicit RsaTestKey(unsigned bits = 1024) : key_(EVP_RSA_gen(bits), EVP_PKEY_free) {}

  std::string publicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return pem;
  }

  size_t blockSize() const { return static_cast<size_t>(EVP_PKEY_get_size(key_.get())); }

  // Each block decrypted whole (blockSize bytes).
  std::vector<std::string> decryptBlocks(const std::string& file) const {
    std::vector<std::string> blocks;
    const size_t block = blockSize();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    for (size_t pos = 0; pos + block <= file.size(); pos += block) {
      std::vector<unsigned char> out(500, 0);
      size_t out_len = out.size();
      if (EVP_PKEY_decrypt(ctx, out.data(), &out_len,
                           reinterpret_cast<const unsigned char*>(file.data() + pos), block) <= 0)
        break;
      blocks.emplace_back(reinterpret_cast<const char*>(out.data()), out_len);
    }
    EVP_PKEY_CTX_free(ctx);
    return blocks;
  }

  // The text as the log reader recovers it.
  std::string decryptText(const std::string& file) const {
    std::string text;
    for (const auto& b : decryptBlocks(file)) text += b.substr(0, std::min(b.find('\0'), b.size()));
    return text;
  }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

}  // namespace talk_base::testing
