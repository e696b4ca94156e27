// The diagnostic object's uploads against a real nginx on loopback storing each PUT under the
// request's "filename" value, on a scratch home folder whose log files are aged with utime.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "LogDecryption.h"
#include "MainObjectFixture.h"
#include "common/ksthelpers.h"
#include "kstloguploaderAPI.h"
#include "platform/fake/FakeClock.h"

namespace fs = std::filesystem;
using namespace kst_test;

namespace {

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
// back. The socket is closed before returning, so the number can go to a server or stand for an
// address nobody listens on. Nothing reserves the port after that.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written `age` seconds before the process clock's now.
void writeFile(const fs::path& path, const std::string& data, long long age) {
  // Lets a test name a file in folders that do not exist yet, the root folder included.
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement. The data must be on disk before
  // utime runs, since a later flush would set the modification time back to the present.
  std::ofstream(path, std::ios::binary) << data;
  // A negative age gives a time in the future: -3600 dates the file one hour ahead.
  const time_t when = static_cast<time_t>(kst::platform::clock().unixSeconds() - age);
  utimbuf times{when, when};
  ::utime(path.c_str(), &times);
}

// Unpacks in a single call into a 1 MiB buffer, so the expected text must fit in that. Data
// without a gzip header yields an empty string, which makes the caller's comparison fail.
std::string gunzip(const std::string& data) {
  z_stream s{};
  // 15 is the largest window size, and adding 16 makes zlib accept only the gzip wrapper.
  inflateInit2(&s, 15 + 16);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = uInt(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = uInt(out.size());
  inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

// A log key pair: the reader gets its private half, the test encrypts as the file logger does.
class LogKey {
 public:
  // A 1024-bit modulus is 128 bytes long, which fixes the block size used in encrypt and in the
  // tests' size sums.
  LogKey() : key_(EVP_RSA_gen(1024), EVP_PKEY_free) {}
  std::string privatePem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied into pem before BIO_free.
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, size_t(len));
    BIO_free(bio);
    return pem;
  }
  // Text in 128-byte blocks, each raw-encrypted; a block's text ends early with zeros.
  std::string encrypt(const std::vector<std::string>& blockTexts) const {
    // Gives 128 bytes of cipher per text. A text over 128 bytes is cut by the resize. As a number,
    // the block must also stay below the modulus: the modulus has its top bit set, so a block
    // starting with an ASCII character, such as 'x' (0x78), fits.
    std::string out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
    EVP_PKEY_encrypt_init(ctx);
    // Without padding the input must be exactly as long as the modulus, hence the fill to 128
    // bytes below.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    for (const auto& text : blockTexts) {
      std::string block = text;
      block.resize(128, '\0');
      std::string cipher(128, '\0');
      // Holds the room available on the way in and the bytes written on the way out, so it is set
      // anew for each block.
      size_t len = 128;
      EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                       reinterpret_cast<const unsigned char*>(block.data()), 128);
      out += cipher;
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

// Probes by connecting and closing at once without sending anything. Each probe needs a new
// socket.
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A peer program in the foreground, stopped with the test; ready once its port answers.
class Peer {
 public:
  Peer(std::vector<std::string> argv, int port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      // Reached only when execvp fails. It ends the child without running the exit handlers copied
      // from the test process, and keeps it from going on as a second test run.
      _exit(127);
    }
    // Waits about five seconds at most, 500 tries 10 ms apart, and then returns whether or not the
    // port answered.
    for (int i = 0; i < 500 && !listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Waiting after the signal reaps the child and makes sure it has stopped using its files before
  // the scratch folder is removed.
  ~Peer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// nginx in the foreground as one process, storing PUT bodies as <store>/<filename>.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : store(dir / "store"), port_(freePort()) {
    fs::create_directories(store);
    fs::create_directories(dir / "tmp");
    // The process must stay the one Peer forked, or the SIGTERM would miss it, hence no daemon and
    // no master. $arg_filename is the "filename" value of the query string, and a body size of 0
    // lifts nginx's upload limit. The stream closes with the statement, so the configuration is
    // complete before nginx reads it.
    std::ofstream(dir / "nginx.conf") << "daemon off; master_process off; pid " << (dir / "nginx.pid").string()
                                      << "; error_log " << (dir / "error.log").string()
                                      << "; events {} http { access_log off; client_body_temp_path "
                                      << (dir / "tmp").string() << "; server { listen 127.0.0.1:" << port_
                                      << "; location = /up { alias " << store.string()
                                      << "/$arg_filename; dav_methods PUT; client_max_body_size 0; } } }\n";
    peer_ = std::make_unique<Peer>(std::vector<std::string>{"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()}, port_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up"; }
  fs::path store;

 private:
  int port_;
  std::unique_ptr<Peer> peer_;
};

class LogUploadTest : public ::testing::Test {
 protected:
  // The host and api members are built before this body runs, so they see the environment set here
  // only in what they read later.
  LogUploadTest() {
    home = fs::path(std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp") /
           ("logupload-" + std::to_string(::getpid()));
    // Tests run in one process share the process id and therefore this path, so files left by an
    // earlier one are cleared first.
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("TMPDIR", home.c_str(), 1);
    // Each test generates its own key pair, so the reader's key has to be replaced every time.
    KST::setLogPrivateKey(key.privatePem());
    // The server's files lie beside root(), not under it, so they are not among the logs to choose
    // from.
    server = std::make_unique<Nginx>(home / "nginx");
  }
  ~LogUploadTest() override {
    // The object goes first because its destruction waits for a running upload, which still needs
    // the server. The folder goes last, once nobody writes to it.
    api.reset();
    server.reset();
    talk_base::LogMessage::LogToStream(nullptr, talk_base::LS_NONE);
    fs::remove_all(home);
  }

  // The constructor does not create this folder; the first test relies on its absence.
  fs::path root() const { return home / "Kestrin"; }

  // Runs one upload and pumps the page's calls until its outcome arrives.
  int upload(const std::string& dateTime, bool since = false, const std::string& url = "") {
    // An empty url stands for the fixture's own server. The result is the first argument of
    // whichever callback was called, or -1 if neither was within about 30 seconds.
    auto success = std::make_shared<PageFunction>(host), error = std::make_shared<PageFunction>(host);
    api->Invoke(since ? "uploadLogsFromDateTime" : "logUploader",
                {dateTime, url.empty() ? server->url() : url, "a@b.c", "my comment", FB::JSObjectPtr(success),
                 FB::JSObjectPtr(error)});
    // Page functions run only inside pump, so waiting without it would never see an outcome.
    for (int i = 0; i < 3000 && success->calls.empty() && error->calls.empty(); ++i) {
      host->pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!success->calls.empty()) return success->calls[0][0].convert_cast<int>();
    return error->calls.empty() ? -1 : error->calls[0][0].convert_cast<int>();
  }

  fs::path home;
  LogKey key;
  std::unique_ptr<Nginx> server;
  // Declared before api, whose initializer uses it.
  std::shared_ptr<TestBrowserHost> host = std::make_shared<TestBrowserHost>();
  std::shared_ptr<kstloguploaderAPI> api = std::make_shared<kstloguploaderAPI>(nullptr, host);
};

TEST_F(LogUploadTest, ScriptSurfaceAnswersAndChecksArguments) {
  EXPECT_EQ(api->Invoke("getBinaryVersion", {}).convert_cast<std::string>(), "2.240.19.5");
  EXPECT_EQ(api->Invoke("getVersion", {std::string("nosuchplugin")}).convert_cast<std::string>(), "");
  EXPECT_THROW(api->Invoke("registerCallback", {}), FB::invalid_arguments);
  EXPECT_EQ(upload("", false, "http://"), 14);  // no root folder yet
  fs::create_directories(root());
  auto error = std::make_shared<PageFunction>(host);
  // With the root folder present, an empty address gives 12, a year-first date gives 11, and valid
  // arguments with no log to send give 14.
  struct Case {
    std::string dateTime, url;
    int code;
  } cases[] = {{"", "", 12}, {"2016-02-01 10:00:00", server->url(), 11}, {"", server->url(), 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dateTime + "|" + c.url);
    auto e = std::make_shared<PageFunction>(host);
    // An empty variant takes the place of the success function, so this also covers a page that
    // passes only one callback.
    api->Invoke("logUploader", {c.dateTime, c.url, "", "", FB::variant(), FB::JSObjectPtr(e)});
    for (int i = 0; i < 500 && e->calls.empty(); ++i) {
      host->pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(e->calls.size(), 1u);
    EXPECT_EQ(e->calls[0][0].convert_cast<int>(), c.code);
  }
}

TEST_F(LogUploadTest, ChoosesFilesByAgeAndFolderAndSendsThemDecrypted) {
  // Held still: the ages sit one second either side of the limit.
  kst::platform::FakeClock clock(std::time(nullptr));
  const std::string plain = "plain text log\n";
  // Covers a short block, a full one with no zero to end its text, and a short last one.
  const std::vector<std::string> blocks = {"first block text\n", std::string(128, 'x'), "last\n"};
  std::string decrypted;
  for (const auto& b : blocks) decrypted += b;
  // Three blocks make 384 bytes of cipher for 17 + 128 + 5 = 150 bytes of text, so the stored file
  // is expected to end in 234 blanks.
  const std::string encrypted = key.encrypt(blocks);
  // The limit is 604800 seconds, seven days: one second younger is sent, exactly that age is
  // deleted unsent. Only files directly in a folder called "logs", in either case, are touched;
  // the others stay where they are.
  struct Case {
    std::string path;
    long long age;
    bool sent, kept;
  } cases[] = {
      {"app/logs/young.txt", 604799, true, false},     {"app/logs/old.txt", 604800, false, false},
      {"app/logs/future.txt", -3600, true, false},     {"app/LOGS/upper.txt", 60, true, false},
      {"app/other/not-logs.txt", 60, false, true},     {"app/top.txt", 60, false, true},
      {"app/logs/sub/deep.txt", 60, false, true},      {"app/logs/enc.log", 120, true, false},
  };
  for (const auto& c : cases) writeFile(root() / c.path, c.path.ends_with(".log") ? encrypted : plain, c.age);
  // The plug-in's own newest log goes out as a copy; the file itself stays.
  writeFile(root() / "kstplugin/logs/current.log", encrypted, 0);

  ASSERT_EQ(upload(""), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The server stores everything in one folder under the bare file name, so the names in the
    // table must differ.
    const std::string name = fs::path(c.path).filename().string();
    EXPECT_EQ(fs::exists(server->store / name), c.sent);
    EXPECT_EQ(fs::exists(root() / c.path), c.kept);
  }
  // Streamed: the decrypted text padded with blanks up to the encrypted size.
  EXPECT_EQ(readFile(server->store / "enc.log"), decrypted + std::string(encrypted.size() - decrypted.size(), ' '));
  EXPECT_EQ(readFile(server->store / "young.txt"), plain);
  // Both files hold the same cipher text, so the copy must have been decrypted and padded in the
  // same way.
  EXPECT_EQ(readFile(server->store / "current.log"), readFile(server->store / "enc.log"));
  EXPECT_TRUE(fs::exists(root() / "kstplugin/logs/current.log"));
  // The working copy must be gone once the upload has finished.
  EXPECT_FALSE(fs::exists(root() / "kstplugin/logs/current.log.int"));
  EXPECT_NE(readFile(server->store / "comment.txt").find("my comment\n"), std::string::npos);
}

TEST_F(LogUploadTest, TimeWindowsAndCompression) {
  // Held still: the times sit one second either side of the window's edges.
  kst::platform::FakeClock clock(std::time(nullptr));
  // Day first: the first of February.
  long long given = 0;
  ASSERT_TRUE(KST::readLogDateTime("01-02-2024 10:00:00", given));
  std::tm feb{};
  // tm counts months from 0 and years from 1900, so 1 and 124 mean February 2024; -1 lets mktime
  // work out daylight saving.
  feb.tm_mday = 1, feb.tm_mon = 1, feb.tm_year = 124, feb.tm_hour = 10, feb.tm_isdst = -1;
  EXPECT_EQ(given, static_cast<long long>(std::mktime(&feb)));
  const long long now = clock.unixSeconds();
  // Two hours back keeps even the late edge in the past: 1801 seconds after it is still 5399
  // seconds ago.
  const long long recent = now - 7200;
  std::tm local{};
  const time_t r = recent;
  localtime_r(&r, &local);
  char text[32];
  std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &local);
  // writeFile takes an age, so the wanted time is subtracted from now: 1800 seconds before recent
  // becomes an age of 9000.
  writeFile(root() / "a/logs/w-1800.txt", "a", now - (recent - 1800));
  writeFile(root() / "a/logs/w+1800.txt", "b", now - (recent + 1800));
  writeFile(root() / "a/logs/w-1801.txt", "c", now - (recent - 1801));
  writeFile(root() / "a/logs/w+1801.txt", "d", now - (recent + 1801));
  // The window reaches 1800 seconds to either side, both ends included; files outside it are
  // neither sent nor deleted.
  ASSERT_EQ(upload(text), 0);
  EXPECT_TRUE(fs::exists(server->store / "w-1800.txt"));
  EXPECT_TRUE(fs::exists(server->store / "w+1800.txt"));
  EXPECT_FALSE(fs::exists(server->store / "w-1801.txt"));
  EXPECT_FALSE(fs::exists(server->store / "w+1801.txt"));
  EXPECT_TRUE(fs::exists(root() / "a/logs/w-1801.txt"));

  // Since the time, compressed: the encrypted log goes out decrypted and gzip'd.
  api->Invoke("enableLogCompression", {true});
  const std::vector<std::string> blocks = {"compressed block\n", "two\n"};
  // The 50 trailing bytes do not fill a block and are expected to be missing from the result.
  writeFile(root() / "a/logs/z.log", key.encrypt(blocks) + std::string(50, 'q'), 10);
  ASSERT_EQ(upload(text, true), 0);
  // Compressed output carries no blanks, unlike the streamed form.
  EXPECT_EQ(gunzip(readFile(server->store / "z.log")), blocks[0] + blocks[1]);
  // Left out by the window above, this file is now sent because the range has no upper end. Plain
  // files are compressed too.
  EXPECT_EQ(gunzip(readFile(server->store / "w+1801.txt")), "d");
  EXPECT_TRUE(fs::exists(root() / "a/logs/w-1801.txt"));  // before the time: kept, not sent
}

TEST_F(LogUploadTest, UndecryptableBlockGoesRawAndOutcomes) {
  std::string bad(128, '\xff');  // above the modulus: does not decrypt
  const std::string good = key.encrypt({"ok\n"});
  writeFile(root() / "a/logs/mixed.log", good + bad, 10);
  ASSERT_EQ(upload(""), 0);
  const std::string body = readFile(server->store / "mixed.log");
  // The good block shrinks to 3 bytes and the bad one keeps its 128. Only these 131 are compared,
  // as the rest of the body is filler.
  EXPECT_EQ(body.substr(0, 3 + 128), "ok\n" + bad);

  // Nothing but the comment reaches a server that refuses files? The transfer library
  // counts any answer as sent; an address nobody listens on fails everything: 29.
  writeFile(root() / "a/logs/again.txt", "x", 10);
  EXPECT_EQ(upload("", false, "http://127.0.0.1:" + std::to_string(freePort()) + "/up"), 29);
  // A file that could not be sent must stay for a later try.
  EXPECT_TRUE(fs::exists(root() / "a/logs/again.txt"));

  // Cancel once the file is sent, before or during the pause: still 30.
  auto success = std::make_shared<PageFunction>(host), error = std::make_shared<PageFunction>(host);
  api->Invoke("logUploader", {"", server->url(), "", "", FB::JSObjectPtr(success), FB::JSObjectPtr(error)});
  // The file's disappearance shows that it was sent. The host is not pumped here, so no outcome
  // can reach the page yet.
  for (int i = 0; i < 500 && fs::exists(root() / "a/logs/again.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(fs::exists(root() / "a/logs/again.txt"));
  api->Invoke("cancelUpload", {});
  // A second call while the first runs gets 28; the first's outcome goes to the newest pair.
  auto success2 = std::make_shared<PageFunction>(host), error2 = std::make_shared<PageFunction>(host);
  api->Invoke("logUploader", {"", server->url(), "", "", FB::JSObjectPtr(success2), FB::JSObjectPtr(error2)});
  // Two calls are due on the newer error function: first the refusal of its own request, then the
  // outcome of the cancelled run.
  for (int i = 0; i < 500 && error2->calls.size() < 2; ++i) {
    host->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(error2->calls.size(), 2u);
  EXPECT_EQ(error2->calls[0][0].convert_cast<int>(), 28);
  EXPECT_EQ(error2->calls[1][0].convert_cast<int>(), 30);
  EXPECT_TRUE(success->calls.empty() && error->calls.empty());
}

TEST_F(LogUploadTest, ProgressReachesTheNamedCallback) {
  writeFile(root() / "a/logs/big.txt", std::string(200000, 'p'), 10);
  auto progress = std::make_shared<PageFunction>(host);
  api->Invoke("registerCallback", {std::string("uploadProgress"), FB::JSObjectPtr(progress)});
  ASSERT_EQ(upload(""), 0);
  // Runs progress calls scheduled since the pump that delivered the outcome.
  host->pump();
  ASSERT_FALSE(progress->calls.empty());
  const auto& last = progress->calls.back();
  // Lower bounds, so bytes counted on top of the file's 200000 do no harm.
  EXPECT_GE(last[0].convert_cast<std::uint32_t>(), 200000u);
  EXPECT_GE(last[1].convert_cast<std::uint32_t>(), 200000u);
}

TEST_F(LogUploadTest, GoesThroughTheProxyWhenSet) {
  const int port = freePort();
  const fs::path dir = home / "tinyproxy";
  fs::create_directories(dir);
  std::ofstream(dir / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                         << "LogLevel Connect\nLogFile \"" << (dir / "log").string() << "\"\n";
  // -d keeps tinyproxy in the foreground, so the process Peer stops is the one that serves.
  Peer proxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, port);
  api->setProxyForTest("127.0.0.1:" + std::to_string(port), "");
  writeFile(root() / "a/logs/via.txt", "through the proxy", 10);
  ASSERT_EQ(upload(""), 0);
  EXPECT_EQ(readFile(server->store / "via.txt"), "through the proxy");
  // The stored file would look the same after a direct transfer; only the proxy's log proves the
  // route.
  EXPECT_NE(readFile(dir / "log").find("filename=via.txt"), std::string::npos);
}

TEST_F(LogUploadTest, DestroyingTheObjectMidUploadWaitsForTheRun) {
  writeFile(root() / "a/logs/late.txt", "sent before the object goes", 10);
  api->Invoke("logUploader", {"", server->url(), "", "", FB::variant(), FB::variant()});
  // Made while the first run may still be going, and with no callbacks, so destruction is also
  // tried after an overlapping request.
  api->Invoke("logUploader", {"", server->url(), "", "", FB::variant(), FB::variant()});
  // Drops the test's reference without pumping the host, so the wait for the run must not depend
  // on the page's loop.
  api.reset();
  EXPECT_TRUE(fs::exists(server->store / "late.txt"));
}

}  // namespace
