// Log targets: consumers of log records that register with a router for channels, each
// with a level mask. The router calls Write for every matching record and Flush after each
// tick, always under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "Filum/Util/Lock.h"
#include "Filum/Util/Log.h"
#include "Filum/Util/LogRouter.h"

namespace Filum::Util {

class LogTarget {
 public:
  static constexpr uint32_t kDefaultQueueLimit = 2000;

  LogTarget(LogRouter* router, int32_t channel, uint32_t queueLimit);
  virtual ~LogTarget() = 0;
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;

  virtual std::string GetName() const { return "LogTarget"; }
  virtual void Write(const LogRecord* record);
  virtual void Flush() {}
  virtual std::string Describe(bool withTime);
  virtual void ClearQueue();
  virtual void Reset() {}
  virtual void SetLevelMask(int32_t mask);
  virtual void SetQueueLimit(uint32_t count) { queueLimit_ = count; }
  virtual std::string DescribeChannels();
  virtual std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent, bool withTime);

  void AttachRouter(LogRouter* router);
  void DetachRouter();
  void CollectChannels(ChannelList& list, bool* followsLevelMask);
  void AddChannel(int32_t channel);
  void AddChannels(const std::set<int32_t>& channels);
  void EnableChannel(int32_t channel, int32_t mask);
  void RemoveChannel(int32_t channel);
  void RemoveChannels(const std::set<int32_t>& channels);
  void SetName(const std::string& name);
  LogRouter* GetRouter() const { return router_.load(); }
  std::string IdString();
  int32_t GetLevelMask() const { return levelMask_.load(); }

  // For the router: drop a channel from the map, and forget a router that is going away.
  void EraseChannel(int32_t channel);
  void ForgetRouter() { router_.store(nullptr); }

 protected:
  size_t QueueSizeLocked() const { return queue_.size(); }

  std::string name_;                         // guarded by channelLock_
  std::atomic<uint32_t> queueLimit_;
  std::atomic<int32_t> levelMask_{kDefaultTargetMask};
  std::map<int32_t, int32_t> channelMap_;    // guarded by channelLock_
  std::vector<LogRecord*> queue_;            // guarded by queueLock_
  Mutex channelLock_;
  Mutex queueLock_;
  std::atomic<LogRouter*> router_{nullptr};
};

class StdoutTarget : public LogTarget {
 public:
  StdoutTarget(LogRouter* router, int32_t channel);
  ~StdoutTarget() override;
  std::string GetName() const override { return "StdoutTarget"; }
  void Write(const LogRecord* record) override;
  void Flush() override;
};

class FileTarget : public LogTarget {
 public:
  FileTarget(LogRouter* router, const std::string& path, uint32_t flushThreshold, int32_t channel);
  ~FileTarget() override;
  std::string GetName() const override;
  void Write(const LogRecord* record) override;
  void Flush() override;
  void Reset() override;
  bool ChangeFilename(const std::string& path);
  bool IsOpen() {
    ScopedLock guard(&queueLock_);
    return file_ != nullptr;
  }

 private:
  bool Open(const char* function);

  uint32_t flushThreshold_;
  std::string path_;      // guarded by queueLock_
  FILE* file_ = nullptr;  // guarded by queueLock_
};

class CallbackTarget : public LogTarget {
 public:
  using Callback = void (*)(int32_t level, int64_t seconds, uint32_t microseconds, const char* source,
                            const char* messageId, const char* text, void* userData);

  CallbackTarget(LogRouter* router, int32_t channel, uint32_t queueLimit, bool direct);
  ~CallbackTarget() override;
  std::string GetName() const override { return "CallbackTarget"; }
  void SetCallback(Callback callback, void* userData);
  void Write(const LogRecord* record) override;
  void Flush() override {}
  void DeliverQueued();

 private:
  void Deliver(const LogRecord* record, Callback callback, void* userData);

  // Guarded by queueLock_: Write reads them under the router lock, which comes after the
  // channel lock in the lock order.
  Callback callback_ = nullptr;
  void* userData_ = nullptr;
  const bool direct_;
};

// A system-log target that writes nothing on this platform.
class SyslogTarget : public LogTarget {
 public:
  SyslogTarget(LogRouter* router, const std::string& identity, int32_t facility, int32_t channel);
  ~SyslogTarget() override;
  std::string GetName() const override { return "Syslog Target"; }
  void Write(const LogRecord*) override {}
  void Flush() override {}
  bool SetIdentity(const std::string& identity, int32_t facility);

 private:
  std::string identity_;
  int32_t facility_;
};

}  // namespace Filum::Util
