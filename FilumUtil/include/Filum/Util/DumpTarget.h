// Targets that write nothing while the program runs and keep the newest records of each
// level for state dumps; a level that had to drop records says how many in the dump.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Filum/Util/LogTarget.h"

namespace Filum::Util {

class DumpTarget : public LogTarget {
 public:
  DumpTarget(LogRouter* router, int32_t channel, uint32_t perLevelCount);
  ~DumpTarget() override;
  std::string GetName() const override { return "DumpTarget"; }
  void Write(const LogRecord* record) override;
  std::string Describe(bool withTime) override;
  void ClearQueue() override;
  // Describe and ClearQueue under one hold of the lock, so no record arriving between them
  // is dropped unseen; the drop counts start again, their notices being in the text.
  std::string TakeDescription(bool withTime);
  void SetQueueLimit(uint32_t count) override;
  void SetLevelLimit(int32_t level, uint32_t count);
  std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent,
                     bool withTime) override;

  // Sequence a comes before b on the 32-bit circle.
  static bool SequenceBefore(uint32_t a, uint32_t b);

 protected:
  void SetNextSequence(uint32_t next) { nextSequence_ = next; }

 private:
  uint32_t nextSequence_ = 1;  // advanced only by the router's delivering thread
  std::map<int32_t, std::vector<LogRecord*>> retained_;  // guarded by queueLock_
  std::map<int32_t, uint32_t> levelLimit_;               // guarded by queueLock_
  std::map<int32_t, uint32_t> dropped_;                  // guarded by queueLock_
};

class MemoryTarget : public DumpTarget {
 public:
  MemoryTarget(LogRouter* router, int32_t channel, uint32_t perLevelCount)
      : DumpTarget(router, channel, perLevelCount) {}
  ~MemoryTarget() override = default;
  std::string GetName() const override { return "MemoryTarget"; }
};

}  // namespace Filum::Util
