// Per-user paths, the plug-in's key-value store names, its variant ("colour") and fixed
// values. Paths are UTF-8 and use '/'; each is recomputed from the base folders and the two
// process-wide texts on every call.
#pragma once

#include <string>

namespace KST {

// Process-wide texts: the plug-in library's full path and the meeting's log name.
void setPluginPath(const std::string& path);
void setLogName(const std::string& name);
std::string getLogName();

// Per-user base folder + "Kestrin" (the low-trust data folder and the local one).
std::string getMakerDataFolder();
std::string getMakerLocalFolder();
// <maker data folder>/kstplugin and its sub-folders logs, downloads and pcaps/.
std::string getDataFolder();
std::string getLogsFolder();
std::string getDownloadsFolder();
// Created when missing (one level; the data folder must exist). Ends with '/'.
std::string getPcapsFolder();
// The plug-in path up to its last '/'; the whole path (and an ERROR line) when it has none.
std::string getPluginFolder();
std::string getUpdaterPath();
std::string getConfigFolder();  // ends with '/'
std::string getConfigXmlPath();
// <logs folder>/<log name>_
std::string getLogFilePrefix();

// Key of a name in the per-user key-value store: "HKCU\Software\Kestrin\" + name.
std::string getRegistryKeyName(const std::string& name);
// Colour 1 puts 'r' before the base name, 2 'g', 3 leaves it; a base already starting with
// "rkst" or "gkst" loses its first letter first. Any other colour: ERROR line, empty name.
std::string getPluginName(const std::string& baseName, int color);
std::string getPluginRegistryKey(int color);
// The value "Uninstall" under the plug-in's key for that colour; empty when missing.
std::string getPluginUninstallValue(int color);
// The value "Uninstall" under getRegistryKeyName(name), as the pages' getVersion methods read
// it; empty when missing or when the key name would not fit 127 characters.
std::string getNamedUninstallValue(const std::string& name);
// 1 for a file name starting "rkstplugi", 2 "gkstplugi", 3 "kstplugin" (any case); else 0
// and an ERROR line.
int getPluginColor(const std::string& fileName);

std::string getPluginVersion();
std::string getInstallType();
std::string getPackageType();
std::string defaultBrowserName();

// The browser's elevation policy exists only on the system the plug-in was first written
// for; here it is never loaded, so this does nothing.
void refreshElevationPolicy();

// The logs folder's regular file written last (of equal times the one listed last), as a
// full path; empty when the folder holds none.
std::string getLatestLogFile();

}  // namespace KST
