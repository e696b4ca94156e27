/*
 * Decides from the page's address, or else from the host program, whether a page may script the
 * plug-in, and records a refusal as the plug-in's script access error. The check at creation only
 * records it; the check at attach also throws to its caller.
 */
#include "PageGate.h"

#include "OriginGate.h"

namespace KST {

std::string pageLocation(const FB::BrowserHostPtr& host) {
  if (!host) return {};
  try {
    auto window = host->getDOMWindow();
    return window ? window->getLocation() : std::string();
  } catch (const std::exception&) {
    // A browser error gives an empty address, which isPageAccepted then judges like any other.
    return {};
  }
}

bool isPageAccepted(const std::string& location) {
  return isAllowedOrigin(location) || isTrustedHostApplication();
}

}  // namespace KST

#include "FB/PluginCore.h"
#include "talk/base/logging.h"

namespace KST {

void judgePageAtCreation(FB::PluginCore& plugin) {
  if (isPageAccepted(pageLocation(plugin.getHost()))) plugin.setScriptAccessError(std::nullopt);
  else plugin.setScriptAccessError(std::string(kGateRefusedText));
}

void applyAttachGate(FB::PluginCore& plugin, FB::PluginWindow* window) {
  applyAttachGate(plugin, window, isPageAccepted(pageLocation(plugin.getHost())));
}

void applyAttachGate(FB::PluginCore& plugin, FB::PluginWindow* window, bool accepted) {
  if (accepted) {
    plugin.setScriptAccessError(std::nullopt);
    LOG(LS_INFO) << "Site is VALID " << static_cast<const void*>(window);
    return;
  }
  LOG(LS_INFO) << "Site is INVALID " << static_cast<const void*>(window);
  // Set before the throw, so script calls stay refused after the exception has gone.
  plugin.setScriptAccessError(std::string(kGateRefusedText));
  throw FB::script_error(kGateRefusedText);
}

}  // namespace KST
