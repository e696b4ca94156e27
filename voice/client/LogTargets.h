// Log targets that are also state-dump entries named "log.txt": whatever they collected can
// be dumped as one text, archived as a zip input, or taken out as an entry of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Filum/Util/DumpTarget.h"
#include "Filum/Util/LogTarget.h"
#include "voice/client/OVCL_Types.h"
#include "voice/client/StateDumpEntry.h"
#include "voice/client/zip/ZipInput.h"

namespace OVCL {

class LogTargetEntry : public StateDumpEntry {
 public:
  explicit LogTargetEntry(int32_t type) : StateDumpEntry(type) {}
  // The next read starts from the beginning.
  virtual void Rewind() = 0;
  // The file behind the entry; empty when there is none.
  virtual const std::string& FilePath() const;
};

class MemoryLogTargetStateDumpEntry : public LogTargetEntry {
 public:
  explicit MemoryLogTargetStateDumpEntry(int32_t type) : Zip::Input(std::string()), LogTargetEntry(type) {}
  StateDumpData GetData() override;
  void Rewind() override { readPos_ = 0; }
  void read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) override;

  void Append(const std::string& more) { text_ += more; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  size_t readPos_ = 0;
};

// Owns its file: destroying the entry removes the file.
class ExistingFileStateDumpEntry : public LogTargetEntry, public Zip::FileInput {
 public:
  // Throws when the file cannot be opened.
  ExistingFileStateDumpEntry(const std::string& path, int32_t type);
  ~ExistingFileStateDumpEntry() override;

  StateDumpData GetData() override;
  void Rewind() override { open(path_); }
  const std::string& FilePath() const override { return path_; }
  void read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) override {
    Zip::FileInput::read(out, scratch, maxBytes);
  }
  int64_t modificationTime() override { return Zip::FileInput::modificationTime(); }

 private:
  std::string path_;
};

class LogTarget : public StateDumpEntry {
 public:
  using TakenEntry = std::pair<std::unique_ptr<LogTargetEntry>, uint32_t>;

  LogTarget() : Zip::Input("log.txt"), StateDumpEntry(OVCL_DUMP_TYPE_TEXT) {}

  virtual Filum::Util::LogTarget& GetLogTarget() = 0;
  virtual void Rewind() = 0;
  // The collected text as an entry of its own with its size; only destruction may follow.
  virtual TakenEntry TakeEntry() = 0;
};

// Keeps the newest records of each level in memory.
class MemoryLogTarget : public LogTarget {
 public:
  MemoryLogTarget(Filum::Util::LogRouter* router, int32_t channel, uint32_t recordsPerLevel);

  StateDumpData GetData() override;
  Filum::Util::LogTarget& GetLogTarget() override { return memoryTarget_; }
  void Rewind() override;
  TakenEntry TakeEntry() override;
  void read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) override;

 private:
  // Moves the retained records into the entry's text.
  void Collect();

  Filum::Util::MemoryTarget memoryTarget_;
  std::unique_ptr<MemoryLogTargetStateDumpEntry> entry_;
};

// Writes the records to a temporary file, removed with the entry.
class FileLogTarget : public LogTarget {
 public:
  // Throws OVC::Exception when no file can be created in 4 attempts.
  FileLogTarget(Filum::Util::LogRouter* router, int32_t channel, const std::string& fileName);
  ~FileLogTarget() override;

  StateDumpData GetData() override;
  Filum::Util::LogTarget& GetLogTarget() override { return *fileTarget_; }
  void Rewind() override;
  TakenEntry TakeEntry() override;
  void read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<Filum::Util::FileTarget> fileTarget_;
  std::unique_ptr<ExistingFileStateDumpEntry> entry_;
};

}  // namespace OVCL
