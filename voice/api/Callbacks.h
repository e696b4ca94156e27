// The records of host callbacks waiting in the library's pending-callback queue. Each holds the
// host's function and its arguments, with any text the arguments point into kept in a storage
// object of its own, and runs the call on the thread that pumps the queue.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include "Filum/Util/Thread.h"
#include "voice/api/Dumpable.h"

namespace OVConferenceClient {

class Callback : public Filum::Util::Runnable, public Dumpable {
 public:
  Callback(std::string name, int32_t clientId, bool logFlag, bool logRecordFlag)
      : name_(std::move(name)), clientId_(clientId), logFlag_(logFlag), logRecordFlag_(logRecordFlag) {}

  // "Client: <id> : <name>".
  std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent) const override;

  const std::string& Name() const { return name_; }
  int32_t ClientId() const { return clientId_; }
  bool LogFlag() const { return logFlag_; }
  bool LogRecordFlag() const { return logRecordFlag_; }
  void SetFlags(bool logFlag, bool logRecordFlag) {
    logFlag_ = logFlag;
    logRecordFlag_ = logRecordFlag;
  }

 private:
  std::string name_;
  int32_t clientId_;
  bool logFlag_;
  bool logRecordFlag_;
};

// Keeps what a record's arguments point into.
class DataStorage {
 public:
  virtual ~DataStorage() = default;
};

class LogStorage : public DataStorage {
 public:
  LogStorage(const char* source, const char* messageId, const char* text)
      : source(source != nullptr ? source : ""),
        messageId(messageId != nullptr ? messageId : ""),
        text(text != nullptr ? text : "") {}
  std::string source;
  std::string messageId;
  std::string text;
};

// An id text cut to its first 256 characters in a zero-filled 257-byte buffer.
class IdStorage : public DataStorage {
 public:
  static constexpr size_t kMaxLength = 256;
  explicit IdStorage(const char* id);
  char buffer[kMaxLength + 1] = {};
};
class ClientIDStorage : public IdStorage {
 public:
  using IdStorage::IdStorage;
};
class SIPCallIDStorage : public IdStorage {
 public:
  using IdStorage::IdStorage;
};

// One host function with its arguments in call order.
template <typename Function, typename... Args>
class CCallbackImpl : public Callback {
 public:
  CCallbackImpl(std::string name, int32_t clientId, Function function, std::unique_ptr<DataStorage> storage,
                Args... args)
      : Callback(std::move(name), clientId, false, false),
        function_(function),
        storage_(std::move(storage)),
        args_(std::move(args)...) {}
  void Run() override { std::apply(function_, args_); }

 private:
  Function function_;
  std::unique_ptr<DataStorage> storage_;
  std::tuple<Args...> args_;
};

template <typename Function, typename... Args>
CCallbackImpl<Function, Args...>* MakeCallback(std::string name, int32_t clientId, Function function,
                                               std::unique_ptr<DataStorage> storage, Args... args) {
  return new CCallbackImpl<Function, Args...>(std::move(name), clientId, function, std::move(storage),
                                              std::move(args)...);
}

}  // namespace OVConferenceClient
