// Sinks that gather state-dump entries: as a list of C records for the caller, or as a zip
// archive in a temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "voice/client/OVCL_Types.h"
#include "voice/client/StateDumpEntry.h"
#include "voice/client/zip/ZipWriter.h"

namespace OVCL {

class StateDumpContent {
 public:
  virtual ~StateDumpContent() = default;

  // Entries of an excluded type are passed over.
  void Add(StateDumpEntry& entry) {
    if (excluded_.count(entry.type) == 0) AddEntry(entry);
  }
  void ExcludeType(int32_t type) { excluded_.insert(type); }

 protected:
  virtual void AddEntry(StateDumpEntry& entry) = 0;

 private:
  std::set<int32_t> excluded_;
};

class MemoryStateDumpContent : public StateDumpContent {
 public:
  MemoryStateDumpContent() = default;
  ~MemoryStateDumpContent() override;
  MemoryStateDumpContent(const MemoryStateDumpContent&) = delete;
  MemoryStateDumpContent& operator=(const MemoryStateDumpContent&) = delete;

  // The records in insertion order; the content is left empty. Free with FreeStateDump.
  OVCL_StateDump* TakeList();

 protected:
  // Throws OVC::Exception "Invalid path." for a name ending in '/'.
  void AddEntry(StateDumpEntry& entry) override;

 private:
  std::vector<OVCL_DumpEntry> records_;
};

// Frees each entry's bytes, the array and the list; null is allowed.
void FreeStateDump(OVCL_StateDump* list);

class ZipFileStateDumpContent : public StateDumpContent {
 public:
  ZipFileStateDumpContent();
  ~ZipFileStateDumpContent() override;

  // Finishes the archive on the first call.
  int64_t ArchiveSize();
  std::unique_ptr<uint8_t[]> ReadArchive();
  // A new zero-terminated text (delete[]).
  char* ReadArchiveBase64();
  const std::string& ArchivePath() const { return path_; }

 protected:
  void AddEntry(StateDumpEntry& entry) override { writer_->add(entry); }

 private:
  std::string path_;
  std::unique_ptr<Zip::Writer> writer_;
  int64_t size_ = -1;
};

}  // namespace OVCL
