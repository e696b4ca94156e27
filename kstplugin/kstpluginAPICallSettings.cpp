// Call settings, remote-event subscriptions and utility methods of the main script object.
#include "kstpluginAPI.h"

std::string kstpluginAPI::echo(const std::string&) {
  notAvailableYet("echo");
}

void kstpluginAPI::jsLog(const std::string&) {
  notAvailableYet("jsLog");
}

void kstpluginAPI::updatePlugin(const std::string&, const FB::JSObjectPtr&, const FB::JSObjectPtr&,
                                const FB::JSObjectPtr&) {
  notAvailableYet("updatePlugin");
}

void kstpluginAPI::setUiInfo(const std::string&) {
  notAvailableYet("setUiInfo");
}

std::int32_t kstpluginAPI::isXPVersionSupported() {
  notAvailableYet("isXPVersionSupported");
}

void kstpluginAPI::setLogLevel(std::uint32_t) {
  notAvailableYet("setLogLevel");
}

void kstpluginAPI::setPJLogLevel(std::int32_t) {
  notAvailableYet("setPJLogLevel");
}

void kstpluginAPI::invokeBrowserFullScreenShortcut() {
  notAvailableYet("invokeBrowserFullScreenShortcut");
}

void kstpluginAPI::detectProxy(const std::string&) {
  notAvailableYet("detectProxy");
}

std::int32_t kstpluginAPI::registerRemoteEvent(const std::string&, std::uint32_t, const std::string&,
                                               const std::string&) {
  notAvailableYet("registerRemoteEvent");
}

std::int32_t kstpluginAPI::subscribeRemoteEvent(const std::string&, const std::string&) {
  notAvailableYet("subscribeRemoteEvent");
}

std::int32_t kstpluginAPI::unSubscribeRemoteEvent(const std::string&) {
  notAvailableYet("unSubscribeRemoteEvent");
}

void kstpluginAPI::setMaxBandwidth(std::int32_t) {
  notAvailableYet("setMaxBandwidth");
}

void kstpluginAPI::setMeetingInfo(const std::string&, const std::string&) {
  notAvailableYet("setMeetingInfo");
}

std::int32_t kstpluginAPI::setDelayBandwidth(bool) {
  notAvailableYet("setDelayBandwidth");
}

void kstpluginAPI::setSingleStream(bool) {
  notAvailableYet("setSingleStream");
}

std::string kstpluginAPI::getPackageType() {
  notAvailableYet("getPackageType");
}

void kstpluginAPI::enableVP8(bool) {
  notAvailableYet("enableVP8");
}

std::int32_t kstpluginAPI::enableMediaStreams(bool, bool, bool, bool) {
  notAvailableYet("enableMediaStreams");
}

std::int32_t kstpluginAPI::setGracefulEventNotificationFilter(const FB::JSObjectPtr&) {
  notAvailableYet("setGracefulEventNotificationFilter");
}

std::int32_t kstpluginAPI::setGracefulEventNotification(const std::string&) {
  notAvailableYet("setGracefulEventNotification");
}

std::string kstpluginAPI::getInstallType() {
  notAvailableYet("getInstallType");
}

std::int32_t kstpluginAPI::setCustomConfigXML(const std::string&) {
  notAvailableYet("setCustomConfigXML");
}
