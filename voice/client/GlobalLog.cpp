/*
 * Keeps one log router alive for as long as a valid handle to it exists, and saves the text of its
 * global log when the last handle goes. The first handle builds the router, which pulls log files
 * of earlier runs into the archive; releasing the last one flushes the router and moves its global
 * log there too. A dump reads the archive first and the live target second. The instance mutex
 * guards the router's creation, its destruction and the archive, while targetsLock_ guards the
 * router's two target pointers.
 */
#include "voice/client/GlobalLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "voice/client/LogPrefixes.h"
#include "voice/common/Exception.h"
#include "voice/common/FileInfo.h"

namespace OVCL {

namespace {

// count is the number of valid handles, and router is non-null only while that number is above
// zero; both change under mutex.
struct GlobalLogInstance {
  GlobalLogRouter* router = nullptr;
  std::atomic<int32_t> count{0};
  std::mutex mutex;
};

GlobalLogInstance& Instance() {
  static GlobalLogInstance instance;
  return instance;
}

// As bit masks, 4094 sets bits 1 to 11 and 30 sets bits 1 to 4 (2 + 4 + 8 + 16); bit 0 is clear in
// both.
constexpr int32_t kAllLevels = 4094;     // EMERGENCY to DEBUG2
constexpr int32_t kErrorAndWorse = 30;  // EMERGENCY to ERROR

}  // namespace

GlobalLogArchive& GlobalLogArchive::Instance() {
  static GlobalLogArchive archive;
  return archive;
}

void GlobalLogArchive::Add(std::unique_ptr<LogTargetEntry> entry, uint32_t size) {
  if (entry == nullptr) return;
  total_ += size;
  // Eviction runs before the new entry is appended, so the newcomer is never the one dropped. With
  // 6 MiB and 3 MiB held, adding 4 MiB makes 13: the 6 goes, and the remaining 7 fits the limit.
  while (total_ > kLimit && !entries_.empty()) {
    total_ -= entries_.front().second;
    // The path may refer into the entry, so it leaves paths_ before pop_front destroys that entry;
    // afterwards the same file can be listed again.
    const std::string& path = entries_.front().first->FilePath();
    if (!path.empty()) paths_.erase(path);
    entries_.pop_front();
  }
  // Copied now because the move on the next line leaves entry null.
  const std::string path = entry->FilePath();
  entries_.emplace_back(std::move(entry), size);
  if (!path.empty() && !paths_.insert(path).second)
    throw OVC::Exception("File \"" + path + "\" is already in the global log.");
}

void GlobalLogArchive::AddRewoundTo(StateDumpEntryCollection& collection) {
  for (auto& [entry, size] : entries_) {
    try {
      entry->Rewind();
    } catch (const OVC::Exception&) {
      continue;  // its file went away: nothing to show
    }
    collection.Add(entry.get());
  }
}

void AdoptOldGlobalLogs(const std::string& folder, GlobalLogArchive& archive) {
  const std::string start = std::string(LogFilePrefix) + "global.";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::map<int64_t, std::pair<std::string, uint32_t>> kept;  // by modification time
  while (dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    if (name.compare(0, start.size(), start) != 0) continue;
    // Joined without a separator, so folder has to end in a slash.
    const std::string path = folder + name;
    if (archive.HasPath(path)) continue;
    // A link or a file of another user planted in a shared folder must not be pulled into a
    // dump that leaves the machine: the name itself must be this user's only link to the file.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // fstat looks at the descriptor just opened, so all the answers concern one file. O_NONBLOCK
    // keeps a pipe without a writer from stalling the open before S_ISREG rejects it, and the size
    // bound lets st_size fit the archive's uint32_t.
    struct stat info {};
    const bool ours = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                      info.st_nlink == 1 && info.st_size <= static_cast<off_t>(UINT32_MAX);
    close(fd);
    if (!ours) continue;
    if (info.st_size == 0) {
      unlink(path.c_str());
      continue;
    }
    kept.emplace(static_cast<int64_t>(info.st_mtime), std::make_pair(path, static_cast<uint32_t>(info.st_size)));
  }
  closedir(dir);
  // The map hands the files over from oldest to newest, the order the archive depends on when it
  // evicts from its front.
  for (auto& [time, file] : kept) {
    try {
      archive.Add(std::make_unique<ExistingFileStateDumpEntry>(file.first, OVCL_DUMP_TYPE_TEXT), file.second);
    } catch (const OVC::Exception&) {
      // unreadable now or already listed: the next one
    }
  }
}

GlobalLogRouter::GlobalLogRouter() : Filum::Util::LogRouter(200), channel_(CreateChannel()) {
  AdoptOldGlobalLogs(OVC::GetTempDirectory(), GlobalLogArchive::Instance());
}

GlobalLogRouter::~GlobalLogRouter() {
  // The writer thread flushes the targets: it stops before they go, not in the base's destructor.
  StopWriterThread();
  if (globalTarget_ != nullptr) {
    try {
      // Flushed first, so that records not yet written are part of the text TakeEntry hands over.
      FlushAll();
      LogTarget::TakenEntry taken = globalTarget_->TakeEntry();
      GlobalLogArchive::Instance().Add(std::move(taken.first), taken.second);
    } catch (const std::exception&) {
      // the text is lost, the router still goes
    }
  }
  // Both targets were built with a pointer to this router, so they go while it is still whole.
  serviceProviderTarget_.reset();
  globalTarget_.reset();
}

GlobalLog::GlobalLog() {
  GlobalLogInstance& instance = Instance();
  std::lock_guard<std::mutex> guard(instance.mutex);
  if (instance.router != nullptr) {
    instance.count.fetch_add(1);
  } else {
    // The count is set only after construction succeeds: if the constructor throws, router stays
    // null and the next handle tries again.
    instance.router = new GlobalLogRouter();
    instance.count.store(1);
  }
}

// The count stays as it is, because other's share passes to this handle and other's destructor
// then does nothing.
GlobalLog::GlobalLog(GlobalLog&& other) noexcept : valid_(other.valid_) { other.valid_ = false; }

GlobalLog::~GlobalLog() {
  if (!valid_) return;
  GlobalLogInstance& instance = Instance();
  std::lock_guard<std::mutex> guard(instance.mutex);
  // fetch_sub returns the old value: with two handles the first release sees 2 and keeps the
  // router, the second sees 1 and deletes it.
  if (instance.router != nullptr && instance.count.fetch_sub(1) == 1) {
    delete instance.router;
    instance.router = nullptr;
  }
}

GlobalLogRouter* GlobalLog::Router() {
  if (!valid_) throw std::runtime_error("Invalid GlobalLog.");
  // Read without the mutex: a valid handle holds a share of the count, so the router cannot be
  // deleted meanwhile.
  return Instance().router;
}

void GlobalLog::CreateGlobalTarget(int32_t level) {
  GlobalLogRouter* router = Router();
  std::lock_guard<std::mutex> guard(mutex_);
  std::lock_guard<std::mutex> targets(router->targetsLock_);
  if (router->globalTarget_ != nullptr) return;
  auto target = std::make_unique<MemoryLogTarget>(router, 1, 50000);
  // The target is configured completely before it is stored in the router, so globalTarget()
  // cannot return a half-prepared one.
  Filum::Util::LogTarget& log = target->GetLogTarget();
  log.SetName("GlobalLog");
  for (int32_t channel = 1; channel <= 10; ++channel) log.AddChannel(channel);
  log.SetLevelMask(Filum::Util::LogLevelToMask(level));
  router->globalTarget_ = std::move(target);
}

void GlobalLog::CreateServiceProviderTarget() {
  GlobalLogRouter* router = Router();
  std::lock_guard<std::mutex> guard(mutex_);
  std::lock_guard<std::mutex> targets(router->targetsLock_);
  if (router->serviceProviderTarget_ != nullptr) return;
  auto target = std::make_unique<MemoryLogTarget>(router, router->Channel(), 10000);
  Filum::Util::LogTarget& log = target->GetLogTarget();
  log.SetName("ServiceProviderLog");
  log.SetLevelMask(kAllLevels);
  // The router's own channel is logged at all levels, while channels 1 to 10 contribute only
  // errors and worse.
  for (int32_t channel = 1; channel <= 10; ++channel) log.EnableChannel(channel, kErrorAndWorse);
  router->serviceProviderTarget_ = std::move(target);
}

MemoryLogTarget& GlobalLog::globalTarget() {
  GlobalLogRouter* router = Router();
  std::lock_guard<std::mutex> targets(router->targetsLock_);
  if (router->globalTarget_ == nullptr) throw std::runtime_error("Use of uninitialized GlobalLogTarget.");
  // The reference stays good after the lock is released, since a target once stored is reset only
  // in the router's destructor.
  return *router->globalTarget_;
}

MemoryLogTarget& GlobalLog::serviceProviderTarget() {
  GlobalLogRouter* router = Router();
  std::lock_guard<std::mutex> targets(router->targetsLock_);
  if (router->serviceProviderTarget_ == nullptr)
    throw std::runtime_error("Use of uninitialized ServiceProviderLogTarget.");
  return *router->serviceProviderTarget_;
}

Filum::Util::LogTarget& GlobalLog::GlobalTarget() { return globalTarget().GetLogTarget(); }

void GlobalLog::SetGlobalLevelMask(int32_t mask) { globalTarget().GetLogTarget().SetLevelMask(mask); }

void GlobalLog::AttachFrontend(Filum::Util::LogFrontend& frontend) {
  GlobalLogRouter* router = Router();
  std::lock_guard<std::mutex> guard(mutex_);
  frontend.AttachRouter(router);
  frontend.AddChannel(router->Channel());
  frontend.SetLevelMask(kAllLevels);
}

void GlobalLog::AddServiceProviderChannel(int32_t channel) {
  serviceProviderTarget().GetLogTarget().EnableChannel(channel, kErrorAndWorse);
}

StateDumpEntry& GlobalLog::ServiceProviderEntry() {
  MemoryLogTarget& target = serviceProviderTarget();
  Router()->FlushAll();  // records still waiting in frontends belong in the entry
  target.GetLogTarget().Flush();
  target.Rewind();
  return target;
}

void GlobalLog::GlobalEventLogEntry(StateDumpEntryCollection& out) {
  GlobalLogRouter* router = Router();
  StateDumpEntryCollection collection("global_event_log.txt", OVCL_DUMP_TYPE_TEXT);
  {
    // Held just for the archive and released before targetsLock_ is taken, so the two locks are
    // never nested here.
    std::lock_guard<std::mutex> guard(Instance().mutex);
    GlobalLogArchive::Instance().AddRewoundTo(collection);
  }
  router->FlushAll();
  std::lock_guard<std::mutex> targets(router->targetsLock_);
  if (router->globalTarget_ != nullptr) {
    router->globalTarget_->Rewind();
    collection.Add(router->globalTarget_.get());
  }
  out = collection;
}

}  // namespace OVCL
