// The process-wide event logs: one shared log router with the global log (everything the
// library logs on channels 1 to 10) and the service-provider log, and the archive of earlier
// global logs of this process and of log files earlier runs left in the temporary directory.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "Filum/Util/Log.h"
#include "Filum/Util/LogRouter.h"
#include "voice/client/LogTargets.h"
#include "voice/client/StateDumpEntry.h"

namespace OVCL {

// Earlier global logs, oldest first, kept up to 10 MiB.
class GlobalLogArchive {
 public:
  static constexpr uint32_t kLimit = 0xA00000;

  static GlobalLogArchive& Instance();

  // Drops the oldest entries while the total is over the limit (a lone larger entry stays).
  // Throws OVC::Exception when the entry's file is already listed; the entry stays listed.
  void Add(std::unique_ptr<LogTargetEntry> entry, uint32_t size);
  bool HasPath(const std::string& path) const { return paths_.count(path) != 0; }
  uint64_t Total() const { return total_; }
  size_t Count() const { return entries_.size(); }
  // Each entry rewound, oldest first.
  void AddRewoundTo(StateDumpEntryCollection& collection);

 private:
  std::list<std::pair<std::unique_ptr<LogTargetEntry>, uint32_t>> entries_;
  uint64_t total_ = 0;  // wide enough for a 4 GiB entry beside the limit
  std::set<std::string> paths_;
};

class GlobalLogRouter : public Filum::Util::LogRouter {
 public:
  // Adopts the non-empty global logs earlier runs left in the temporary directory.
  GlobalLogRouter();
  // The global log's text goes into the archive.
  ~GlobalLogRouter();

  int32_t Channel() const { return channel_; }

 private:
  friend class GlobalLog;
  const int32_t channel_;
  std::mutex targetsLock_;
  std::unique_ptr<MemoryLogTarget> globalTarget_;
  std::unique_ptr<MemoryLogTarget> serviceProviderTarget_;
};

// Adopts the global logs of earlier runs from a folder into the archive: only regular files
// of this user with a single link, examined without following links.
void AdoptOldGlobalLogs(const std::string& folder, GlobalLogArchive& archive);

// A handle on the shared router; the last handle released destroys it.
class GlobalLog {
 public:
  GlobalLog();
  GlobalLog(GlobalLog&& other) noexcept;
  ~GlobalLog();
  GlobalLog(const GlobalLog&) = delete;
  GlobalLog& operator=(const GlobalLog&) = delete;
  GlobalLog& operator=(GlobalLog&&) = delete;

  // Each throws std::runtime_error "Invalid GlobalLog." on a moved-from handle.
  GlobalLogRouter* Router();
  // The first level stays in force.
  void CreateGlobalTarget(int32_t level);
  void CreateServiceProviderTarget();
  Filum::Util::LogTarget& GlobalTarget();
  void SetGlobalLevelMask(int32_t mask);
  // Every record the frontend writes goes to the service-provider log.
  void AttachFrontend(Filum::Util::LogFrontend& frontend);
  void AddServiceProviderChannel(int32_t channel);
  StateDumpEntry& ServiceProviderEntry();
  // "global_event_log.txt": the archived logs, then the current global log. Its members
  // belong to the archive and the router: use it before releasing the handle.
  void GlobalEventLogEntry(StateDumpEntryCollection& out);

 private:
  MemoryLogTarget& globalTarget();
  MemoryLogTarget& serviceProviderTarget();

  bool valid_ = true;
  std::mutex mutex_;
};

}  // namespace OVCL
