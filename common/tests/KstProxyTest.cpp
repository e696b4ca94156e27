// Proxy detection from the environment and the detection address of a SIP URI.
#include "common/kstproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ProxyDetection, DetectionAddressOfASipUri) {
  const std::pair<const char*, const char*> rows[] = {
      {"sip:room@host.d:5061;transport=tls", "https://host.d:5061"},
      {"sips:room@host.d:5061;transport=tls", "https://host.d:5061"},
      {"sip:room@host.d", "https://host.d"},
      {"https://example.test/x", "https://example.test/x"},
      {"sip:host", ""},
      {"sip:a@b@c;x", "https://b@c"},
  };
  for (auto [uri, address] : rows) EXPECT_EQ(KST::proxyDetectionAddress(uri), address) << uri;
}

// Sets the proxy variables for one test and restores an empty environment after it.
class ProxyEnvironment : public ::testing::Test {
 protected:
  // Clearing beforehand as well keeps proxy variables inherited from the shell out of the first
  // check.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
  }
};

TEST_F(ProxyEnvironment, SettingsBecomeTagsAndTheProxyForAnAddress) {
  // The old content shows that the tags are overwritten: with no settings the call still succeeds
  // and leaves them empty.
  std::string tags = "stale";
  EXPECT_TRUE(KST::readUserProxyConfig(tags));
  EXPECT_EQ(tags, "");
  std::string proxy;
  EXPECT_FALSE(KST::detectWinProxySettings(proxy, "https://sip.example.test:5061"));

  setenv("https_proxy", "http://user:pw@proxy.test:3128/", 1);
  // The entry with a leading dot covers internal.test and names below it, but not
  // notinternal.test. The blank after the comma is ignored.
  setenv("no_proxy", "localhost, .internal.test,10.1.2.3", 1);
  EXPECT_TRUE(KST::readUserProxyConfig(tags));
  EXPECT_EQ(tags, "[manual:1]/[bypass:1]/");
  EXPECT_TRUE(KST::detectWinProxySettings(proxy, "https://sip.example.test:5061"));
  EXPECT_EQ(proxy, "proxy.test:3128");  // no credentials, scheme or path
  for (const char* bypassed : {"https://a.internal.test:443", "https://internal.test", "https://10.1.2.3:5061"}) {
    // Emptied so that a result left from the previous address cannot pass the check. A bypassed
    // address still returns true, with "DIRECT" as the answer.
    proxy.clear();
    EXPECT_TRUE(KST::detectWinProxySettings(proxy, bypassed));
    EXPECT_EQ(proxy, "DIRECT") << bypassed;
  }
  proxy.clear();
  EXPECT_TRUE(KST::detectWinProxySettings(proxy, "https://notinternal.test"));
  EXPECT_EQ(proxy, "proxy.test:3128");

  unsetenv("https_proxy");
  // A value of blanks alone counts as no proxy.
  setenv("HTTP_PROXY", "   ", 1);
  proxy.clear();
  EXPECT_FALSE(KST::detectWinProxySettings(proxy, "https://sip.example.test"));
}

TEST(ProxyProbe, AProxyThatDoesNotListenIsNeitherAskingNorAccepting) {
  // Port 1 on loopback refuses at once: no tunnel answer at all.
  EXPECT_FALSE(KST::isProxyAuthRequired("https://sip.example.test:5061", "127.0.0.1:1"));
  // A failed connection gives false from both probes, so false from isProxyAuthRequired alone does
  // not show that the proxy is reachable.
  EXPECT_FALSE(KST::isProxyAuthCredentialsValid("https://sip.example.test:5061", "127.0.0.1:1", "u:p"));
}

}  // namespace
