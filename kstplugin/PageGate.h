// The page-origin gate as the plug-in objects apply it.
#pragma once

#include "FB/BrowserHost.h"

namespace KST {

inline constexpr const char* kGateRefusedText = "File corrupted. Try re-installing the plugin.";

// The page's address as the browser reports it; empty when it cannot be read.
std::string pageLocation(const FB::BrowserHostPtr& host);
// The page is served when its address is one of the maker's, or else when the host
// program carries the maker's signature.
bool isPageAccepted(const std::string& location);

}  // namespace KST

namespace FB {
class PluginCore;
class PluginWindow;
}  // namespace FB

namespace KST {

// Judges the page when instance `plugin` is created: a refused page gets the gate's
// script error from every script call, even before its window is attached.
void judgePageAtCreation(FB::PluginCore& plugin);

// The gate on an attach of `window` once `accepted` is decided: logs "Site is VALID " and
// returns, or logs "Site is INVALID ", keeps scripting refused and raises the gate's script error.
void applyAttachGate(FB::PluginCore& plugin, FB::PluginWindow* window, bool accepted);
// The same with the page judged by isPageAccepted.
void applyAttachGate(FB::PluginCore& plugin, FB::PluginWindow* window);

}  // namespace KST
