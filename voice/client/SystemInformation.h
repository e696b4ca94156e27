// The texts describing the operating system, gathered once per process for state dumps and
// the client information. This build has no Windows version query, so the record reads as
// when that query is missing: an all-zero version record and no WOW64.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace OVCL {

// The operating system's extended version record.
struct VersionRecord {
  uint32_t size = sizeof(VersionRecord);
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t buildNumber = 0;
  uint32_t platformId = 0;
  char16_t csdVersion[128] = {};
  uint16_t servicePackMajor = 0;
  uint16_t servicePackMinor = 0;
  uint16_t suiteMask = 0;
  uint8_t productType = 0;
};

struct SystemInformation {
  std::string versionName;
  std::string versionNumber;
  std::string edition;
  std::string servicePackName;
  std::string servicePackVersion;
  std::string buildNumber;
  std::string osAddressSize;
  std::string libraryAddressSize;
  std::string description;
};

// The product type of (major, minor, service-pack major, minor); nothing when unavailable.
using ProductInfoQuery = std::function<std::optional<uint32_t>(uint32_t, uint32_t, uint32_t, uint32_t)>;

std::string windowsVersionName(const VersionRecord& record);
// The edition's name for a product type, without the " Edition" suffix; empty when unnamed.
std::string windowsEditionName(uint32_t productType);
SystemInformation makeSystemInformation(const VersionRecord& record, bool wow64, const ProductInfoQuery& productInfo);

VersionRecord rtlGetVersion();
bool isWow64();
// Built on the first call (safely when two threads ask first) and the same object afterwards.
const SystemInformation& systemInformation();

const std::string& osVersionName();
const std::string& osVersionNumber();
const std::string& osEdition();
const std::string& osServicePackName();
const std::string& osServicePackVersion();
const std::string& osBuildNumber();
const std::string& osAddressSize();
const std::string& libraryAddressSize();
const std::string& systemDescription();

}  // namespace OVCL
