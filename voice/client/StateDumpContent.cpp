/*
 * Collects dump entries into C records or a temporary zip archive. The list sink takes over each
 * entry's bytes as raw pointers, which pass to the caller in TakeList and end in FreeStateDump.
 * The archive sink writes entries as they come and finishes the archive when its size or content
 * is first asked for.
 */
#include "voice/client/StateDumpContent.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "voice/client/LogPrefixes.h"
#include "voice/common/Base64.h"
#include "voice/common/Exception.h"
#include "voice/common/FileInfo.h"

namespace OVCL {

namespace {

// The destination needs room for 256 bytes, and from + count must stay within the text, as neither
// is checked.
void CopyText(char* destination, const std::string& text, size_t from, size_t count) {
  const size_t n = std::min<size_t>(count, 255);
  std::memcpy(destination, text.data() + from, n);
  destination[n] = '\0';
}

}  // namespace

MemoryStateDumpContent::~MemoryStateDumpContent() {
  for (OVCL_DumpEntry& record : records_) delete[] static_cast<uint8_t*>(record.data);
}

void MemoryStateDumpContent::AddEntry(StateDumpEntry& entry) {
  OVCL_DumpEntry record{};
  const std::string& full = entry.name;
  const size_t slash = full.rfind('/');
  if (slash != std::string::npos) {
    if (slash + 1 == full.size()) throw OVC::Exception("Invalid path.");
    // The slash stays with the path: "logs/a.txt" becomes path "logs/" and name "a.txt".
    CopyText(record.path, full, 0, slash + 1);
    CopyText(record.name, full, slash + 1, full.size() - slash - 1);
  } else {
    CopyText(record.name, full, 0, full.size());
  }
  record.type = entry.type;
  StateDumpData data = entry.GetData();
  record.size = data.size;
  record.data = data.data.release();
  records_.push_back(record);
}

OVCL_StateDump* MemoryStateDumpContent::TakeList() {
  auto* list = new OVCL_StateDump{nullptr, 0};
  if (!records_.empty()) {
    list->entries = new OVCL_DumpEntry[records_.size()];
    std::copy(records_.begin(), records_.end(), list->entries);
    list->count = static_cast<int32_t>(records_.size());
  }
  // The records are raw pointers, so clearing frees no bytes. Without it the destructor would free
  // what the caller now owns.
  records_.clear();
  return list;
}

void FreeStateDump(OVCL_StateDump* list) {
  if (list == nullptr) return;
  for (int32_t i = 0; i < list->count; ++i) delete[] static_cast<uint8_t*>(list->entries[i].data);
  delete[] list->entries;
  delete list;
}

ZipFileStateDumpContent::ZipFileStateDumpContent()
    : path_(OVC::MakeTempFilePath(OVC::GetTempDirectory() + StateDumpArchivePrefix)),
      writer_(std::make_unique<Zip::Writer>(path_, 0x40000)) {}

ZipFileStateDumpContent::~ZipFileStateDumpContent() {
  OVC::RemoveFile(path_);
  writer_.reset();
}

int64_t ZipFileStateDumpContent::ArchiveSize() {
  // A negative size_ marks an unfinished archive, so finish runs just once.
  if (size_ < 0) size_ = writer_->finish();
  return size_;
}

std::unique_ptr<uint8_t[]> ZipFileStateDumpContent::ReadArchive() {
  const auto size = static_cast<uint32_t>(ArchiveSize());
  // An empty archive still gets a one-byte buffer.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size != 0 ? size : 1]);
  std::ifstream in(path_, std::ios::in | std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.get()), size);
  if (static_cast<uint32_t>(in.gcount()) != size) throw OVC::Exception("Can not read state dump archive.");
  return bytes;
}

char* ZipFileStateDumpContent::ReadArchiveBase64() {
  const auto size = static_cast<size_t>(ArchiveSize());
  std::ifstream in(path_, std::ios::in | std::ios::binary);
  return OVC::Base64::EncodeStream(in, size);
}

}  // namespace OVCL
