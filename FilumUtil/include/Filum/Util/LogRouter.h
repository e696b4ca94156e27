// The logging hub: frontends belong to channel sets, targets register per channel with a
// level mask, and each tick delivers the frontends' records in time order to the targets
// that asked for their channel set and level. A writer thread ticks every poll period.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Filum/Util/Event.h"
#include "Filum/Util/Labeller.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/Log.h"

namespace Filum::Util {

class LogTarget;
class Thread;

using ChannelSet = std::set<int32_t>;
using ChannelList = std::vector<std::pair<int32_t, int32_t>>;  // (channel, level mask)

class LogRouter {
 public:
  explicit LogRouter(int64_t pollPeriodMs);
  ~LogRouter();
  LogRouter(const LogRouter&) = delete;
  LogRouter& operator=(const LogRouter&) = delete;

  int32_t CreateChannel();
  void ReleaseChannel(int32_t channel);
  int32_t GetChannelSetId(ChannelSet channels);

  void AddFrontend(LogFrontend* frontend);
  void RemoveFrontend(LogFrontend* frontend);
  void OnFrontendChanged(LogFrontend* frontend);
  void AddTarget(LogTarget* target, const ChannelList& channels);
  void RemoveTarget(LogTarget* target);
  // channel < 0 means no channel is being removed.
  void OnTargetChanged(LogTarget* target, int32_t channel = -1);

  void AcceptRecords(std::vector<LogRecord*>& records, bool urgent);
  void DrainFrontends();
  void RebuildRoutes();
  void UpdateTargetRoutes(LogTarget* target, bool refresh);
  void FlushAll();
  void ResetTarget(LogTarget* target);
  void ResetAll();
  void Suspend();
  void Resume();

  void StartWriterThread();
  void StopWriterThread();
  bool IsWriterRunning();

  std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent);
  std::string ToString(const std::string& prefix);

 private:
  using LevelTargets = std::map<int32_t, std::set<LogTarget*>>;
  static void WriterLoop(Thread* thread);
  void ComputeLevelMasks();

  SequentialLabeller<uint32_t> channelLabeller_{10};
  SequentialLabeller<uint32_t> channelSetLabeller_{UINT32_MAX};
  // All below guarded by lock_.
  std::map<ChannelSet, int32_t> channelSets_;
  std::map<int32_t, std::set<int32_t>> channelIndex_;
  std::map<int32_t, LevelTargets> routes_;
  std::map<LogFrontend*, int32_t> frontends_;
  std::map<LogTarget*, ChannelList> targets_;
  bool suspended_ = false;
  Thread* writer_ = nullptr;
  int64_t pollPeriod_;
  bool routesDirty_ = false;
  int64_t lastFlush_;
  std::vector<LogRecord*> pending_;
  Mutex lock_;
  Event wakeEvent_{false, false};
};

}  // namespace Filum::Util
