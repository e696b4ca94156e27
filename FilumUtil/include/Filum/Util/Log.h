// Log levels, records and frontends. A component logs through its own frontend, which
// builds a record only for levels that some target wants and queues it for the router.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "Filum/Util/Lock.h"
#include "Filum/Util/Semaphore.h"

namespace Filum::Util {

// Carries log messages from the component that writes them to whatever consumes them. Each level
// is one bit, so a frontend decides with a single AND against its atomic mask, without a lock,
// whether a message is wanted. Messages that pass travel as LogRecord pointers through the virtual
// Enqueue, which is the point where the frontends differ: the base class has a queue to hold them
// for a router, while others discard, print or store them at once. The queue has its own lock,
// separate from the one over the name and channels.
class LogRouter;

// Each level is a distinct power of two, so levels can be ORed into a mask, and a smaller number
// is more severe. NONE is bit 1, which kAllLevelsMask leaves out: 1 & 4094 is 0, so it is filtered
// even with all routed levels on.
enum LogLevel : int32_t {
  NONE = 1,
  EMERGENCY = 2,
  ALERT = 4,
  CRITICAL = 8,
  ERROR = 16,
  WARNING = 32,
  NOTICE = 64,
  INFO = 128,
  CONSOLE = 256,
  DEBUG = 512,
  DEBUG1 = 1024,
  DEBUG2 = 2048,
};

// The eleven routed levels, most severe first (NONE is never routed).
inline constexpr int32_t kRoutedLevels[] = {EMERGENCY, ALERT, CRITICAL, ERROR,  WARNING, NOTICE,
                                            INFO,      CONSOLE, DEBUG,  DEBUG1, DEBUG2};
// The sum of the eleven routed bits, 2 + 4 + ... + 2048 = 4094. A new level must be added here and
// to kRoutedLevels as well.
inline constexpr int32_t kAllLevelsMask = 4094;
// EMERGENCY to INFO: 2 + 4 + 8 + 16 + 32 + 64 + 128 = 254. CONSOLE and the debug levels stay out
// unless asked for.
inline constexpr int32_t kDefaultTargetMask = 254;
// EMERGENCY, ALERT and CRITICAL: 2 + 4 + 8 = 14.
inline constexpr int32_t kDefaultUrgentMask = 14;

const char* LogLevelName(int32_t level);
std::string LogLevelNameLower(int32_t level);
std::ostream& operator<<(std::ostream& out, LogLevel level);
int32_t LogLevelToMask(int32_t level);
int32_t LowestSetLevel(int32_t mask);
const char* LogMaskName(int32_t mask);
std::string LogMaskToString(int32_t mask);
int32_t ParseLogLevel(const std::string& text);
int32_t ParseLogLevelMask(const std::string& text);

class LogRecord {
 public:
  // A buffer of this size holds 999 characters and the closing NUL.
  static constexpr size_t kInitialTextSize = 1000;

  LogRecord(int32_t channelSetId, int32_t level, const std::string& source, const std::string& messageId);
  LogRecord(const LogRecord&) = default;
  LogRecord& operator=(const LogRecord&) = default;
  // The copy has its own text and strings but keeps the time and sequence of the original. The
  // caller owns it.
  LogRecord* Clone() const { return new LogRecord(*this); }

  // 1 when the text is complete, -1 when the caller must call again with the same arguments.
  int Format(const char* format, va_list args);
  std::string ToString(bool withTime) const;
  // The pointer is good only until text is resized or the record is deleted, so a later Format or
  // SetText can invalidate it.
  const char* Text() const { return text.data(); }
  void SetText(const char* value);

  int64_t time;
  uint32_t sequence = 0;
  std::vector<char> text;
  std::string source;
  int32_t channelSetId;
  int32_t level;
  std::string messageId;
};

class LogFrontend {
 public:
  static constexpr size_t kMaxQueue = 50000;

  explicit LogFrontend(const std::string& name, LogRouter* router = nullptr, int32_t channel = 0);
  virtual ~LogFrontend();
  LogFrontend(const LogFrontend&) = delete;
  LogFrontend& operator=(const LogFrontend&) = delete;

  // The attribute counts the implicit this as argument 1, so the format is argument 4 and its
  // values start at 5.
  virtual void Log(const char* messageId, int32_t level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  virtual void LogText(int32_t level, int64_t seconds, int32_t microseconds, const char* source,
                       const char* messageId, const char* text);
  virtual void LogConsole(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void LogDebug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void LogDebug1(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void LogDebug2(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual void Enqueue(LogRecord* record);
  virtual void AttachRouter(LogRouter* router);
  virtual void DetachRouter();
  virtual LogRecord* PopRecord();
  virtual void TakeAll(std::vector<LogRecord*>& out);
  virtual void SetRouter(LogRouter* router);

  void LogCritical(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogV(const char* messageId, int32_t level, const char* format, va_list args);

  int FormatAndEnqueue(LogRecord* record, const char* format, va_list args);
  void FlushToRouter();
  void AddChannel(int32_t channel);
  void RemoveChannel(int32_t channel);
  void AddChannels(const std::set<int32_t>& channels);
  void SetName(const std::string& name);
  // Returns a copy, so the caller keeps no reference to the string that stateLock_ guards.
  std::string GetName();
  int32_t GetChannelSetId();
  // Relaxed order is enough because the mask publishes no other data. A thread may go on filtering
  // by the old mask for a moment after a change.
  int32_t GetLevelMask() const { return levelMask_.load(std::memory_order_relaxed); }
  void SetLevelMask(int32_t mask) { levelMask_.store(mask, std::memory_order_relaxed); }
  LogRouter* GetRouter() const { return router_.load(); }
  std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent);
  std::string ToString();

 protected:
  // With a mask of 254, ERROR passes (16 & 254 = 16) and DEBUG does not (512 & 254 = 0). A level
  // of several bits passes when any one of them is in the mask.
  bool Wants(int32_t level) const { return (level & GetLevelMask()) != 0; }

  // Raw pointers: clearing or destroying the vector does not delete the records, so whoever
  // removes one takes over its deletion.
  std::vector<LogRecord*> queue_;  // guarded by queueLock_
  std::string name_;               // guarded by stateLock_
  std::set<int32_t> channels_;     // guarded by stateLock_
  int32_t channelSetId_ = 0;       // guarded by stateLock_
  int32_t urgentMask_ = kDefaultUrgentMask;
  std::atomic<LogRouter*> router_{nullptr};
  // Starts with all routed levels on, so nothing is filtered until SetLevelMask narrows it.
  std::atomic<int32_t> levelMask_{kAllLevelsMask};
  Mutex queueLock_;
  Mutex stateLock_;
};

// Changes only Enqueue; level filtering, channels and the queue itself are inherited. The parent
// is a plain LogFrontend, so it can be hierarchal too.
class HierarchalLogFrontend : public LogFrontend {
 public:
  HierarchalLogFrontend(const std::string& name, LogRouter* router, int32_t channel, LogFrontend* parent);
  ~HierarchalLogFrontend() override;
  void Enqueue(LogRecord* record) override;

 private:
  LogFrontend* parent_;
};

class NullLogFrontend : public LogFrontend {
 public:
  // Channel 1 lies below 11, the first label that the router's channelLabeller_ gives out.
  NullLogFrontend() : LogFrontend("", nullptr, 1) {}
  void Log(const char*, int32_t, const char*, ...) override {}
  void LogText(int32_t, int64_t, int32_t, const char*, const char*, const char*) override {}
  void LogConsole(const char*, ...) override {}
  void LogDebug(const char*, ...) override {}
  void LogDebug1(const char*, ...) override {}
  void LogDebug2(const char*, ...) override {}
  // Enqueue takes ownership, so even a frontend that discards everything must delete the record or
  // it would leak. The non-virtual calls such as LogError cannot be overridden here, which makes
  // this the place to stop their records.
  void Enqueue(LogRecord* record) override { delete record; }
  void AttachRouter(LogRouter*) override {}
  void DetachRouter() override {}
  LogRecord* PopRecord() override { return nullptr; }
  void TakeAll(std::vector<LogRecord*>&) override {}
};

// Writes every record as a line to the standard error stream.
class PrintfLogFrontend : public LogFrontend {
 public:
  PrintfLogFrontend() : LogFrontend("", nullptr, 1) {}
  void Enqueue(LogRecord* record) override;
  void AttachRouter(LogRouter*) override {}
  void DetachRouter() override {}
  // No record waits in a queue here, so there is nothing to pop, and TakeAll leaves the caller's
  // vector as it was.
  LogRecord* PopRecord() override { return nullptr; }
  void TakeAll(std::vector<LogRecord*>&) override {}
};

// Keeps every record as a line that tests can wait for.
class TestLogFrontend : public LogFrontend {
 public:
  TestLogFrontend() : LogFrontend("", nullptr, 1) {}
  void Enqueue(LogRecord* record) override;
  void AttachRouter(LogRouter*) override {}
  void DetachRouter() override {}
  LogRecord* PopRecord() override { return nullptr; }
  void TakeAll(std::vector<LogRecord*>&) override {}

  void Clear();
  void Rewind();
  bool WaitForLine(const std::string& pattern, int64_t timeoutMs, std::string* out = nullptr);
  std::string GetText();

 private:
  void EmptySemaphore();

  Mutex testLock_;
  std::vector<std::string> lines_;  // guarded by testLock_
  uint32_t nextLine_ = 0;           // guarded by testLock_
  // Starts at zero to match the empty lines_.
  Semaphore semaphore_{0};
};

}  // namespace Filum::Util
