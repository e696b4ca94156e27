/*
 * Collects records from the attached frontends and writes them to the targets that listen on their
 * channel set and level. Each distinct set of channels has an id; channelIndex_ leads from a
 * channel to such ids, and routes_ from an id and a level to targets. DrainFrontends, run by the
 * writer thread, an urgent batch or a flush, gathers the queues in pending_, sorts, writes and
 * deletes. Changes to frontends or targets update the routes at once or set routesDirty_ for the
 * next drain. lock_ guards these tables and must be recursive, as methods holding it call others
 * that take it.
 */
#include "Filum/Util/LogRouter.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "Filum/Util/LogTarget.h"
#include "Filum/Util/Thread.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {

LogRouter::LogRouter(int64_t pollPeriodMs) : pollPeriod_(pollPeriodMs), lastFlush_(GetMonotonicMs()) {}

LogRouter::~LogRouter() {
  StopWriterThread();
  DrainFrontends();
  std::vector<LogFrontend*> frontends;
  std::vector<LogTarget*> targets;
  {
    ScopedLock guard(&lock_);
    for (auto& [frontend, id] : frontends_) frontends.push_back(frontend);
    for (auto& [target, list] : targets_) targets.push_back(target);
  }
  // Outside the router lock: frontends and targets take their own locks before it.
  for (LogFrontend* frontend : frontends) frontend->SetRouter(nullptr);
  for (LogTarget* target : targets) {
    target->Flush();
    target->ForgetRouter();
  }
}

int32_t LogRouter::CreateChannel() {
  ScopedLock guard(&lock_);
  return static_cast<int32_t>(channelLabeller_.GetLabel());
}

void LogRouter::ReleaseChannel(int32_t channel) {
  ScopedLock guard(&lock_);
  channelLabeller_.ReleaseLabel(static_cast<uint32_t>(channel));
}

// Equal sets share one id. If {1} has id 10 and {1, 2} gets id 11, channelIndex_[1] holds 10 and
// 11 and channelIndex_[2] holds 11, which lets a target on channel 1 serve both sets.
int32_t LogRouter::GetChannelSetId(ChannelSet channels) {
  ScopedLock guard(&lock_);
  auto it = channelSets_.find(channels);
  if (it != channelSets_.end()) return it->second;
  auto id = static_cast<int32_t>(channelSetLabeller_.GetLabel());
  for (int32_t channel : channels) channelIndex_[channel].insert(id);
  channelSets_.emplace(std::move(channels), id);
  return id;
}

void LogRouter::AddFrontend(LogFrontend* frontend) {
  if (frontend == nullptr) return;
  LogRouter* owner = frontend->GetRouter();
  if (owner != nullptr && owner != this) return;
  ScopedLock guard(&lock_);
  frontends_[frontend] = frontend->GetChannelSetId();
  // Rebuilt at once so the frontend has its level mask when AddFrontend returns.
  RebuildRoutes();
}

void LogRouter::RemoveFrontend(LogFrontend* frontend) {
  if (frontend == nullptr) return;
  ScopedLock guard(&lock_);
  std::vector<LogRecord*> records;
  frontend->TakeAll(records);
  // Records still queued move to pending_ for the next drain to write. Their set id stays in
  // channelIndex_, so the rebuild can route it even with no frontend left on it.
  pending_.insert(pending_.end(), records.begin(), records.end());
  frontends_.erase(frontend);
  routesDirty_ = true;
}

void LogRouter::OnFrontendChanged(LogFrontend* frontend) {
  ScopedLock guard(&lock_);
  auto it = frontends_.find(frontend);
  if (it == frontends_.end()) return;
  it->second = frontend->GetChannelSetId();
  routesDirty_ = true;
}

void LogRouter::AddTarget(LogTarget* target, const ChannelList& channels) {
  if (target == nullptr) return;
  LogRouter* owner = target->GetRouter();
  if (owner != nullptr && owner != this) return;
  ScopedLock guard(&lock_);
  targets_[target] = channels;
  UpdateTargetRoutes(target, false);
}

void LogRouter::RemoveTarget(LogTarget* target) {
  if (target == nullptr) return;
  ScopedLock guard(&lock_);
  targets_.erase(target);
  // routes_ may still point at the target until the rebuild, which the dirty flag forces before a
  // drain reads routes_.
  routesDirty_ = true;
}

void LogRouter::OnTargetChanged(LogTarget* target, int32_t channel) {
  ScopedLock guard(&lock_);
  auto it = targets_.find(target);
  if (it == targets_.end()) return;
  bool followsLevelMask = false;
  target->CollectChannels(it->second, &followsLevelMask);
  // Erased after the list in targets_ is read from the target: that list still names the channel,
  // so UpdateTargetRoutes can find and remove its routes before it refreshes the list.
  if (channel >= 0) target->EraseChannel(channel);
  UpdateTargetRoutes(target, channel >= 0);
}

void LogRouter::AcceptRecords(std::vector<LogRecord*>& records, bool urgent) {
  ScopedLock guard(&lock_);
  pending_.insert(pending_.end(), records.begin(), records.end());
  records.clear();
  if (urgent) {
    // Backdates the last flush so that the drain below flushes too: with a period of 500 and a
    // clock at 9000, 9000 > 0 + 500 holds.
    lastFlush_ = 0;
    DrainFrontends();
  }
}

void LogRouter::DrainFrontends() {
  ScopedLock guard(&lock_);
  // While suspended, nothing is taken or written, so records wait in the frontends and in
  // pending_.
  if (suspended_) return;
  // Must precede the lookups, as old routes may hold targets that are no longer registered.
  if (routesDirty_) RebuildRoutes();
  std::vector<LogRecord*> taken;
  for (auto& [frontend, id] : frontends_) {
    frontend->TakeAll(taken);
    pending_.insert(pending_.end(), taken.begin(), taken.end());
  }
  // Queues are appended one frontend after another, so sorting restores time order across them; a
  // stable sort keeps records of the same millisecond in the order they were taken.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const LogRecord* a, const LogRecord* b) { return a->time < b->time; });
  for (LogRecord* record : pending_) {
    auto routes = routes_.find(record->channelSetId);
    if (routes != routes_.end()) {
      auto level = routes->second.find(record->level);
      if (level != routes->second.end())
        for (LogTarget* target : level->second) target->Write(record);
    }
    // Deleted once, after the last target, so Write must not keep the pointer.
    delete record;
  }
  pending_.clear();
  int64_t now = GetMonotonicMs();
  // With a writer thread each drain that gets here flushes. Without one, a last flush at 1000 and
  // a period of 500 let the next happen from 1501 on.
  if (writer_ != nullptr || now > lastFlush_ + pollPeriod_) {
    lastFlush_ = now;
    for (auto& [target, list] : targets_) target->Flush();
  }
}

// A frontend's mask joins the levels that have at least one target for its set: targets at 16 and
// 32 give 48. An id without routes gets 0.
void LogRouter::ComputeLevelMasks() {
  std::map<int32_t, int32_t> masks;
  for (auto& [id, levels] : routes_) {
    int32_t mask = 0;
    for (auto& [level, targets] : levels)
      if (!targets.empty()) mask |= level;
    masks[id] = mask;
  }
  for (auto& [frontend, id] : frontends_) {
    auto it = masks.find(id);
    frontend->SetLevelMask(it != masks.end() ? it->second : 0);
  }
}

void LogRouter::RebuildRoutes() {
  ScopedLock guard(&lock_);
  routes_.clear();
  for (auto& [frontend, id] : frontends_)
    for (int32_t level : kRoutedLevels) routes_[id][level];
  for (auto& [target, list] : targets_)
    for (auto& [channel, mask] : list)
      for (int32_t level : kRoutedLevels) {
        if ((mask & level) == 0) continue;
        auto index = channelIndex_.find(channel);
        if (index == channelIndex_.end()) continue;
        // The container is a set, so a target listening on two channels of the same channel set
        // still gets a record once.
        for (int32_t id : index->second) routes_[id][level].insert(target);
      }
  ComputeLevelMasks();
  routesDirty_ = false;
}

// Patches the routes for one target without a full rebuild: its entries are removed using the
// stored list, the list is refreshed if asked, and the target is inserted again. Refreshing before
// the removal would lose the channels whose entries must go.
void LogRouter::UpdateTargetRoutes(LogTarget* target, bool refresh) {
  ScopedLock guard(&lock_);
  for (auto& [id, levels] : routes_)
    for (auto& [level, set] : levels)
      for (auto it = set.begin(); it != set.end();) it = targets_.count(*it) ? std::next(it) : set.erase(it);
  auto entry = targets_.find(target);
  if (entry == targets_.end()) {
    ComputeLevelMasks();
    return;
  }
  for (auto& [channel, mask] : entry->second) {
    auto index = channelIndex_.find(channel);
    if (index == channelIndex_.end()) continue;
    for (int32_t id : index->second)
      for (int32_t level : kRoutedLevels) {
        auto routes = routes_.find(id);
        if (routes != routes_.end()) {
          auto set = routes->second.find(level);
          if (set != routes->second.end()) set->second.erase(target);
        }
      }
  }
  if (refresh) {
    bool followsLevelMask = false;
    target->CollectChannels(entry->second, &followsLevelMask);
  }
  for (auto& [channel, mask] : entry->second) {
    auto index = channelIndex_.find(channel);
    if (index == channelIndex_.end()) continue;
    for (int32_t level : kRoutedLevels)
      if (mask & level)
        for (int32_t id : index->second) routes_[id][level].insert(target);
  }
  ComputeLevelMasks();
}

void LogRouter::FlushAll() {
  ScopedLock guard(&lock_);
  DrainFrontends();
  for (auto& [target, list] : targets_) target->Flush();
}

void LogRouter::ResetTarget(LogTarget* target) {
  ScopedLock guard(&lock_);
  // Waiting records go out before the reset, unless the router is suspended.
  DrainFrontends();
  if (targets_.count(target)) target->Reset();
}

void LogRouter::ResetAll() {
  ScopedLock guard(&lock_);
  DrainFrontends();
  for (auto& [target, list] : targets_) target->Reset();
}

void LogRouter::Suspend() {
  ScopedLock guard(&lock_);
  suspended_ = true;
}

void LogRouter::Resume() {
  ScopedLock guard(&lock_);
  // Lifts the flag and no more; the waiting records go out with the next drain.
  suspended_ = false;
}

void LogRouter::WriterLoop(Thread* thread) {
  auto* router = static_cast<LogRouter*>(thread->Argument());
  while (!thread->StopRequested()) {
    router->DrainFrontends();
    // A period above zero sleeps between drains, and wakeEvent_ can cut that sleep short;
    // otherwise the loop just yields.
    if (router->pollPeriod_ > 0) {
      router->wakeEvent_.Wait(router->pollPeriod_);
    } else {
      Thread::YieldThread();
    }
  }
}

void LogRouter::StartWriterThread() {
  ScopedLock guard(&lock_);
  if (writer_ != nullptr) return;
  if (routesDirty_) RebuildRoutes();
  writer_ = new Thread(&LogRouter::WriterLoop);
  wakeEvent_.Reset();
  writer_->Start(this);
}

void LogRouter::StopWriterThread() {
  Thread* writer;
  {
    // Taking the pointer out under the lock lets just one caller join and delete the thread. The
    // join comes after unlocking because the loop needs lock_ to finish its drain.
    ScopedLock guard(&lock_);
    writer = writer_;
    writer_ = nullptr;
  }
  if (writer == nullptr) return;
  wakeEvent_.Set();
  writer->RequestStop();
  writer->Join();
  delete writer;
}

bool LogRouter::IsWriterRunning() {
  ScopedLock guard(&lock_);
  return writer_ != nullptr && writer_->IsStarted();
}

std::ostream& LogRouter::Dump(std::ostream& out, const std::string& P, const std::string& I) {
  // Copy the tables under the router lock and describe the objects after releasing it:
  // frontends and targets take their own locks before the router's.
  std::vector<LogFrontend*> frontends;
  std::map<int32_t, std::set<int32_t>> channelIndex;
  std::map<int32_t, LevelTargets> routes;
  std::map<ChannelSet, int32_t> channelSets;
  std::vector<LogTarget*> targets;
  {
    ScopedLock guard(&lock_);
    if (routesDirty_) RebuildRoutes();
    for (auto& [frontend, id] : frontends_) frontends.push_back(frontend);
    for (auto& [target, list] : targets_) targets.push_back(target);
    channelIndex = channelIndex_;
    routes = routes_;
    channelSets = channelSets_;
  }
  // Caches each IdString at a fixed address, since map nodes do not move; writeTargets relies on
  // this when it stores pointers to the names.
  std::map<LogTarget*, std::string> ids;
  auto idOf = [&](LogTarget* target) -> const std::string& {
    auto it = ids.find(target);
    if (it == ids.end()) it = ids.emplace(target, target->IdString()).first;
    return it->second;
  };
  auto writeTargets = [&](const std::set<LogTarget*>& set) {
    if (set.empty()) {
      out << "none";
      return;
    }
    std::vector<const std::string*> names;
    for (LogTarget* target : set) names.push_back(&idOf(target));
    // Sorted by text, as the set itself is ordered by pointer.
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* name : names) out << *name << "; ";
  };

  out << P << "LogFrontends:" << std::endl;
  std::map<std::string, LogFrontend*> byName;
  for (LogFrontend* frontend : frontends) byName.emplace(frontend->GetName(), frontend);
  for (auto& [name, frontend] : byName) out << P << I << frontend->ToString() << std::endl;

  out << P << std::endl << P << "Channels:" << std::endl;
  for (auto& [channel, sets] : channelIndex) {
    out << P << I << channel << ": Channel Sets";
    for (int32_t id : sets) out << " " << id;
    out << std::endl;
    int32_t mask = 0;
    // Merges the targets of the sets that contain this channel, so targets reached through another
    // channel of such a set appear too.
    std::map<int32_t, std::set<LogTarget*>> perLevel;
    for (int32_t id : sets) {
      auto r = routes.find(id);
      if (r == routes.end()) continue;
      for (auto& [level, set] : r->second) {
        if (!set.empty()) mask |= level;
        perLevel[level].insert(set.begin(), set.end());
      }
    }
    out << P << I << I << "Mask " << LogMaskToString(mask) << std::endl;
    out << P << I << I << "Targets per level" << std::endl;
    for (int32_t level : kRoutedLevels) {
      out << P << I << I << I << LogLevelName(level) << ": ";
      writeTargets(perLevel[level]);
      out << std::endl;
    }
  }

  out << P << std::endl << P << "Channel Sets:" << std::endl;
  for (auto& [set, id] : channelSets) {
    out << P << I << id << ": Channels";
    for (int32_t channel : set) out << " " << channel;
    out << std::endl << P << I << I << "Targets per level" << std::endl;
    for (int32_t level : kRoutedLevels) {
      out << P << I << I << I << LogLevelName(level) << ": ";
      std::set<LogTarget*> empty;
      auto r = routes.find(id);
      const std::set<LogTarget*>* targetsOfLevel = &empty;
      if (r != routes.end()) {
        auto l = r->second.find(level);
        if (l != r->second.end()) targetsOfLevel = &l->second;
      }
      writeTargets(*targetsOfLevel);
      out << std::endl;
    }
  }

  out << P << std::endl << P << "LogTargets:" << std::endl;
  std::map<std::string, LogTarget*> byId;
  for (LogTarget* target : targets) byId.emplace(idOf(target), target);
  for (auto& [id, target] : byId) out << P << I << target->DescribeChannels() << std::endl;

  out << P << std::endl << P << "Num targets for channel set/level:" << std::endl;
  out << P << I << I << I;
  for (int32_t level : kRoutedLevels) out << LogLevelName(level) << I;
  out << std::endl;
  for (auto& [id, levels] : routes) {
    out << P << I << id;
    for (int32_t level : kRoutedLevels) {
      auto l = levels.find(level);
      out << I << I << (l != levels.end() ? l->second.size() : 0);
    }
    out << std::endl;
  }
  out << P << std::endl;
  return out;
}

std::string LogRouter::ToString(const std::string& prefix) {
  std::ostringstream out;
  Dump(out, prefix, "\t");
  return out.str();
}

}  // namespace Filum::Util
