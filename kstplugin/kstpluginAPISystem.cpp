// System queries of the main script object.
#include "Win/winUtils.h"
#include "kstpluginAPI.h"
#include "talk/base/logging.h"

std::string kstpluginAPI::getUserPrivilege() {
  const std::string answer(privilegeText(queryUserPrivilege().state));
  LOG(LS_INFO) << "kstpluginAPI::getUserPrivilege" << ": " << answer;
  return answer;
}

std::string kstpluginAPI::getUACSettingForSystem() {
  // Only a local holder for the text; its other fields play no part here.
  UserPrivilege privilege;
  privilege.uacSettings = uacSettingsJson(queryUacPolicy());
  LOG(LS_INFO) << "kstpluginAPI::getUACSettingForSystem" << ": " << privilege.uacSettings;
  return privilege.uacSettings;
}

std::string kstpluginAPI::getDotNetVersions() {
  const std::string versions = getDotNetVersionsText();
  // An empty result is returned like any other but leaves no log line, so a silent log means that
  // no version text was found.
  if (!versions.empty()) LOG(LS_INFO) << "kstpluginAPI::getDotNetVersions" << " " << versions;
  return versions;
}
