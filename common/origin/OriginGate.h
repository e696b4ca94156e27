// Whether the plug-in serves a page: the page's address must belong to one of the
// maker's domains, or the program hosting the plug-in must carry the maker's signature.
#pragma once

#include <string>
#include <vector>

namespace KST {

// The deployment's trust settings. Each can be overridden by an environment variable:
// KST_ALLOWED_DOMAINS (comma-separated), KST_SIGNER_NAME, KST_SIGNER_THUMBPRINTS
// (comma-separated, each "AB CD ..." as 20 upper-case byte pairs).
struct OriginSettings {
  std::vector<std::string> allowedDomains;
  std::string signerName;
  std::vector<std::string> thumbprints;
};
OriginSettings defaultOriginSettings();
// The settings in force: the defaults with the environment's overrides.
const OriginSettings& originSettings();

// The host of an address ("scheme://[user@]host[:port]/..."), or empty when it has none.
std::string hostOfAddress(const std::string& address);

// True for an https address whose host, named without a port, is one of the domains or a
// well-formed sub-domain of one.
bool isAllowedOrigin(const std::string& address, const std::vector<std::string>& domains);
bool isAllowedOrigin(const std::string& address);

// True when `path` has a valid detached signature beside it (path + ".p7s", CMS, DER or
// PEM) made by a certificate with the signer name and one of the thumbprints.
bool verifyFileSigner(const std::string& path, const OriginSettings& settings);
bool verifyFileSigner(const std::string& path);

// The signer test of the program that loaded the plug-in, taken once per process.
bool isTrustedHostApplication();

// SHA-1 thumbprint text of a DER certificate: "AB CD ..." (59 characters).
std::string thumbprintOf(const unsigned char* der, size_t length);

}  // namespace KST
