/*
 * Names the numeric client and OS types and builds the texts of a host description. Defaults fills
 * a record from the platform functions, CustomFieldsText joins the host's own pairs, and DumpText
 * combines both with the type names into lines.
 */
#include "voice/api/SystemInformationFields.h"

#include <cstdio>

#include "voice/client/EventRecord.h"
#include "voice/client/SystemInformation.h"

namespace OVConferenceClient {

const char* ClientTypeName(uint32_t type) {
  static const char* const names[] = {"Desktop", "Web Plug-In", "Mobile", "OVCP"};
  // The type is unsigned, so one upper bound is enough; it must grow with the table. Type 2 gives
  // "Mobile", type 4 gives "Unknown".
  return type < 4 ? names[type] : "Unknown";
}

const char* OsTypeName(uint32_t type) {
  static const char* const names[] = {"Windows", "OS X", "Linux", "Android", "iOS"};
  return type < 5 ? names[type] : "Unknown";
}

SystemInformation SystemInformation::Defaults() {
  SystemInformation info;
  info.libraryVersion = "2.8.1";
  info.osVersion = OVCL::osVersionNumber();
  info.fingerprint = "Microsoft " + OVCL::osVersionName() + " (" + OVCL::osEdition() +
                     ", service pack version: " + OVCL::osServicePackVersion() + ")";
  info.osAddressSize = OVCL::osAddressSize();
  info.libraryAddressSize = OVCL::libraryAddressSize();
  info.architecture = "x64";
  return info;
}

std::string SystemInformation::CustomFieldsText() const {
  std::string text;
  for (const auto& [key, value] : customFields) {
    // The separator goes before each pair but the first, so an empty map gives an empty text.
    // Pairs come out in key order, as std::map keeps them.
    if (!text.empty()) text += ", ";
    text += "\"" + EscapeJsonString(key) + "\": \"" + EscapeJsonString(value) + "\"";
  }
  return text;
}

std::string SystemInformation::DumpText() const {
  using OVCL::EventRecord::addField;
  std::string text;
  text += addField("ClientType", ClientTypeName(clientType)) + "\n";
  text += addField("OSName", OsTypeName(osType)) + "\n";
  text += addField("OSVersion", osVersion) + "\n";
  text += addField("OSAddressSize", osAddressSize) + "\n";
  text += addField("LibraryAddressSize", libraryAddressSize) + "\n";
  text += addField("Architecture", architecture) + "\n";
  // OS type 2 (Linux) fails HasFingerprint, so its line reads "Unknown" even when the fingerprint
  // text is filled.
  text += addField("Fingerprint", HasFingerprint() ? fingerprint : "Unknown") + "\n";
  text += addField("CustomFields", CustomFieldsText()) + "\n";
  return text;
}

}  // namespace OVConferenceClient
