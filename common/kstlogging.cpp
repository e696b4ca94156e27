/*
 * Chooses the log file's path, tidies the disk on the way and starts the logger with it.
 * initLogging does nothing once logging is configured; otherwise makeLogFilePath removes the
 * legacy folder, then either prunes old logs or creates the logs folder. Failed removals are
 * reported and do not stop the set-up.
 */
#include "common/kstlogging.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <vector>

#include "common/ksthelpers.h"
#include "platform/Clock.h"
#include "platform/KnownFolders.h"
#include "platform/ProcessIds.h"
#include "talk/base/logging.h"

namespace KST {
namespace {

// Logging is not set up yet when these run, so failures go to the standard error stream.
void reportFailure() {
  std::cerr << "Placeholder Error String" << std::endl;
}

void removeLegacyMakerFolder() {
  std::error_code ec;
  const std::filesystem::path legacy = kst::platform::knownFolders().localAppDataLow() + kLegacyMakerFolder;
  // Usually there is nothing to remove; a missing folder, or one that cannot be examined, ends
  // here without a report.
  if (!std::filesystem::is_directory(legacy, ec)) return;
  std::filesystem::remove_all(legacy, ec);
  if (ec) reportFailure();
}

void deleteOldLogs(const std::string& folder, std::int64_t now) {
  struct File {
    std::filesystem::path path;
    std::int64_t written;
  };
  std::vector<File> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped and neither it nor its target is
    // deleted.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({entry.path(), static_cast<std::int64_t>(st.st_mtime)});
  }
  // Oldest first, so removal runs in order of age. Collecting the files beforehand also keeps the
  // folder unchanged while it is being listed.
  std::stable_sort(files.begin(), files.end(),
                   [](const File& a, const File& b) { return a.written < b.written; });
  for (const auto& file : files) {
    // A file exactly at the age limit is kept.
    if (file.written >= now - kLogMaxAgeSeconds) continue;
    std::error_code removeError;
    // remove returns false without an error when the file has already gone; that counts as a
    // failure too.
    if (!std::filesystem::remove(file.path, removeError) || removeError) reportFailure();
  }
}

}  // namespace

std::string makeLogFilePath(const std::string& baseName, const std::string& extension) {
  removeLegacyMakerFolder();
  const std::string logs = getLogsFolder();
  const std::int64_t now = kst::platform::clock().unixSeconds();
  // Time and process id keep concurrent processes apart, as in "kstplugin.1700000000_4321.log".
  const std::string name = baseName + "." + std::to_string(now) + "_" +
                           std::to_string(kst::platform::processIds().currentProcessId()) + "." + extension;
  if (std::filesystem::is_directory(logs)) {
    deleteOldLogs(logs, now);
  } else {
    std::filesystem::create_directories(logs);
  }
  return logs + "/" + name;
}

void initLogging() {
  if (talk_base::LogMessage::IsConfigured()) return;
  // Outside the protected part: a path that cannot be made reaches the caller.
  const std::string path = makeLogFilePath("kstplugin", "log");
  try {
    talk_base::LogMessage::ConfigureLogging("info file none debug thread encrypt", path.c_str());
  } catch (...) {
    return;  // stays unconfigured; the next plug-in object tries again
  }
  // Set only after ConfigureLogging has returned, since this flag makes later calls leave at the
  // top.
  talk_base::LogMessage::SetConfigured(true);
}

}  // namespace KST
