/*
 * Keeps copies of log records in memory, in one bounded list per level, so that recent history can
 * be printed on demand. Write numbers the copies as they come in, and Dump merges the lists back
 * into that order. The lists, limits and drop counts are used under queueLock_.
 */
#include "Filum/Util/DumpTarget.h"

#include <ostream>
#include <sstream>

namespace Filum::Util {

DumpTarget::DumpTarget(LogRouter* router, int32_t channel, uint32_t perLevelCount)
    : LogTarget(router, channel, kDefaultQueueLimit) {
  AttachRouter(router);
  ScopedLock guard(&queueLock_);
  for (int32_t level : kRoutedLevels) {
    levelLimit_[level] = perLevelCount;
    dropped_[level] = 0;
  }
}

DumpTarget::~DumpTarget() {
  DetachRouter();
  ScopedLock guard(&queueLock_);
  for (auto& [level, copies] : retained_)
    for (LogRecord* copy : copies) delete copy;
  retained_.clear();
}

// Compares numbers on a 32-bit circle, so the order survives the counter's wrap: 0xFFFFFFFE comes
// before 3 because their difference, 0xFFFFFFFB, is more than half the range.
bool DumpTarget::SequenceBefore(uint32_t a, uint32_t b) {
  return (a < b && b - a < 0x7FFFFFFFu) || (a > b && a - b > 0x7FFFFFFFu);
}

void DumpTarget::Write(const LogRecord* record) {
  auto* copy = new LogRecord(*record);
  copy->sequence = nextSequence_++;
  ScopedLock guard(&queueLock_);
  auto& copies = retained_[copy->level];
  copies.push_back(copy);
  // count is asked first because operator[] would add a limit of zero for an unknown level.
  uint32_t limit = levelLimit_.count(copy->level) ? levelLimit_[copy->level] : kDefaultQueueLimit;
  while (copies.size() > limit) {
    delete copies.front();
    copies.erase(copies.begin());
    ++dropped_[copy->level];
  }
}

void DumpTarget::ClearQueue() {
  ScopedLock guard(&queueLock_);
  for (auto& [level, copies] : retained_) {
    for (LogRecord* copy : copies) delete copy;
    copies.clear();
  }
}

void DumpTarget::SetQueueLimit(uint32_t count) {
  for (int32_t level : kRoutedLevels) SetLevelLimit(level, count);
}

// A lower limit takes effect at once: with 8 copies held and a count of 5, the 3 oldest are
// deleted and counted as dropped.
void DumpTarget::SetLevelLimit(int32_t level, uint32_t count) {
  ScopedLock guard(&queueLock_);
  levelLimit_[level] = count;
  auto& copies = retained_[level];
  while (copies.size() > count) {
    delete copies.front();
    copies.erase(copies.begin());
    ++dropped_[level];
  }
}

std::ostream& DumpTarget::Dump(std::ostream& out, const std::string& prefix, const std::string& indent,
                               bool withTime) {
  ScopedLock guard(&queueLock_);
  std::map<int32_t, size_t> next;
  std::map<int32_t, bool> written;
  for (;;) {
    const LogRecord* first = nullptr;
    int32_t firstLevel = 0;
    // Takes the earliest among the first unprinted copies of the routed levels. With 1 and 4 in
    // one list and 2 and 3 in another, the output runs 1, 2, 3, 4.
    for (int32_t level : kRoutedLevels) {
      auto it = retained_.find(level);
      if (it == retained_.end() || next[level] >= it->second.size()) continue;
      const LogRecord* candidate = it->second[next[level]];
      if (first == nullptr || SequenceBefore(candidate->sequence, first->sequence)) {
        first = candidate;
        firstLevel = level;
      }
    }
    if (first == nullptr) break;
    ++next[firstLevel];
    if (!written[firstLevel]) {
      written[firstLevel] = true;
      if (dropped_[firstLevel] > 0)
        out << "\n----------------> Beware: " << dropped_[firstLevel] << " previous messages for log level "
            << LogLevelName(firstLevel) << " have been dropped\n\n";
    }
    out << prefix << first->ToString(withTime) << std::endl;
  }
  return out;
}

std::string DumpTarget::Describe(bool withTime) {
  std::ostringstream out;
  Dump(out, "", "\t", withTime);
  return out.str();
}

// Holds the lock over both calls so that no record arrives after the text is made and is then
// cleared unseen. Both calls lock queueLock_ again, so it must be a lock that its owner can take
// twice.
std::string DumpTarget::TakeDescription(bool withTime) {
  ScopedLock guard(&queueLock_);
  std::string text = Describe(withTime);
  ClearQueue();
  // The drop notices went out with the text.
  for (auto& [level, count] : dropped_) count = 0;
  return text;
}

}  // namespace Filum::Util
