/*
 * Checks how a Windows version record becomes the name, edition, service pack, address size and
 * description strings. Hand-made records go through windowsVersionName for the name alone, or
 * through makeSystemInformation together with a 64-bit flag and a product-type query for the full
 * set. The last test instead uses the shared systemInformation() object and the functions that
 * return single values. It expects the results of a record left at its defaults, so it holds where
 * no Windows version can be queried.
 */
#include <gtest/gtest.h>

#include <thread>

#include "voice/client/SystemInformation.h"

namespace OVCL {
namespace {

VersionRecord Version(uint32_t major, uint32_t minor, uint8_t productType, uint16_t suiteMask = 0) {
  VersionRecord record;
  record.major = major;
  record.minor = minor;
  record.productType = productType;
  record.suiteMask = suiteMask;
  return record;
}

TEST(OvclSystemInformation, VersionRows) {
  struct Case {
    VersionRecord record;
    const char* name;
  } cases[] = {
      {Version(10, 0, 1), "Windows 10"},
      {Version(10, 0, 3), "Windows Server 2016"},
      {Version(6, 4, 1), "Microsoft Windows version is unknown"},
      {Version(10, 1, 1), "Microsoft Windows version is unknown, probably greater than 10"},
      {Version(11, 0, 1), "Microsoft Windows version is unknown, probably greater than 10"},
      {Version(5, 2, 3, 0x8000), "Windows Home Server"},
      {Version(5, 2, 1, 0x8010), "Windows XP Professional x64 Edition"},
      {Version(5, 2, 3, 0x8010), "Windows Server 2003"},
      {Version(6, 0, 1), "Windows Vista"},
      {Version(6, 0, 2), "Windows Server 2008"},
      {Version(5, 0, 0), "Windows 2000"},
      {VersionRecord{}, "Microsoft Windows version is unknown"},
  };
  // Version 5.2 needs both the product type and the suite mask. With type 3, 0x8000 gives Windows
  // Home Server, but 0x8010, which contains that bit, gives Windows Server 2003, so testing the
  // bit alone would choose wrongly.
  for (const Case& c : cases) {
    EXPECT_EQ(windowsVersionName(c.record), c.name) << c.record.major << "." << c.record.minor;
  }
}

TEST(OvclSystemInformation, EditionsAndDescription) {
  // Stands in for the product-type query: it ignores the four version numbers and answers with the
  // given type.
  auto product = [](uint32_t type) {
    return [type](uint32_t, uint32_t, uint32_t, uint32_t) { return std::optional<uint32_t>(type); };
  };
  VersionRecord ten = Version(10, 0, 1);
  ten.buildNumber = 19045;
  ten.servicePackMajor = 1;
  const char16_t csd[] = u"Service Pack \u0131";  // a unit above 0xff keeps its low byte
  // std::end takes in the terminating zero. The last character, 0x0131, is narrowed to 0x31, the
  // digit 1, hence "Service Pack 1" below.
  std::copy(std::begin(csd), std::end(csd), ten.csdVersion);
  SystemInformation info = makeSystemInformation(ten, true, product(48));
  EXPECT_EQ(info.edition, "Professional Edition");
  EXPECT_EQ(info.versionNumber, "10.0");
  EXPECT_EQ(info.buildNumber, "19045");
  EXPECT_EQ(info.servicePackVersion, "1.0");
  EXPECT_EQ(info.servicePackName, "Service Pack 1");
  EXPECT_EQ(info.osAddressSize, "64 bit");
  EXPECT_EQ(info.description, "Microsoft Windows 10 Professional Edition 64 bit, service pack: 1.0");

  // Type 57 yields no name, so just the suffix with its leading blank remains; having no query
  // function at all is a separate case with its own text.
  EXPECT_EQ(makeSystemInformation(ten, false, product(57)).edition, " Edition");
  EXPECT_EQ(makeSystemInformation(ten, false, nullptr).edition, "Unknown Edition");
  EXPECT_EQ(windowsEditionName(55), "Server For SB Solutions EM");
  EXPECT_EQ(windowsEditionName(134), "");

  // Version 5 has no edition: two blanks before the address size.
  SystemInformation xp = makeSystemInformation(Version(5, 1, 1), false, product(48));
  EXPECT_EQ(xp.edition, "");
  EXPECT_EQ(xp.description, "Microsoft Windows XP  32 bit, service pack: 0.0");
}

TEST(OvclSystemInformation, ThisSystemReadsAsAMissingVersionQuery) {
  const SystemInformation* first = nullptr;
  // Two threads may make the first call at the same time, and both must get the same object. The
  // join comes before the pointer is read, as the other thread writes it.
  std::thread other([&first] { first = &systemInformation(); });
  const SystemInformation& info = systemInformation();
  other.join();
  EXPECT_EQ(first, &info);
  EXPECT_EQ(osVersionName(), "Microsoft Windows version is unknown");
  EXPECT_EQ(osVersionNumber(), "0.0");
  EXPECT_EQ(osEdition(), "");
  EXPECT_EQ(osServicePackName(), "");
  EXPECT_EQ(osBuildNumber(), "0");
  EXPECT_FALSE(isWow64());
  EXPECT_EQ(osAddressSize(), "32 bit");
  // This describes the library's own build, independently of the 32 bit reported for the system.
  EXPECT_EQ(libraryAddressSize(), "64 bit");
  EXPECT_EQ(systemDescription(), "Microsoft Microsoft Windows version is unknown  32 bit, service pack: 0.0");
}

}  // namespace
}  // namespace OVCL
