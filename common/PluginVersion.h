// The plug-in's version and the MIME types it registers.
#pragma once

namespace KST {

inline constexpr const char* kPluginVersion = "2.240.19.5";
inline constexpr const char* kPluginName = "Kestrin Video Plugin";

// "MIME type::description;" per type, in registration order.
inline constexpr const char* kMimeDescription =
    "application/x-kstplugin,version=2.240.19.5::Kestrin Video Plugin;"
    "application/x-kstpluginslave,version=2.240.19.5::Kestrin Video Support Plugin;"
    "application/x-kstloguploader,version=2.240.19.5::Kestrin Diagnostic Plugin;"
    "application/x-kstplugin::Kestrin Video Plugin;"
    "application/x-kstpluginslave::Kestrin Video Support Plugin;"
    "application/x-kstloguploader::Kestrin Diagnostic Plugin;";

}  // namespace KST
