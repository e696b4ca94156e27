/*
 * Turns a Windows version record into readable texts: name, edition, service pack, build and a
 * one-line description. The name comes from a table searched from top to bottom, the edition from
 * a map keyed by product type. makeSystemInformation combines both and depends only on its
 * arguments, so it can be called with any record. The accessors at the end share one result, built
 * on first use from the record that rtlGetVersion returns.
 */
#include "voice/client/SystemInformation.h"

#include <cstdio>
#include <map>

namespace OVCL {
namespace {

// The product type Windows reports for a workstation; domain controllers and servers have other
// values, so the table tests only for equal or not equal.
constexpr uint8_t kWorkstation = 1;
constexpr uint16_t kHomeServerSuite = 0x8000;

// The extra condition a row can set once major and minor match. It is needed because client and
// server releases share version numbers, as 6.1 does for Windows 7 and Windows Server 2008 R2.
enum class Test { ProductIs, ProductIsNot, SuiteIs, SuiteIsNot, Always };

struct VersionRow {
  uint32_t major;
  uint32_t minor;
  Test test;
  const char* name;
};

// The first matching row wins, so order matters where conditions overlap. For 5.2 the suite row
// must come before the workstation row, and both before the Always row, which would otherwise hide
// them. A 5.2 record with product type 3 and suite mask 0 fails the first two and becomes "Windows
// Server 2003".
const VersionRow kVersionRows[] = {
    {10, 0, Test::ProductIs, "Windows 10"},
    {10, 0, Test::ProductIsNot, "Windows Server 2016"},
    {6, 3, Test::ProductIs, "Windows 8.1"},
    {6, 3, Test::ProductIsNot, "Windows Server 2012 R2"},
    {6, 2, Test::ProductIs, "Windows 8"},
    {6, 2, Test::ProductIsNot, "Windows Server 2012"},
    {6, 1, Test::ProductIs, "Windows 7"},
    {6, 1, Test::ProductIsNot, "Windows Server 2008 R2"},
    {6, 0, Test::ProductIsNot, "Windows Server 2008"},
    {6, 0, Test::ProductIs, "Windows Vista"},
    {5, 2, Test::SuiteIs, "Windows Home Server"},
    {5, 2, Test::ProductIs, "Windows XP Professional x64 Edition"},
    {5, 2, Test::Always, "Windows Server 2003"},
    {5, 1, Test::Always, "Windows XP"},
    {5, 0, Test::Always, "Windows 2000"},
};

bool Applies(const VersionRow& row, const VersionRecord& record) {
  if (row.major != record.major || row.minor != record.minor) return false;
  switch (row.test) {
    case Test::ProductIs: return record.productType == kWorkstation;
    case Test::ProductIsNot: return record.productType != kWorkstation;
    case Test::SuiteIs: return record.suiteMask == kHomeServerSuite;
    case Test::SuiteIsNot: return record.suiteMask != kHomeServerSuite;
    case Test::Always: return true;
  }
  // Reached only if row.test holds a value outside the enumeration; such a row matches nothing.
  return false;
}

// The keys are the product type numbers of the Windows GetProductInfo call. They have gaps, for
// example at 57 and 65, so a lookup must allow for a missing key. The map is a function-local
// static: it is built on the first call, and that is thread-safe.
const std::map<uint32_t, const char*>& EditionNames() {
  static const std::map<uint32_t, const char*> names = {
      {0, "An unknown product"},
      {1, "Ultimate"},
      {2, "Home Basic"},
      {3, "Home Premium"},
      {4, "Enterprise"},
      {5, "Home Basic N"},
      {6, "Business"},
      {7, "Server Standard"},
      {8, "Server Datacenter (full installation)"},
      {9, "Windows Small Business Server"},
      {10, "Server Enterprise (full installation)"},
      {11, "Starter"},
      {12, "Server Datacenter (core installation)"},
      {13, "Server Standard (core installation)"},
      {14, "Server Enterprise (core installation)"},
      {15, "Server Enterprise for Itanium-based Systems"},
      {16, "Business N"},
      {17, "Web Server (full installation)"},
      {18, "HPC Edition"},
      {19, "Windows Storage Server 2008 R2 Essentials"},
      {20, "Storage Server Express"},
      {21, "Storage Server Standard"},
      {22, "Storage Server Workgroup"},
      {23, "Storage Server Enterprise"},
      {24, "for Windows Essential Server Solutions"},
      {25, "Small Business Server Premium"},
      {26, "Home Premium N"},
      {27, "Enterprise N"},
      {28, "Ultimate N"},
      {29, "Web Server (core installation)"},
      {30, "Windows Essential Business Server Management Server"},
      {31, "Windows Essential Business Server Security Server"},
      {32, "Windows Essential Business Server Messaging Server"},
      {33, "Server Foundation"},
      {34, "Windows Home Server 2011"},
      {35, "without Hyper-V for Windows Essential Server Solutions"},
      {36, "Server Standard without Hyper-V"},
      {37, "Server Datacenter without Hyper-V (full installation)"},
      {38, "Server Enterprise without Hyper-V (full installation)"},
      {39, "Server Datacenter without Hyper-V (core installation)"},
      {40, "Server Standard without Hyper-V (core installation)"},
      {41, "Server Enterprise without Hyper-V (core installation)"},
      {42, "Microsoft Hyper-V Server"},
      {43, "Storage Server Express (core installation)"},
      {44, "Storage Server Standard (core installation)"},
      {45, "Storage Server Workgroup (core installation)"},
      {46, "Storage Server Enterprise (core installation)"},
      {47, "Starter N"},
      {48, "Professional"},
      {49, "Professional N"},
      {50, "Windows Small Business Server 2011 Essentials"},
      {51, "Server For SB Solutions"},
      {52, "Server Solutions Premium"},
      {53, "Server Solutions Premium (core installation)"},
      {54, "Server For SB Solutions EM"},
      {55, "Server For SB Solutions EM"},
      {56, "Windows MultiPoint Server"},
      {59, "Windows Essential Server Solution Management"},
      {60, "Windows Essential Server Solution Additional"},
      {61, "Windows Essential Server Solution Management SVC"},
      {62, "Windows Essential Server Solution Additional SVC"},
      {63, "Small Business Server Premium (core installation)"},
      {64, "Server Hyper Core V"},
      {66, "Not supported"},
      {67, "Not supported"},
      {68, "Not supported"},
      {69, "Not supported"},
      {70, "Enterprise E"},
      {71, "Not supported"},
      {72, "Enterprise Evaluation"},
      {76, "Windows MultiPoint Server Standard (full installation)"},
      {77, "Windows MultiPoint Server Premium (full installation)"},
      {79, "Server Standard (evaluation installation)"},
      {80, "Server Datacenter (evaluation installation)"},
      {84, "Enterprise N Evaluation"},
      {95, "Storage Server Workgroup (evaluation installation)"},
      {96, "Storage Server Standard (evaluation installation)"},
      {98, "Home N"},
      {99, "Home China"},
      {100, "Home Single Language"},
      {101, "Home"},
      {103, "Professional with Media Center"},
      {104, "Mobile"},
      {121, "Education"},
      {122, "Education N"},
      {123, "IoT Core"},
      {125, "Enterprise 2015 LTSB"},
      {126, "Enterprise 2015 LTSB N"},
      {129, "Enterprise 2015 LTSB Evaluation"},
      {130, "Enterprise 2015 LTSB N Evaluation"},
      {131, "IoT Core Commercial"},
      {133, "Mobile Enterprise"},
  };
  return names;
}

// The format must contain exactly one conversion, as one value is passed. snprintf never writes
// past the 64 bytes and cuts longer output to 63 characters plus the terminator.
std::string Format(const char* format, unsigned long value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Applies the same format to both numbers, so "%lu" with 6 and 1 gives "6.1".
std::string Pair(const char* format, unsigned long a, unsigned long b) { return Format(format, a) + "." + Format(format, b); }

}  // namespace

// Always returns a text, even if no row applies. The remark about a newer system is added only
// above 10.0: 10.1 and 11.0 get it, 4.0 and an all-zero record do not.
std::string windowsVersionName(const VersionRecord& record) {
  for (const VersionRow& row : kVersionRows) {
    if (Applies(row, record)) return row.name;
  }
  std::string name = "Microsoft Windows version is unknown";
  if (record.major > 10 || (record.major == 10 && record.minor > 0)) name += ", probably greater than 10";
  return name;
}

// An id missing from the map gives an empty string, which differs from id 0, listed as "An unknown
// product".
std::string windowsEditionName(uint32_t productType) {
  auto found = EditionNames().find(productType);
  // Both calls return the same static map, which is what makes comparing the iterator with end()
  // valid.
  return found != EditionNames().end() ? found->second : "";
}

SystemInformation makeSystemInformation(const VersionRecord& record, bool wow64, const ProductInfoQuery& productInfo) {
  SystemInformation info;
  info.versionName = windowsVersionName(record);
  // The product type is asked for only from major version 6 on. For older systems the edition
  // stays empty, without even the word "Edition".
  if (record.major > 5) {
    std::optional<uint32_t> type;
    // An empty function object must not be called, hence the test. Without a query, or when it
    // yields no value, the edition reads "Unknown Edition"; with id 48 it reads "Professional
    // Edition".
    if (productInfo) type = productInfo(record.major, record.minor, record.servicePackMajor, record.servicePackMinor);
    info.edition = (type ? windowsEditionName(*type) : std::string("Unknown")) + " Edition";
  }
  // Stops at the first zero unit, or at the end of the array if there is none, so the text needs
  // no terminator. Only the low byte of each UTF-16 unit is kept, which is exact for ASCII.
  for (char16_t unit : record.csdVersion) {
    if (unit == 0) break;
    info.servicePackName += static_cast<char>(unit & 0xff);
  }
  info.servicePackVersion = Format("%d", record.servicePackMajor) + "." + Format("%d", record.servicePackMinor);
  info.versionNumber = Pair("%lu", record.major, record.minor);
  info.buildNumber = Format("%lu", record.buildNumber);
  info.osAddressSize = wow64 ? "64 bit" : "32 bit";
  // Decided when the library is built: the pointer size is that of this code, independent of the
  // record.
  info.libraryAddressSize = sizeof(void*) == 8 ? "64 bit" : "32 bit";
  // Must come after the fields it joins have been set. Windows 7 with product type 48 and wow64
  // set begins "Microsoft Windows 7 Professional Edition 64 bit".
  info.description = "Microsoft " + info.versionName + " " + info.edition + " " + info.osAddressSize +
                     ", service pack: " + info.servicePackVersion;
  return info;
}

// There is no version query here: the record stays zero as when the query is missing.
VersionRecord rtlGetVersion() { return VersionRecord{}; }

// A constant, so the shared information takes the "32 bit" branch for osAddressSize.
bool isWow64() { return false; }

const SystemInformation& systemInformation() {
  // Built once, on the first call of any accessor, and never refreshed. The null query is harmless
  // because makeSystemInformation tests it before use. With the zero record the version number is
  // "0.0", the build number "0" and the edition empty.
  static const SystemInformation info = makeSystemInformation(rtlGetVersion(), isWow64(), nullptr);
  return info;
}

// This and the accessors below return references into the shared static object. They stay valid
// until the program shuts down, so callers may keep them without a copy, but should not use them
// from destructors of other statics that may run later.
const std::string& osVersionName() { return systemInformation().versionName; }
const std::string& osVersionNumber() { return systemInformation().versionNumber; }
const std::string& osEdition() { return systemInformation().edition; }
const std::string& osServicePackName() { return systemInformation().servicePackName; }
const std::string& osServicePackVersion() { return systemInformation().servicePackVersion; }
const std::string& osBuildNumber() { return systemInformation().buildNumber; }
const std::string& osAddressSize() { return systemInformation().osAddressSize; }
const std::string& libraryAddressSize() { return systemInformation().libraryAddressSize; }
const std::string& systemDescription() { return systemInformation().description; }

}  // namespace OVCL
