// A client's description of its host and platform: defaults from the platform texts, a
// client type the host may pick, and free key/value pairs the host adds.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "voice/api/NumberText.h"

namespace OVConferenceClient {

const char* ClientTypeName(uint32_t type);
const char* OsTypeName(uint32_t type);

struct SystemInformation {
  uint32_t clientType = 0;
  uint32_t osType = 0;
  std::string libraryVersion;
  std::string osVersion;
  std::string fingerprint;
  std::string osAddressSize;
  std::string libraryAddressSize;
  std::string architecture;
  std::map<std::string, std::string> customFields;

  // Client type 0, OS type 0, "2.8.1", the platform's texts, "x64", no custom pairs.
  static SystemInformation Defaults();
  // One "Key:{value}" line per field, as state dumps show it.
  std::string DumpText() const;
  // The custom pairs as "key": "value" joined by ", ".
  std::string CustomFieldsText() const;
  bool HasFingerprint() const { return osType == 0 || osType == 1 || osType == 3 || osType == 4; }
};

}  // namespace OVConferenceClient
