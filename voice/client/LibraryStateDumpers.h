// The two sinks a library state dump writes into: a list of entries handed to the host, and a
// zip archive.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Filum/Util/StateDumper.h"
#include "voice/client/OVCL_Types.h"
#include "voice/client/ZipArchive.h"

namespace OVCL {

// Every part is written into memory and handed over as one entry when it is closed.
class EntryStateDumper : public Filum::Util::StateDumper {
 public:
  EntryStateDumper() : StateDumper(nullptr) {}
  std::string& MakeName(std::string& out, const std::string& name, const std::string& folder) override;
  Filum::Util::StateDumpFile* Open(int32_t kind, const std::string& name, const std::string& folder) override;
  bool Close(Filum::Util::StateDumpFile* file) override;

 protected:
  virtual void AddEntry(int32_t type, const std::string& name, const std::string& path, const std::string& bytes) = 0;
};

class BasicStateDumper : public EntryStateDumper {
 public:
  static constexpr size_t kTextLimit = 254;

  struct Record {
    int32_t type;
    std::string name, path;  // at most kTextLimit characters
    std::string bytes;
  };

  // The records as a list the host frees with OVCL_FreeStateDump; the dumper is empty after.
  OVCL_StateDump* TakeList();
  const std::vector<Record>& records() const { return records_; }

 protected:
  void AddEntry(int32_t type, const std::string& name, const std::string& path, const std::string& bytes) override;

 private:
  std::vector<Record> records_;
};

// Each entry becomes the member path + name.
class ZipStateDumper : public EntryStateDumper {
 public:
  explicit ZipStateDumper(ZipArchiveWriter& archive) : archive_(archive) {}

 protected:
  void AddEntry(int32_t type, const std::string& name, const std::string& path, const std::string& bytes) override;

 private:
  ZipArchiveWriter& archive_;
};

// Frees a list made by TakeList: each entry's bytes, the entries, the list; a negative count
// frees no entry's bytes.
void FreeStateDumpList(OVCL_StateDump* list);

}  // namespace OVCL
