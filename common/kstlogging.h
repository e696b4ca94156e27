// Setting up the plug-in's log: the log file's name and folder housekeeping, and the
// once-per-process configuration that the plug-in objects run when they are created.
#pragma once

#include <string>

namespace KST {

// The maker folder of an earlier release, removed from the per-user base folder.
inline constexpr char kLegacyMakerFolder[] = "KestrinPlugin";
// Files in the logs folder last written longer ago than this are deleted (7 days).
inline constexpr long long kLogMaxAgeSeconds = 604800;

// <logs folder>/<base name>.<seconds since 1970>_<process id>.<extension>. Removes the
// earlier release's maker folder, deletes old files from the logs folder or creates it
// (throwing std::filesystem::filesystem_error when it cannot).
std::string makeLogFilePath(const std::string& baseName, const std::string& extension);

// When logging is not configured yet: a new log file "kstplugin.<seconds>_<pid>.log" with
// the options "info file none debug thread encrypt", then the configured flag is set.
void initLogging();

}  // namespace KST
