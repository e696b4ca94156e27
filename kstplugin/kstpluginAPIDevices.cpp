// Devices, local media and getUserMedia of the main script object.
#include "kstpluginAPI.h"

std::int32_t kstpluginAPI::enumerateScreenDevices(const FB::JSObjectPtr&, std::optional<std::int32_t>,
                                                  std::optional<std::int32_t>) {
  notAvailableYet("enumerateScreenDevices");
}

std::int32_t kstpluginAPI::enumerateApplications(const FB::JSObjectPtr&, std::optional<std::int32_t>,
                                                 std::optional<std::int32_t>) {
  notAvailableYet("enumerateApplications");
}

bool kstpluginAPI::isAppSharingSupported() {
  notAvailableYet("isAppSharingSupported");
}

bool kstpluginAPI::isAppSharingSupported2() {
  notAvailableYet("isAppSharingSupported2");
}

std::int32_t kstpluginAPI::getUserMedia(const std::vector<std::string>&, const FB::JSObjectPtr&,
                                        const FB::JSObjectPtr&) {
  notAvailableYet("getUserMedia");
}

void kstpluginAPI::localDevicesChange(const FB::JSObjectPtr&) {
  notAvailableYet("localDevicesChange");
}

std::string kstpluginAPI::getScreenCapturerDeviceName() {
  notAvailableYet("getScreenCapturerDeviceName");
}

std::string kstpluginAPI::getScreenCapturerDeviceID() {
  notAvailableYet("getScreenCapturerDeviceID");
}

// Result handlers of the queue thread.
void kstpluginAPI::CreateLocalStream(std::int32_t, std::int32_t) {}
void kstpluginAPI::set_enumerateLocalDevices(const std::vector<DeviceEntry>&, const std::vector<DeviceEntry>&,
                                             const std::vector<DeviceEntry>&) {}
void kstpluginAPI::sendScreenList(const std::vector<ShareSourceInfo>&) {}
void kstpluginAPI::sendApplicationList(const std::vector<ShareSourceInfo>&) {}
