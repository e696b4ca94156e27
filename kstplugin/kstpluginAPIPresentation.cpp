// Presentation, remote desktop control and token methods of the main script object.
#include "kstpluginAPI.h"

void kstpluginAPI::tokenRequest(const FB::JSObjectPtr&, const FB::JSObjectPtr&) {
  notAvailableYet("tokenRequest");
}

void kstpluginAPI::tokenRelease() {
  notAvailableYet("tokenRelease");
}

std::int32_t kstpluginAPI::setPresentationRatio(float) {
  notAvailableYet("setPresentationRatio");
}

void kstpluginAPI::presentationStart(std::optional<std::string>, std::optional<std::string>,
                                     std::optional<std::uint64_t>) {
  notAvailableYet("presentationStart");
}

void kstpluginAPI::presentationStart2(const std::string&, const std::string&, std::optional<std::string>) {
  notAvailableYet("presentationStart2");
}

void kstpluginAPI::presentationStop() {
  notAvailableYet("presentationStop");
}

std::int32_t kstpluginAPI::enableTCPPresentation(bool) {
  notAvailableYet("enableTCPPresentation");
}

void kstpluginAPI::setFocusApp(std::optional<std::string>) {
  notAvailableYet("setFocusApp");
}

void kstpluginAPI::startPresentationSession() {
  notAvailableYet("startPresentationSession");
}

void kstpluginAPI::stopPresentationSession() {
  notAvailableYet("stopPresentationSession");
}

bool kstpluginAPI::checkCapability(const std::string&) {
  notAvailableYet("checkCapability");
}

void kstpluginAPI::rdcRequest(const std::string&) {
  notAvailableYet("rdcRequest");
}

void kstpluginAPI::rdcRelease(const std::string&) {
  notAvailableYet("rdcRelease");
}

void kstpluginAPI::rdcGrantStatus(const std::string&, const std::string&) {
  notAvailableYet("rdcGrantStatus");
}

void kstpluginAPI::rdcPause() {
  notAvailableYet("rdcPause");
}

void kstpluginAPI::rdcResume() {
  notAvailableYet("rdcResume");
}

void kstpluginAPI::setDeviceState(std::uint16_t, bool) {
  notAvailableYet("setDeviceState");
}
