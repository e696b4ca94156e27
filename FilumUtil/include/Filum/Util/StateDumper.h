// State dumps: a writer asks a dumper for one file per named part, writes into its stream
// and hands it back. FileStateDumper puts each part in a file below a directory;
// MemoryStateDumper keeps finished parts in memory on a queue that many writer threads
// may feed at once. A dumper is reference counted; the Release of the last reference runs
// the completion callback, which (or the owner) deletes the dumper.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Filum/Util/IntrusiveMPSCUnboundedQueue.h"

namespace Filum::Util {

class StateDumpFile {
 public:
  static constexpr int32_t kText = 1;  // any other kind is raw data

  StateDumpFile(int32_t kind, const std::string& partName, const std::string& partFolder, std::ostream* owned)
      : id(kind), name(partName), folder(partFolder), stream(owned), ownsStream_(owned != nullptr) {}
  virtual ~StateDumpFile() {
    if (ownsStream_) delete stream;
  }
  StateDumpFile(const StateDumpFile&) = delete;
  StateDumpFile& operator=(const StateDumpFile&) = delete;

  int32_t id;
  std::string name;
  std::string folder;  // inside the dump, may be empty
  std::ostream* stream;

 private:
  bool ownsStream_;
};

class StateDumper {
 public:
  using OnComplete = std::function<void(StateDumper*)>;

  explicit StateDumper(OnComplete onComplete) : on_complete(std::move(onComplete)) {}
  virtual ~StateDumper() = default;
  StateDumper(const StateDumper&) = delete;
  StateDumper& operator=(const StateDumper&) = delete;

  virtual std::string& MakeName(std::string& out, const std::string& name, const std::string& folder) = 0;
  virtual StateDumpFile* Open(int32_t kind, const std::string& name, const std::string& folder) = 0;
  virtual bool Close(StateDumpFile* file) = 0;
  virtual void AddRef();
  // True for the last reference, after running on_complete; never deletes the dumper.
  virtual bool Release();

  OnComplete on_complete;

 private:
  std::atomic<int32_t> references_{1};
};

class FileStateDumper : public StateDumper {
 public:
  // An empty directory stands for "."; a '/' is appended unless it ends with one.
  explicit FileStateDumper(const std::string& directory, OnComplete onComplete = nullptr);

  std::string& MakeName(std::string& out, const std::string& name, const std::string& folder) override;
  // Creates the part's folder and its missing parents; null with the thread's error set
  // when that or opening the file fails.
  StateDumpFile* Open(int32_t kind, const std::string& name, const std::string& folder) override;
  bool Close(StateDumpFile* file) override;

  const std::string directory;
};

class MemoryStateDumpFile : public StateDumpFile,
                            public BaseIntruder<IntrusiveMPSCUnboundedQueueNode, MemoryStateDumpFile> {
 public:
  MemoryStateDumpFile(int32_t kind, const std::string& partName, const std::string& partFolder)
      : StateDumpFile(kind, partName, partFolder, nullptr) {
    stream = &buffer;
  }

  // Moves the written text into content and empties the buffer for new writing.
  void Finish();

  std::ostringstream buffer;
  std::string content;
};

class MemoryStateDumper : public StateDumper {
 public:
  explicit MemoryStateDumper(OnComplete onComplete = nullptr) : StateDumper(std::move(onComplete)) {}
  ~MemoryStateDumper() override;

  std::string& MakeName(std::string& out, const std::string& name, const std::string& folder) override;
  StateDumpFile* Open(int32_t kind, const std::string& name, const std::string& folder) override;
  // Any thread: finishes the file and queues it.
  bool Close(StateDumpFile* file) override;
  // One consumer at a time: the queued files in push order; the caller owns them. A file
  // whose producer is still between its two steps stays for a later call.
  std::vector<MemoryStateDumpFile*> TakeCompletedFiles();

 private:
  IntrusiveMPSCUnboundedQueue<MemoryStateDumpFile> completed_;
};

}  // namespace Filum::Util
