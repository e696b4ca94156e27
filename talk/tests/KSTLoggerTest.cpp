#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "RsaTestKey.h"
#include "platform/fake/ScratchDir.h"
#include "talk/base/kstlogger.h"
#include "talk/base/thread.h"

namespace talk_base {
namespace {

using testing::RsaTestKey;

constexpr size_t kCapacity = 0x20000;

// A line of n bytes ending in a line feed, text varying so that misplaced bytes show.
std::string line(size_t n, char tag = 'a') {
  std::string s;
  for (size_t i = 0; s.size() + 1 < n; ++i) s += static_cast<char>(tag + i % 26);
  return s + '\n';
}

class KSTLoggerTest : public ::testing::Test {
 protected:
  KSTLoggerTest() {
    KSTLogger::SetPublicKey(key_.publicPem());
    path_ = (scratch_ / "test.log").string();
  }
  ~KSTLoggerTest() override { KSTLogger::SetPublicKey(KSTLogger::DefaultPublicKey()); }

  std::unique_ptr<KSTLogger> open(bool encrypt) {
    auto logger = std::make_unique<KSTLogger>(kCapacity);
    int error = 0;
    EXPECT_TRUE(logger->Open(path_, "wb", &error)) << error;
    EXPECT_TRUE(logger->DisableBuffering());
    logger->SetEncrypt(encrypt);
    return logger;
  }

  // Writes as the log builder does: write-all, result ignored.
  static void log(KSTLogger& logger, const std::string& text) {
    logger.WriteAll(text.data(), text.size(), nullptr, nullptr);
  }

  // Returns once the logger thread has handled every drain requested so far.
  static void settle(KSTLogger& logger) {
    class Marker : public MessageHandler {
     public:
      void OnMessage(Message* msg) override {
        delete msg->pdata;
        done.set_value();
      }
      std::promise<void> done;
    } marker;
    logger.thread()->Post(&marker);
    marker.done.get_future().wait();
  }

  static size_t buffered(KSTLogger& logger) {
    size_t n = 0;
    logger.GetAvailable(&n);
    return n;
  }

  std::string file() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  RsaTestKey key_;
  kst::platform::ScratchDir scratch_;
  std::string path_;
};

TEST_F(KSTLoggerTest, ShortTailWaitsUntilFlushThenIsPadded) {
  auto logger = open(true);
  const std::string first = line(100);
  log(*logger, first);
  settle(*logger);
  EXPECT_EQ(file().size(), 0u);
  EXPECT_EQ(buffered(*logger), 100u);

  logger->Flush();
  settle(*logger);
  auto blocks = key_.decryptBlocks(file());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], first + std::string(28, '\0'));

  // Padding stays on: a 130-byte line becomes a full block and a 2-byte one.
  const std::string second = line(130, 'A');
  log(*logger, second);
  settle(*logger);
  blocks = key_.decryptBlocks(file());
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1], second.substr(0, 128));
  EXPECT_EQ(blocks[2], second.substr(128) + std::string(126, '\0'));
  EXPECT_EQ(key_.decryptText(file()), first + second);
}

TEST_F(KSTLoggerTest, WholeBlocksGoAtOnceAndTheRestWaits) {
  auto logger = open(true);
  const std::string text = line(300);
  log(*logger, text);
  settle(*logger);
  EXPECT_EQ(file().size(), 256u);
  EXPECT_EQ(buffered(*logger), 44u);
  EXPECT_EQ(key_.decryptText(file()), text.substr(0, 256));
  // A partial block at the end of a file is not read.
  EXPECT_EQ(key_.decryptText(file() + std::string(100, 'x')), text.substr(0, 256));
}

TEST_F(KSTLoggerTest, FullRingDropsTheLineThatFindsNoRoom) {
  auto logger = open(true);
  std::string expected = line(100, 'a');
  log(*logger, expected);  // empty ring: a drain runs, the short tail stays
  settle(*logger);
  ASSERT_EQ(buffered(*logger), 100u);

  // No drain is asked for while the ring holds bytes, so lines pile up to capacity - 100.
  size_t room = kCapacity - 100 - 100;
  while (room > 0) {
    std::string l = line(std::min<size_t>(room, 1000), 'A');
    log(*logger, l);
    expected += l;
    room -= l.size();
  }
  ASSERT_EQ(buffered(*logger), kCapacity - 100);
  // 100 bytes of room: the line keeps only its first 100 bytes; a drain is asked for.
  const std::string cut = line(300, 'k');
  log(*logger, cut);
  expected += cut.substr(0, 100);
  settle(*logger);
  EXPECT_EQ(buffered(*logger), 0u);  // the capacity is a whole number of blocks

  // Full again (a short tail first, so no drain runs meanwhile): the next line is dropped whole.
  const std::string tail = line(100, 'b');
  log(*logger, tail);
  settle(*logger);
  expected += tail;
  std::string filler;
  while (filler.size() < kCapacity - 100)
    filler += line(std::min<size_t>(kCapacity - 100 - filler.size(), 1000), 'F');
  log(*logger, filler);
  expected += filler;
  EXPECT_EQ(buffered(*logger), kCapacity);
  log(*logger, line(50, 'z'));
  settle(*logger);
  EXPECT_EQ(file().size(), 2 * kCapacity);
  EXPECT_EQ(key_.decryptText(file()), expected);
}

TEST_F(KSTLoggerTest, BlocksNeverStartWithAByteRsaCouldRefuse) {
  auto logger = open(true);
  logger->Flush();
  // A multi-byte character lands on the block boundary.
  const std::string text = std::string(127, 'a') + "\xc3\xa9\xc3\xa9 caf\xc3\xa9 " + line(200);
  log(*logger, text);
  settle(*logger);
  EXPECT_EQ(key_.decryptText(file()), text);
  for (const auto& block : key_.decryptBlocks(file())) EXPECT_LT(static_cast<unsigned char>(block[0]), 0x80);
}

TEST_F(KSTLoggerTest, PlainFileHoldsTheTextAsItIs) {
  auto logger = open(false);
  log(*logger, "one\n");
  settle(*logger);
  EXPECT_EQ(file(), "one\n");
  log(*logger, "two\n");
  log(*logger, "three\n");
  settle(*logger);
  EXPECT_EQ(file(), "one\ntwo\nthree\n");
}

TEST_F(KSTLoggerTest, DestroyingTheLoggerWritesWhatItStillHolds) {
  auto logger = open(true);
  const std::string text = line(200);
  log(*logger, text);
  logger.reset();
  EXPECT_EQ(key_.decryptText(file()), text);
}

TEST_F(KSTLoggerTest, WithoutAUsableKeyNothingReachesTheFileInClear) {
  KSTLogger::SetPublicKey("not a key");
  auto logger = open(true);
  log(*logger, line(300));
  logger->Flush();
  settle(*logger);
  EXPECT_EQ(file().size(), 0u);
  EXPECT_EQ(buffered(*logger), 300u);
}

TEST(KSTLoggerKey, DefaultKeyIsA1024BitPublicKeyOf271Characters) {
  std::string pem = KSTLogger::DefaultPublicKey();
  EXPECT_EQ(pem.size(), 271u);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace talk_base
