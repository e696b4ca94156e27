/*
 * Queues copies of log records and brings them to stdout, a file or a callback, while telling a
 * LogRouter which channels and levels a target wants. The derived constructors attach to the
 * router once their own members are set, and the derived destructors detach again. Records come in
 * through Write, which either handles them at once or leaves them in queue_ for a later flush or
 * delivery. channelLock_ covers the channel map and name_, queueLock_ the queue and the file or
 * callback state. Where both are held, channelLock_ is taken first, and both are taken again by
 * nested calls, so they must be re-entrant.
 */
#include "Filum/Util/LogTarget.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "Filum/Util/Time.h"

namespace Filum::Util {

// A mask of 0 in channelMap_ means that the channel follows the target's level mask. Channel 0
// starts the target with no channel.
LogTarget::LogTarget(LogRouter* router, int32_t channel, uint32_t queueLimit) : queueLimit_(queueLimit) {
  if (channel != 0) channelMap_[channel] = 0;
}

LogTarget::~LogTarget() {
  ScopedLock guard(&queueLock_);
  for (LogRecord* record : queue_) delete record;
  queue_.clear();
}

void LogTarget::AttachRouter(LogRouter* router) {
  if (router == nullptr) return;
  ScopedLock guard(&channelLock_);
  // A target keeps its router until DetachRouter, so a second attach has no effect.
  if (GetRouter() != nullptr) return;
  router_.store(router);
  ChannelList list;
  bool follows = false;
  CollectChannels(list, &follows);
  router->AddTarget(this, list);
}

void LogTarget::DetachRouter() {
  ScopedLock guard(&channelLock_);
  LogRouter* router = GetRouter();
  if (router == nullptr) return;
  router->RemoveTarget(this);
  router_.store(nullptr);
}

// Fills list with the effective masks, replacing its former content. With level mask 6 and the map
// {1: 0, 2: 3} it yields (1, 6) and (2, 3), and followsLevelMask becomes true because of channel
// 1. That pointer may be null.
void LogTarget::CollectChannels(ChannelList& list, bool* followsLevelMask) {
  ScopedLock guard(&channelLock_);
  list.clear();
  bool follows = false;
  for (auto& [channel, mask] : channelMap_) {
    if (mask == 0) follows = true;
    list.emplace_back(channel, mask != 0 ? mask : GetLevelMask());
  }
  if (followsLevelMask != nullptr) *followsLevelMask = follows;
}

// Stores nothing while no router is attached. A channel whose own mask equals the level mask is
// left pinned to it; any other own mask is replaced by 0, so the channel follows the level mask
// from then on.
void LogTarget::AddChannel(int32_t channel) {
  ScopedLock guard(&channelLock_);
  LogRouter* router = GetRouter();
  if (router == nullptr) return;
  auto it = channelMap_.find(channel);
  if (it != channelMap_.end() && (it->second == 0 || it->second == GetLevelMask())) return;
  channelMap_[channel] = 0;
  router->OnTargetChanged(this);
}

void LogTarget::AddChannels(const std::set<int32_t>& channels) {
  for (int32_t channel : channels) AddChannel(channel);
}

// A nonzero mask adds the channel or pins its mask, and 0 removes it, with or without a router.
// The router hears only of a changed effective mask: at level mask 6, pinning a following channel
// to 6 stores the 6 but sends no notice.
void LogTarget::EnableChannel(int32_t channel, int32_t mask) {
  ScopedLock guard(&channelLock_);
  LogRouter* router = GetRouter();
  auto it = channelMap_.find(channel);
  if (mask != 0) {
    bool changed = it == channelMap_.end() || (it->second != 0 ? it->second : GetLevelMask()) != mask;
    channelMap_[channel] = mask;
    if (router != nullptr && changed) router->OnTargetChanged(this);
    return;
  }
  if (it == channelMap_.end()) return;
  channelMap_.erase(it);
  if (router != nullptr) router->OnTargetChanged(this);
}

// Passes the request to the router and leaves channelMap_ alone; the entry goes when EraseChannel
// is called.
void LogTarget::RemoveChannel(int32_t channel) {
  ScopedLock guard(&channelLock_);
  if (LogRouter* router = GetRouter()) router->OnTargetChanged(this, channel);
}

void LogTarget::RemoveChannels(const std::set<int32_t>& channels) {
  for (int32_t channel : channels) RemoveChannel(channel);
}

void LogTarget::EraseChannel(int32_t channel) {
  ScopedLock guard(&channelLock_);
  channelMap_.erase(channel);
}

void LogTarget::SetName(const std::string& name) {
  ScopedLock guard(&channelLock_);
  name_ = name;
}

std::string LogTarget::IdString() {
  ScopedLock guard(&channelLock_);
  return GetName() + "|" + name_ + "|";
}

void LogTarget::Write(const LogRecord* record) {
  auto* copy = new LogRecord(*record);
  ScopedLock guard(&queueLock_);
  queue_.push_back(copy);
  // The oldest records go first: with a limit of 3 and 4 records queued, excess is 1 and queue_[0]
  // is deleted. The queue owns its records, so they are deleted before erase drops the pointers.
  if (queue_.size() > queueLimit_) {
    size_t excess = queue_.size() - queueLimit_;
    for (size_t i = 0; i < excess; ++i) delete queue_[i];
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(excess));
  }
}

std::string LogTarget::Describe(bool withTime) {
  std::ostringstream out;
  Dump(out, "", "\t", withTime);
  return out.str();
}

void LogTarget::ClearQueue() {
  ScopedLock guard(&queueLock_);
  for (LogRecord* record : queue_) delete record;
  queue_.clear();
}

void LogTarget::SetLevelMask(int32_t mask) {
  if (mask == GetLevelMask()) return;
  levelMask_.store(mask);
  ScopedLock guard(&channelLock_);
  ChannelList list;
  bool follows = false;
  CollectChannels(list, &follows);
  LogRouter* router = GetRouter();
  // Channels with a mask of their own don't depend on the level mask, so the router is told only
  // if some channel follows it.
  if (follows && router != nullptr) router->OnTargetChanged(this);
}

std::string LogTarget::DescribeChannels() {
  std::string text = IdString() + ":";
  ScopedLock guard(&channelLock_);
  for (auto& [channel, mask] : channelMap_)
    text += " Ch " + std::to_string(channel) + ": " + LogMaskToString(mask != 0 ? mask : GetLevelMask()) + ";";
  return text;
}

std::ostream& LogTarget::Dump(std::ostream& out, const std::string& prefix, const std::string& indent,
                              bool withTime) {
  ScopedLock guard(&queueLock_);
  for (const LogRecord* record : queue_) out << prefix << record->ToString(withTime) << std::endl;
  return out;
}

StdoutTarget::StdoutTarget(LogRouter* router, int32_t channel) : LogTarget(router, channel, kDefaultQueueLimit) {
  AttachRouter(router);
}

StdoutTarget::~StdoutTarget() { DetachRouter(); }

void StdoutTarget::Write(const LogRecord* record) {
  std::string line = record->level == CONSOLE ? std::string(record->Text()) : record->ToString(true);
  // The newline joins the text first, so that one fwrite carries the whole line and lines of
  // several threads don't mix.
  line += '\n';
  fwrite(line.data(), 1, line.size(), stdout);
}

void StdoutTarget::Flush() { fflush(stdout); }

namespace {
void ReportFileError(const char* what, const char* function, const std::string& path, int error) {
  fprintf(stderr, "ERROR: %s: %s '%s'; errno is %d: %s\n", function, what, path.c_str(), error, strerror(error));
}
}  // namespace

FileTarget::FileTarget(LogRouter* router, const std::string& path, uint32_t flushThreshold, int32_t channel)
    : LogTarget(router, channel, kDefaultQueueLimit), flushThreshold_(flushThreshold), path_(path) {
  if (!path_.empty()) Open("Filum::Util::FileTarget::FileTarget");
  AttachRouter(router);
}

FileTarget::~FileTarget() {
  Flush();
  // The file is closed only after the target has left the router.
  DetachRouter();
  ScopedLock guard(&queueLock_);
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

std::string FileTarget::GetName() const {
  // The name is read under the channel lock elsewhere; the path under the queue lock.
  ScopedLock guard(const_cast<Mutex*>(&queueLock_));
  return "FileTarget(" + path_ + ")";
}

bool FileTarget::Open(const char* function) {
  file_ = fopen(path_.c_str(), "a");
  if (file_ != nullptr) return true;
  ReportFileError("Cannot open log file", function, path_, errno);
  return false;
}

void FileTarget::Write(const LogRecord* record) {
  ScopedLock guard(&queueLock_);
  LogTarget::Write(record);
  // The lock is still held from the append, so the size counts this record. A threshold of 0 or 1
  // flushes on each write.
  if (QueueSizeLocked() >= flushThreshold_) Flush();
}

void FileTarget::Flush() {
  ScopedLock guard(&queueLock_);
  if (file_ != nullptr) {
    for (const LogRecord* record : queue_) {
      std::string line = record->ToString(true) + "\n";
      if (fwrite(line.data(), 1, line.size(), file_) != line.size())
        ReportFileError("Cannot write to log file", "Filum::Util::FileTarget::Flush", path_, errno);
    }
    if (fflush(file_) != 0) ReportFileError("Cannot flush log file", "Filum::Util::FileTarget::Flush", path_, errno);
  }
  // The queue is emptied even if no file is open or a write failed; such records aren't tried
  // again.
  ClearQueue();
}

// Reopens the same path in append mode. If the file was renamed meanwhile, fopen creates a new one
// under path_.
void FileTarget::Reset() {
  Flush();
  ScopedLock guard(&queueLock_);
  if (file_ != nullptr && fclose(file_) != 0)
    ReportFileError("Failed to close log file", "Filum::Util::FileTarget::Reset", path_, errno);
  file_ = nullptr;
  if (!path_.empty()) Open("Filum::Util::FileTarget::Reset");
}

// Returns false for an unchanged path and also when the new file can't be opened; in the second
// case path_ is already the new one and file_ is null. An empty path just closes the file.
bool FileTarget::ChangeFilename(const std::string& path) {
  {
    ScopedLock guard(&queueLock_);
    if (path == path_) return false;
  }
  // Runs while path_ and file_ are still the old ones, so the records queued so far land in the
  // old file.
  Flush();
  ScopedLock guard(&queueLock_);
  path_ = path;
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
  if (path_.empty()) return true;
  return Open("Filum::Util::FileTarget::ChangeFilename");
}

CallbackTarget::CallbackTarget(LogRouter* router, int32_t channel, uint32_t queueLimit, bool direct)
    : LogTarget(router, channel, queueLimit), direct_(direct) {
  AttachRouter(router);
}

CallbackTarget::~CallbackTarget() { DetachRouter(); }

void CallbackTarget::SetCallback(Callback callback, void* userData) {
  ScopedLock guard(&queueLock_);
  // A direct target keeps its first callback: later calls, even with null, change nothing.
  if (direct_ && callback_ != nullptr) return;
  callback_ = callback;
  userData_ = userData;
}

// The text pointers belong to the record, which DeliverQueued deletes right after the call, so a
// callback must copy what it wants to keep.
void CallbackTarget::Deliver(const LogRecord* record, Callback callback, void* userData) {
  SecondsMicros split = SplitMs(record->time);
  callback(record->level, static_cast<int64_t>(split.seconds), static_cast<uint32_t>(split.microseconds),
           record->source.c_str(), record->messageId.c_str(), record->Text(), userData);
}

void CallbackTarget::Write(const LogRecord* record) {
  Callback callback;
  void* userData;
  {
    // The callback and its data are read as a pair under the lock, but the call is made after this
    // block has released it.
    ScopedLock guard(&queueLock_);
    callback = callback_;
    userData = userData_;
  }
  if (direct_ && callback != nullptr) {
    Deliver(record, callback, userData);
    return;
  }
  LogTarget::Write(record);
}

void CallbackTarget::DeliverQueued() {
  if (direct_) return;
  std::vector<LogRecord*> taken;
  Callback callback;
  void* userData;
  {
    ScopedLock channelGuard(&channelLock_);
    ScopedLock queueGuard(&queueLock_);
    callback = callback_;
    userData = userData_;
    if (queue_.empty() || callback == nullptr) return;
    // Takes the whole batch in one step. Records written during the callbacks go into the emptied
    // queue_ and wait for the next call.
    taken.swap(queue_);
  }
  for (LogRecord* record : taken) {
    Deliver(record, callback, userData);
    delete record;
  }
}

SyslogTarget::SyslogTarget(LogRouter* router, const std::string& identity, int32_t facility, int32_t channel)
    : LogTarget(router, channel, kDefaultQueueLimit), identity_(identity), facility_(facility) {
  AttachRouter(router);
}

SyslogTarget::~SyslogTarget() { DetachRouter(); }

bool SyslogTarget::SetIdentity(const std::string& identity, int32_t facility) {
  if (identity != identity_ && facility != facility_) return false;
  identity_ = identity;
  facility_ = facility;
  return true;
}

}  // namespace Filum::Util
