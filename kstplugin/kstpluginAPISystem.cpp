// System queries of the main script object.
#include "kstpluginAPI.h"

std::string kstpluginAPI::getDotNetVersions() {
  notAvailableYet("getDotNetVersions");
}

std::string kstpluginAPI::getUserPrivilege() {
  notAvailableYet("getUserPrivilege");
}

std::string kstpluginAPI::getUACSettingForSystem() {
  notAvailableYet("getUACSettingForSystem");
}
