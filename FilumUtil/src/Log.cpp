/*
 * Turns logging calls into LogRecord objects and passes them towards a LogRouter, and converts
 * between level numbers, names and masks. A wanted message is formatted into a new record, which
 * then goes to Enqueue, the owner from there on. The base LogFrontend queues records until the
 * router takes them or an urgent level pushes them out; the other frontends forward, print or
 * store them. stateLock_ covers the name, channels and set id, and must be recursive because
 * AttachRouter calls SetRouter while holding it. Locks nest from stateLock_ to the router's lock
 * to queueLock_.
 */
#include "Filum/Util/Log.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "Filum/Util/LogRouter.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {

const char* LogLevelName(int32_t level) {
  switch (level) {
    case NONE: return "NONE";
    case EMERGENCY: return "EMERGENCY";
    case ALERT: return "ALERT";
    case CRITICAL: return "CRITICAL";
    case ERROR: return "ERROR";
    case WARNING: return "WARNING";
    case NOTICE: return "NOTICE";
    case INFO: return "INFO";
    case CONSOLE: return "CONSOLE";
    case DEBUG: return "DEBUG";
    case DEBUG1: return "DEBUG1";
    case DEBUG2: return "DEBUG2";
    default: return "UNKNOWN";
  }
}

std::string LogLevelNameLower(int32_t level) {
  std::string name = LogLevelName(level);
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}

std::ostream& operator<<(std::ostream& out, LogLevel level) { return out << LogLevelNameLower(level); }

// Each mask holds the level's own bit and those of the more severe levels, without the NONE bit:
// ERROR is 16 and gives 2 + 4 + 8 + 16 = 30. Levels without a case give -1, which LogMaskToString
// shows as INVALID.
int32_t LogLevelToMask(int32_t level) {
  switch (level) {
    case NONE: return 0;
    case EMERGENCY: return 2;
    case ALERT: return 6;
    case CRITICAL: return 14;
    case ERROR: return 30;
    case WARNING: return 62;
    case NOTICE: return 126;
    case INFO: return 254;
    case CONSOLE: return 510;
    case DEBUG: return 1022;
    default: return -1;
  }
}

// Finds the highest set bit, which stands for the least severe level in the mask: 30 is binary
// 11110, so clz is 27 and the result is 1 << 4 = 16. Zero is answered first because __builtin_clz
// is undefined for it.
int32_t LowestSetLevel(int32_t mask) {
  if (mask == 0) return 1;
  uint32_t bits = static_cast<uint32_t>(mask);
  return static_cast<int32_t>(1u << (31 - __builtin_clz(bits)));
}

const char* LogMaskName(int32_t mask) {
  if (mask == 0) return "NONE";
  if (mask & NONE) return "BAD";
  // Runs from least to most severe, so the first match is the least severe level in the mask: 30
  // gives ERROR.
  static const int32_t kOrder[] = {DEBUG2, DEBUG1, DEBUG, INFO, NOTICE, WARNING, ERROR, CRITICAL, ALERT, EMERGENCY};
  for (int32_t level : kOrder)
    if (mask & level) return LogLevelName(level);
  return "UNKNOWN";
}

std::string LogMaskToString(int32_t mask) {
  if (mask == -1) return "INVALID";
  static const int32_t kOrder[] = {EMERGENCY, ALERT, CRITICAL, ERROR, WARNING, NOTICE, INFO, DEBUG, DEBUG1, DEBUG2};
  std::string text;
  for (int32_t level : kOrder) {
    if ((mask & level) == 0) continue;
    if (!text.empty()) text += ' ';
    text += LogLevelName(level);
  }
  return text.empty() ? "NONE" : text;
}

int32_t ParseLogLevel(const std::string& text) {
  static const struct {
    const char* word;
    int32_t level;
  } kWords[] = {{"nolog", 1},   {"none", 1},     {"emergency", 2}, {"emerg", 2},  {"alert", 4},
                {"critical", 8}, {"crit", 8},    {"error", 16},    {"err", 16},   {"warning", 32},
                {"warn", 32},   {"notice", 64},  {"info", 128},    {"console", 256}, {"debug", 512}};
  for (const auto& entry : kWords)
    if (text == entry.word) return entry.level;
  return -1;
}

// An unknown word stays -1 through both steps, whereas "none" becomes level 1 and then mask 0.
int32_t ParseLogLevelMask(const std::string& text) { return LogLevelToMask(ParseLogLevel(text)); }

LogRecord::LogRecord(int32_t channelSetId, int32_t level, const std::string& source, const std::string& messageId)
    : time(GetUtcTimeMs()), text(kInitialTextSize, '\0'), source(source), channelSetId(channelSetId), level(level),
      messageId(messageId) {}

// Returns 1 when the record is ready, even if its text had to be replaced by the LOG02 error, and
// -1 when the buffer was enlarged and the caller must call again. args is read through a copy, so
// the same list serves for the retry.
int LogRecord::Format(const char* format, va_list args) {
  size_t size = text.size();
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(text.data(), size, format, copy);
  va_end(copy);
  // A text that fills the buffer exactly has lost its last character to the terminator.
  if (n >= 0 && static_cast<size_t>(n) < size) {
    text.resize(static_cast<size_t>(n) + 1);
    text[static_cast<size_t>(n)] = '\0';
    return 1;
  }
  // A negative result here is a formatting error, not a lack of room: doubling cannot help.
  size_t grown = 2 * size;
  if (n < 0 || grown > 0x7FFFFFFF) {
    messageId = "LOG02";
    level = WARNING;
    SetText("Internal error. There was an error trying to log");
    return 1;
  }
  text.assign(grown, '\0');
  return -1;
}

void LogRecord::SetText(const char* value) {
  size_t length = strlen(value);
  text.assign(value, value + length + 1);
}

// Without the time, source net, id X1 and level ERROR give "[net X1 ERROR] " followed by the text.
// An empty id leaves two spaces in a row.
std::string LogRecord::ToString(bool withTime) const {
  std::string line;
  if (withTime) {
    line = FormatTime(kLogTimeFormat, time, kTimeModeUtc);
    line += ' ';
  }
  line += '[';
  line += source;
  line += ' ';
  line += messageId;
  line += ' ';
  line += LogLevelName(level);
  line += "] ";
  line += Text();
  return line;
}

LogFrontend::LogFrontend(const std::string& name, LogRouter* router, int32_t channel) : name_(name) {
  if (channel != 0) channels_.insert(channel);
  if (router != nullptr) AttachRouter(router);
}

LogFrontend::~LogFrontend() {
  if (GetRouter() != nullptr) LogFrontend::DetachRouter();
  ScopedLock guard(&queueLock_);
  for (LogRecord* record : queue_) delete record;
  queue_.clear();
}

// On 1 the record belongs to Enqueue and may already be deleted; on -1 the caller still owns it
// and tries again.
int LogFrontend::FormatAndEnqueue(LogRecord* record, const char* format, va_list args) {
  int result = record->Format(format, args);
  if (result == 1) Enqueue(record);
  return result;
}

void LogFrontend::LogV(const char* messageId, int32_t level, const char* format, va_list args) {
  if (format == nullptr || !Wants(level)) return;
  std::string source;
  int32_t channelSetId;
  {
    ScopedLock guard(&stateLock_);
    source = name_;
    channelSetId = channelSetId_;
  }
  auto* record = new LogRecord(channelSetId, level, source, messageId != nullptr ? messageId : "");
  while (FormatAndEnqueue(record, format, args) == -1) {
  }
}

void LogFrontend::Log(const char* messageId, int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(messageId, level, format, args);
  va_end(args);
}

// The level check comes before va_start, so an unwanted message costs no formatting and no record.
// These calls carry an empty message id.
#define FILUM_LOG_SHORTCUT(Name, Level)              \
  void LogFrontend::Name(const char* format, ...) { \
    if (format == nullptr || !Wants(Level)) return;  \
    va_list args;                                    \
    va_start(args, format);                          \
    LogV("", Level, format, args);                   \
    va_end(args);                                    \
  }
FILUM_LOG_SHORTCUT(LogConsole, CONSOLE)
FILUM_LOG_SHORTCUT(LogDebug, DEBUG)
FILUM_LOG_SHORTCUT(LogDebug1, DEBUG1)
FILUM_LOG_SHORTCUT(LogDebug2, DEBUG2)
FILUM_LOG_SHORTCUT(LogCritical, CRITICAL)
FILUM_LOG_SHORTCUT(LogError, ERROR)
FILUM_LOG_SHORTCUT(LogWarning, WARNING)
FILUM_LOG_SHORTCUT(LogInfo, INFO)
#undef FILUM_LOG_SHORTCUT

void LogFrontend::LogText(int32_t level, int64_t seconds, int32_t microseconds, const char* source,
                          const char* messageId, const char* text) {
  if (text == nullptr || !Wants(level)) return;
  auto* record = new LogRecord(GetChannelSetId(), level, source != nullptr ? source : "",
                               messageId != nullptr ? messageId : "");
  record->time = ToMs(seconds, microseconds);
  record->SetText(text);
  Enqueue(record);
}

void LogFrontend::Enqueue(LogRecord* record) {
  // Read before the record is queued: once queueLock_ is released another thread may drain and
  // delete it.
  int32_t level = record->level;
  {
    ScopedLock guard(&queueLock_);
    // A full queue is emptied and the new record is rewritten as the LOG01 notice, so the queue
    // then holds that one entry.
    if (queue_.size() >= kMaxQueue) {
      for (LogRecord* old : queue_) delete old;
      queue_.clear();
      record->messageId = "LOG01";
      record->level = ERROR;
      record->SetText("Logging queue exceeded maximum length (50000). Discarding");
    }
    queue_.push_back(record);
  }
  // Runs after queueLock_ is released, because the router already holds its own lock when it takes
  // queueLock_ through TakeAll.
  if ((level & urgentMask_) != 0 && GetRouter() != nullptr) FlushToRouter();
}

void LogFrontend::AttachRouter(LogRouter* router) {
  if (router == nullptr) return;
  ScopedLock guard(&stateLock_);
  if (GetRouter() != nullptr) return;
  // SetRouter comes first because AddFrontend reads the set id that SetRouter obtains from this
  // router.
  SetRouter(router);
  router->AddFrontend(this);
}

void LogFrontend::DetachRouter() {
  if (GetRouter() == nullptr) return;
  FlushToRouter();
  ScopedLock guard(&stateLock_);
  LogRouter* router = GetRouter();
  if (router == nullptr) return;
  // RemoveFrontend also takes over records queued since the flush, so they stay with the router.
  router->RemoveFrontend(this);
  SetRouter(nullptr);
}

void LogFrontend::SetRouter(LogRouter* router) {
  ScopedLock guard(&stateLock_);
  router_.store(router);
  if (router != nullptr) channelSetId_ = router->GetChannelSetId(channels_);
}

LogRecord* LogFrontend::PopRecord() {
  ScopedLock guard(&queueLock_);
  if (queue_.empty()) return nullptr;
  LogRecord* record = queue_.front();
  queue_.erase(queue_.begin());
  return record;
}

// Whatever out held is dropped without being deleted, so callers must pass its records on before
// using the vector again.
void LogFrontend::TakeAll(std::vector<LogRecord*>& out) {
  ScopedLock guard(&queueLock_);
  out.clear();
  out.swap(queue_);
}

void LogFrontend::FlushToRouter() {
  // Keeping stateLock_ until the records are accepted stops DetachRouter from clearing the router
  // in between.
  ScopedLock guard(&stateLock_);
  LogRouter* router = GetRouter();
  if (router == nullptr) return;
  std::vector<LogRecord*> records;
  TakeAll(records);
  router->AcceptRecords(records, true);
}

void LogFrontend::AddChannel(int32_t channel) {
  ScopedLock guard(&stateLock_);
  channels_.insert(channel);
  // A changed set of channels has its own set id, which must be stored before OnFrontendChanged
  // reads it back.
  if (LogRouter* router = GetRouter()) {
    channelSetId_ = router->GetChannelSetId(channels_);
    router->OnFrontendChanged(this);
  }
}

void LogFrontend::RemoveChannel(int32_t channel) {
  ScopedLock guard(&stateLock_);
  channels_.erase(channel);
  if (LogRouter* router = GetRouter()) {
    channelSetId_ = router->GetChannelSetId(channels_);
    router->OnFrontendChanged(this);
  }
}

void LogFrontend::AddChannels(const std::set<int32_t>& channels) {
  for (int32_t channel : channels) AddChannel(channel);
}

void LogFrontend::SetName(const std::string& name) {
  ScopedLock guard(&stateLock_);
  name_ = name;
}

std::string LogFrontend::GetName() {
  ScopedLock guard(&stateLock_);
  return name_;
}

int32_t LogFrontend::GetChannelSetId() {
  ScopedLock guard(&stateLock_);
  return channelSetId_;
}

std::ostream& LogFrontend::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  ScopedLock guard(&stateLock_);
  out << prefix << name_ << ": Mask " << LogMaskToString(GetLevelMask()) << "; Channel set id " << channelSetId_
      << ":";
  for (int32_t channel : channels_) out << " " << channel;
  return out;
}

std::string LogFrontend::ToString() {
  std::ostringstream out;
  Dump(out, "", "\t");
  return out.str();
}

HierarchalLogFrontend::HierarchalLogFrontend(const std::string& name, LogRouter* router, int32_t channel,
                                             LogFrontend* parent)
    : LogFrontend(name, router, channel), parent_(parent) {}

// Detaches while the object is still of this class; the base destructor then finds no router and
// skips the step.
HierarchalLogFrontend::~HierarchalLogFrontend() { DetachRouter(); }

// With a parent, the record is either handed over to it or deleted here. The level is checked
// again because a formatting failure turns it into WARNING.
void HierarchalLogFrontend::Enqueue(LogRecord* record) {
  if (parent_ == nullptr) {
    LogFrontend::Enqueue(record);
  } else if (Wants(record->level)) {
    parent_->Enqueue(record);
  } else {
    delete record;
  }
}

void PrintfLogFrontend::Enqueue(LogRecord* record) {
  std::string line = record->ToString(true) + "\n";
  delete record;
  std::cerr << line << std::flush;
}

void TestLogFrontend::Enqueue(LogRecord* record) {
  {
    ScopedLock guard(&testLock_);
    lines_.push_back(record->ToString(true));
  }
  delete record;
  semaphore_.Release(1);
}

void TestLogFrontend::EmptySemaphore() {
  Error saved = Error::FromThreadError();
  while (semaphore_.TimedWait(0)) {
  }
  SetThreadError(saved);
}

void TestLogFrontend::Clear() {
  ScopedLock guard(&testLock_);
  nextLine_ = 0;
  EmptySemaphore();
  lines_.clear();
}

void TestLogFrontend::Rewind() {
  ScopedLock guard(&testLock_);
  nextLine_ = 0;
  EmptySemaphore();
  // Gives back one permit for each stored line, so that WaitForLine can go through them from the
  // start.
  if (!lines_.empty()) semaphore_.Release(static_cast<int32_t>(lines_.size()));
}

// Uses up lines in order until one contains pattern; lines passed over are not examined again
// before a Rewind. timeoutMs covers the whole call, since the time already spent is taken off each
// wait.
bool TestLogFrontend::WaitForLine(const std::string& pattern, int64_t timeoutMs, std::string* out) {
  int64_t start = GetMonotonicMs();
  for (;;) {
    if (!semaphore_.TimedWait(TimeDiff(timeoutMs, GetMonotonicMs() - start))) return false;
    ScopedLock guard(&testLock_);
    // A permit can outlast its line when Clear runs after Enqueue has stored the line but before
    // it releases the permit.
    if (nextLine_ >= lines_.size()) continue;
    const std::string& line = lines_[nextLine_++];
    if (line.find(pattern) != std::string::npos) {
      if (out != nullptr) *out = line;
      return true;
    }
  }
}

std::string TestLogFrontend::GetText() {
  ScopedLock guard(&testLock_);
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}

}  // namespace Filum::Util
