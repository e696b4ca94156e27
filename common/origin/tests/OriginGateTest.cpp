#include "OriginGate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/kstconstants.h"

namespace KST {
namespace {

// A fixed list, so the address cases keep their meaning when the plug-in's own table changes.
const std::vector<std::string> kDomains = {"kestrin.com", "kestrinvideo.com", "kestrin.net"};

// The gate serves the domains of the plug-in's one table of them.
TEST(OriginGate, DefaultDomainsAreTheMakersTable) {
  EXPECT_EQ(defaultOriginSettings().allowedDomains, std::vector<std::string>(kMakerDomains.begin(), kMakerDomains.end()));
}

TEST(OriginGate, PageAddressesAgainstTheMakersDomains) {
  using namespace std::string_literals;
  // The address is a std::string because some cases hold a zero byte; their "s" suffix keeps the
  // full length, where a plain literal would end at that byte.
  struct Case {
    std::string address;
    bool allowed;
  } cases[] = {
      {"https://kestrin.com/meet/1", true},
      {"https://app.kestrin.com/meet/1", true},
      {"https://a.b.kestrinvideo.com/", true},
      {"https://kestrin.net", true},
      {"HTTPS://kestrin.com/", true},                     // the scheme's case does not matter
      {"https://user:pw@kestrin.com/", true},
      {"https://kestrin.com:8443/meet", false},           // a port after the domain
      {"https://kestrin.com:443/meet", false},
      {"http://kestrin.net", false},                      // only pages served over https
      {"file://kestrin.com/page.html", false},
      {"javascript://kestrin.com/%0aalert(1)", false},
      {"data://kestrin.com/,x", false},
      {"ftp://kestrin.com/", false},
      {"ws://kestrin.com/", false},
      {"httpsx://kestrin.com/", false},
      {"https://..kestrin.com/", false},                  // empty label
      {"https://a..kestrin.com/", false},
      {"https://-a.kestrin.com/", false},
      {"https://a_b.kestrin.com/", false},
      {"https://evil.org\0.kestrin.com/"s, false},  // a NUL inside the host
      {"https://kestrin.com\0/"s, false},
      {"https://kestrin.com.evil.org/meet", false},       // domain followed by a full stop
      {"https://xkestrin.com/meet", false},               // only ends with the domain's characters
      {"https://evil.org/kestrin.com/page", false},       // domain in the path
      {"https://evil.org/?u=kestrin.com", false},         // domain in the query
      {"https://kestrin.com@evil.org/", false},           // domain as user name
      {"https://evil.org\\@kestrin.com/", false},         // backslash ends the authority
      {"https://kestrin.com./", false},
      {"https://KESTRIN.COM/", false},
      {"file:///home/kestrin.com/page.html", false},
      {"kestrin.com/page", false},
      {"", false},
      {"https://[::1]/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowedOrigin(c.address, kDomains), c.allowed) << c.address;
}

TEST(OriginGate, HostOfAddress) {
  // The port, path, query and fragment must all be gone from the result.
  EXPECT_EQ(hostOfAddress("https://a.kestrin.com:99/x?y#z"), "a.kestrin.com");
  EXPECT_EQ(hostOfAddress("http://[::1]:8080/"), "::1");
  // A scheme may not start with a digit, so this is no address at all.
  EXPECT_EQ(hostOfAddress("1http://x/"), "");
}

// Signs files with a throw-away certificate made by the openssl command.
class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("kst-signer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "host-program").string();
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // anything signs them.
    std::ofstream(file_) << "program bytes";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Makes a self-signed certificate and records its thumbprint. `extensions` is appended to the
  // command as it stands, so it must begin with a blank. The DER copy is needed because the
  // thumbprint is taken over those bytes, not over the PEM text.
  void makeCertificate(const std::string& name, const std::string& extensions = "") {
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + path("key.pem") + " -out " + path("cert.pem") +
        " -days 30 -subj '/CN=" + name + "/O=Test'" + extensions);
    run("openssl x509 -in " + path("cert.pem") + " -outform DER -out " + path("cert.der"));
    std::ifstream der(path("cert.der"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(der)), std::istreambuf_iterator<char>());
    thumbprint_ = thumbprintOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  // Leaves the signature beside the program under the name verifyFileSigner looks for. The -binary
  // option keeps openssl from converting line ends, so the signature covers the exact bytes.
  void sign(const std::string& form = "DER") {
    run("openssl cms -sign -binary -in " + file_ + " -signer " + path("cert.pem") + " -inkey " + path("key.pem") +
        " -outform " + form + " -out " + file_ + ".p7s");
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A failing assertion leaves only this function; the calling helper goes on, so one failed
  // command can bring further failures after it. The error output is discarded, and the message
  // shows the command instead.
  static void run(const std::string& command) { ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command; }

  std::filesystem::path dir_;
  std::string file_;
  std::string thumbprint_;
};

TEST_F(SignerTest, AcceptsOnlyTheListedSignerOverUnchangedBytes) {
  makeCertificate("Kestrin Test");
  sign();
  // 20 bytes of three characters each, less the last blank, make 59.
  ASSERT_EQ(thumbprint_.size(), 59u);
  OriginSettings settings{{}, "Kestrin Test", {"00 11", thumbprint_}};  // the second listed one matches
  EXPECT_TRUE(verifyFileSigner(file_, settings));

  // Each refusal changes one thing from the accepted call above, so a failure points to a single
  // check.
  EXPECT_FALSE(verifyFileSigner(file_, {{}, "Kestrin", {thumbprint_}})) << "other signer name";
  EXPECT_FALSE(verifyFileSigner(file_, {{}, "Kestrin Test", {"00 11"}})) << "thumbprint not listed";
  EXPECT_FALSE(verifyFileSigner(file_ + "-missing", settings)) << "no signature";

  // This must stay last, since it alters the signed file for good.
  std::ofstream(file_, std::ios::app) << " patched";
  EXPECT_FALSE(verifyFileSigner(file_, settings)) << "bytes changed after signing";
}

TEST_F(SignerTest, ReadsPemSignatures) {
  makeCertificate("Kestrin Test");
  sign("PEM");
  EXPECT_TRUE(verifyFileSigner(file_, {{}, "Kestrin Test", {thumbprint_}}));
}

TEST_F(SignerTest, RefusesCertificatesNotMeantForCodeSigning) {
  // The certificate lists its uses, but code signing is not among them. The other tests name no
  // uses at all, and those certificates pass.
  makeCertificate("Kestrin Test", " -addext extendedKeyUsage=emailProtection");
  sign();
  EXPECT_FALSE(verifyFileSigner(file_, {{}, "Kestrin Test", {thumbprint_}}));
}

TEST_F(SignerTest, RefusesGarbageSignatures) {
  // The text lacks the PEM opening, so it is read as DER and fails to parse; the signer settings
  // never come into play.
  std::ofstream(file_ + ".p7s") << "not a signature";
  EXPECT_FALSE(verifyFileSigner(file_, defaultOriginSettings()));
}

}  // namespace
}  // namespace KST
