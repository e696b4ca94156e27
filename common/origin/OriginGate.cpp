/*
 * Decides whether a page address belongs to an allowed domain and whether a program file carries
 * an accepted detached signature. The address test is pure text work: cut out the authority, check
 * its form, then compare it with the domain list. The signature test loads the CMS data, picks the
 * first signer's certificate, matches it against the settings, and only then checks the chain and
 * the file's bytes. The one-argument forms use originSettings, which is fixed at first use, and
 * the host program's verdict is likewise kept for the life of the process.
 */
#include "OriginGate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>  // before cms.h, which declares its PEM readers only then
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/kstconstants.h"
#include "talk/base/logging.h"

namespace KST {

namespace {

// Empty items are dropped but blanks are kept: "a,,b" gives "a" and "b", while "a, b" gives "a"
// and " b", which will not equal "b".
std::vector<std::string> splitList(const char* text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Wraps a C free function as a stateless deleter, so that each early return below releases what
// was acquired so far.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

// Releases the stack together with the reference held on each certificate; the two-argument
// OpenSSL call needs this wrapper to fit the deleter.
void freeCerts(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }

// The certificate's simple display name: its common name, else its organisation.
std::string displayNameOf(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int nid : {NID_commonName, NID_organizationName}) {
    // The -1 starts the search before the first entry. A name that is absent or cannot be
    // converted moves on to the next kind.
    int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) continue;
    // Built with the explicit length, so a zero byte inside the name stays in the string and makes
    // a later comparison fail instead of cutting the name short.
    std::string name(reinterpret_cast<char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}

}  // namespace

// Thumbprints are compared as text with the output of thumbprintOf, so they must keep its form:
// upper-case pairs, single blanks between them and none at the end.
OriginSettings defaultOriginSettings() {
  return OriginSettings{
      {KST::kMakerDomains.begin(), KST::kMakerDomains.end()},
      "Kestrin",
      {"A5 4D CA 18 25 30 BB 1D 6D 13 2C DE D6 23 7B 2E D9 1E 3F 72",
       "1F CB 19 71 17 44 94 D6 49 3C 9D 5C 34 60 BE 31 20 1E 69 FE"},
  };
}

const OriginSettings& originSettings() {
  // Initialised once, even with several threads calling, so changes to the environment after the
  // first call have no effect. A variable that is set replaces the default rather than adding to
  // it.
  static const OriginSettings settings = [] {
    OriginSettings s = defaultOriginSettings();
    if (const char* domains = std::getenv("KST_ALLOWED_DOMAINS")) s.allowedDomains = splitList(domains);
    if (const char* name = std::getenv("KST_SIGNER_NAME")) s.signerName = name;
    if (const char* prints = std::getenv("KST_SIGNER_THUMBPRINTS")) s.thumbprints = splitList(prints);
    return s;
  }();
  return settings;
}

namespace {

// "host[:port]" of an address ("scheme://[user@]host[:port]/..."); empty when it has none.
std::string hostPortOf(const std::string& address) {
  const auto schemeEnd = address.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return {};
  // A scheme starts with a letter and goes on with letters, digits, '+', '-' or '.', so "1http"
  // yields no host.
  for (size_t i = 0; i < schemeEnd; ++i) {
    const char c = address[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  // Browsers end the authority at a backslash too, so "a\@b" must not read as host b.
  std::string authority = address.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return authority;
}

// A host name of dot-separated labels of letters, digits and inner hyphens.
bool isWellFormedHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  size_t labelStart = 0;
  // Runs one step past the end so that the last label is checked like the others. A colon or
  // bracket is refused as a character, which is how a host with a port or an IPv6 address fails.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i < host.size() && host[i] != '.') {
      const unsigned char c = static_cast<unsigned char>(host[i]);
      if (!std::isalnum(c) && c != '-') return false;
      continue;
    }
    const size_t length = i - labelStart;
    // The zero-length test comes first, so the reads at labelStart and i - 1 stay inside a real
    // label. In "a..b" the second label starts and ends at 2, has length 0 and is refused.
    if (length == 0 || length > 63 || host[labelStart] == '-' || host[i - 1] == '-') return false;
    labelStart = i + 1;
  }
  return true;
}

}  // namespace

// Only extracts the host and does not check its form; an opening bracket without a closing one
// gives an empty result.
std::string hostOfAddress(const std::string& address) {
  const std::string hostPort = hostPortOf(address);
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find(']');
    return close == std::string::npos ? std::string() : hostPort.substr(1, close - 1);
  }
  return hostPort.substr(0, hostPort.find(':'));
}

bool isAllowedOrigin(const std::string& address, const std::vector<std::string>& domains) {
  // Only pages served over https, from a maker's host named without a port.
  const auto schemeEnd = address.find("://");
  // The position test also refuses a missing "://" and longer schemes such as "httpsx", which the
  // five-character comparison alone would let through.
  if (schemeEnd != 5 || strncasecmp(address.c_str(), "https", 5) != 0) return false;
  // A port after the domain is not the maker's page either.
  const std::string host = hostPortOf(address);
  if (!isWellFormedHostName(host)) return false;
  for (const auto& domain : domains) {
    if (domain.empty()) continue;
    if (host == domain) return true;
    // The character before the suffix must be a dot. For domain "ab.cd", host "x.ab.cd" has 7
    // characters and a dot at 7 - 5 - 1 = 1, while "xab.cd" is too short to pass the size test.
    // Case counts in both comparisons.
    if (host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

bool isAllowedOrigin(const std::string& address) { return isAllowedOrigin(address, originSettings().allowedDomains); }

// Each byte gives two digits and a blank, so 20 bytes make 60 characters, less the last blank. A
// failed digest gives an empty text.
std::string thumbprintOf(const unsigned char* der, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (!EVP_Digest(der, length, digest, &digestLength, EVP_sha1(), nullptr)) return {};
  std::string text;
  char pair[4];
  for (unsigned int i = 0; i < digestLength; ++i) {
    std::snprintf(pair, sizeof pair, "%02X ", digest[i]);
    text += pair;
  }
  if (!text.empty()) text.pop_back();  // no trailing space
  return text;
}

bool verifyFileSigner(const std::string& path, const OriginSettings& settings) {
  std::ifstream file(path + ".p7s", std::ios::binary);
  if (!file) return false;
  const std::string signature((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The BIO reads straight from `signature` without copying, so the string must outlive it.
  Owned<BIO, BIO_free_all> signatureBio(BIO_new_mem_buf(signature.data(), int(signature.size())));
  if (!signatureBio) return false;
  Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(
      signature.starts_with("-----BEGIN") ? PEM_read_bio_CMS(signatureBio.get(), nullptr, nullptr, nullptr)
                                          : d2i_CMS_bio(signatureBio.get(), nullptr));
  if (!cms) return false;

  // The first signer's certificate, found among the certificates the signature carries.
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (!signers || sk_CMS_SignerInfo_num(signers) < 1) return false;
  CMS_SignerInfo* first = sk_CMS_SignerInfo_value(signers, 0);
  Owned<STACK_OF(X509), freeCerts> certs(CMS_get1_certs(cms.get()));
  if (!certs) return false;
  X509* signer = nullptr;
  // `signer` is borrowed from `certs`, so it must not be freed here and is valid only while
  // `certs` lives.
  for (int i = 0; i < sk_X509_num(certs.get()) && !signer; ++i)
    if (CMS_SignerInfo_cert_cmp(first, sk_X509_value(certs.get(), i)) == 0) signer = sk_X509_value(certs.get(), i);
  if (!signer) return false;

  if (displayNameOf(signer) != settings.signerName) return false;
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, which is why it is freed below.
  const int derLength = i2d_X509(signer, &der);
  if (derLength <= 0) return false;
  const std::string thumbprint = thumbprintOf(der, size_t(derLength));
  OPENSSL_free(der);
  bool listed = false;
  for (const auto& t : settings.thumbprints) listed = listed || t == thumbprint;
  if (!listed) return false;
  // A certificate that names its uses must name code signing.
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
    return false;

  // The certificate chain: up to a system root, or to the listed certificate itself.
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  // The signer becomes an anchor of this store, so this step must stay after the name and
  // thumbprint checks. The partial-chain flag then lets the chain end at it even if it is not
  // self-signed.
  if (!store || !X509_STORE_set_default_paths(store.get()) || !X509_STORE_add_cert(store.get(), signer)) return false;
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> context(X509_STORE_CTX_new());
  if (!context || !X509_STORE_CTX_init(context.get(), store.get(), signer, certs.get())) return false;
  if (X509_verify_cert(context.get()) != 1) return false;

  // The signature over the file's bytes.
  Owned<BIO, BIO_free_all> content(BIO_new_file(path.c_str(), "rb"));
  if (!content) return false;
  // The certificate chain was checked just above, so this call leaves it out and checks the
  // signature against the file's raw bytes.
  return CMS_verify(cms.get(), certs.get(), store.get(), content.get(), nullptr,
                    CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
}

bool verifyFileSigner(const std::string& path) { return verifyFileSigner(path, originSettings()); }

bool isTrustedHostApplication() {
  static std::once_flag once;
  static bool trusted = false;
  // A failed readlink also uses up the one run: the result stays false and is not tried again.
  std::call_once(once, [] {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 0) {
      LOG(LS_WARNING) << "GetModuleFileName failed: " << errno;
      return;
    }
    // readlink does not terminate the text, so the path is built from the returned length.
    const std::string path(buffer, size_t(length));
    trusted = verifyFileSigner(path);
    if (trusted)
      LOG(LS_INFO) << "Win app name:" << path << " signature verification success.";
    else
      LOG(LS_INFO) << "Win app name:" << path << " failed to verify application signature.";
  });
  return trusted;
}

}  // namespace KST
