#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "voice/common/Md5.h"

namespace OVC {
namespace {

std::string Hex(const Md5::Result& digest) {
  std::string text;
  char pair[3];
  for (uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

std::string DigestOf(Md5& md5, const std::string& text) {
  return Hex(md5.Digest({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

// RFC 1321 appendix A.5, then the padding boundaries: 55 bytes fit one block with the
// length, 56 and 64 need a second block.
TEST(OvcMd5, RfcSuiteAndPaddingBoundaries) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  Md5 md5;  // one object for all: each digest starts from a fresh state
  for (const auto& [text, digest] : cases) EXPECT_EQ(DigestOf(md5, text), digest) << text.size();
}

}  // namespace
}  // namespace OVC
