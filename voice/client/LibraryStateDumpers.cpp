/*
 * Buffers each part of a state dump in memory and emits it as one entry on closing. Open gives the
 * part a string stream, and Close passes the collected text to AddEntry, which either stores a
 * record or adds a zip member. TakeList turns the stored records into heap blocks that
 * FreeStateDumpList releases.
 */
#include "voice/client/LibraryStateDumpers.h"

#include <algorithm>
#include <cstring>

namespace OVCL {

std::string& EntryStateDumper::MakeName(std::string& out, const std::string& name, const std::string& folder) {
  out = folder + name;
  return out;
}

Filum::Util::StateDumpFile* EntryStateDumper::Open(int32_t kind, const std::string& name, const std::string& folder) {
  return new Filum::Util::StateDumpFile(kind, name, folder, new std::ostringstream);
}

// The cast relies on the std::ostringstream that Open made, so only files from Open may come here.
bool EntryStateDumper::Close(Filum::Util::StateDumpFile* file) {
  if (file == nullptr) return false;
  AddEntry(file->id, file->name, file->folder, static_cast<std::ostringstream*>(file->stream)->str());
  delete file;
  return true;
}

void BasicStateDumper::AddEntry(int32_t type, const std::string& name, const std::string& path,
                                const std::string& bytes) {
  records_.push_back({type, name.substr(0, kTextLimit), path.substr(0, kTextLimit), bytes});
}

OVCL_StateDump* BasicStateDumper::TakeList() {
  auto* list = new OVCL_StateDump{};
  list->count = static_cast<int32_t>(records_.size());
  // Value-initialising zeroes the bytes after each copied name and path, and leaves data null for
  // a part without bytes.
  list->entries = records_.empty() ? nullptr : new OVCL_DumpEntry[records_.size()]();
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    OVCL_DumpEntry& e = list->entries[i];
    e.type = r.type;
    std::memcpy(e.name, r.name.data(), r.name.size());
    std::memcpy(e.path, r.path.data(), r.path.size());
    e.size = static_cast<uint32_t>(r.bytes.size());
    if (!r.bytes.empty()) {
      auto* data = new uint8_t[r.bytes.size()];
      std::memcpy(data, r.bytes.data(), r.bytes.size());
      e.data = data;
    }
  }
  records_.clear();
  return list;
}

// Joined without a separator: path "a/" and name "b" give "a/b".
void ZipStateDumper::AddEntry(int32_t, const std::string& name, const std::string& path, const std::string& bytes) {
  archive_.addEntry(path + name, bytes.data(), static_cast<uint32_t>(bytes.size()), false);
}

void FreeStateDumpList(OVCL_StateDump* list) {
  if (list == nullptr) return;
  for (int32_t i = 0; i < list->count; ++i) delete[] static_cast<uint8_t*>(list->entries[i].data);
  delete[] list->entries;
  delete list;
}

}  // namespace OVCL
