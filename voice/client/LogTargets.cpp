/*
 * Keeps collected log text in an entry that can be copied whole, read in chunks or moved out to a
 * new owner. The memory variant drains its records into the entry's text, while the file variant
 * logs to a temporary file that its entry reads and finally removes. Both bring the entry up to
 * date before GetData or read, and both return empty results once TakeEntry has moved it away.
 * Chunked reads keep a position, so a second pass needs Rewind first.
 */
#include "voice/client/LogTargets.h"

#include <cstring>

#include "voice/client/LogPrefixes.h"
#include "voice/common/Exception.h"
#include "voice/common/FileInfo.h"

namespace OVCL {

const std::string& LogTargetEntry::FilePath() const {
  static const std::string none;
  return none;
}

StateDumpData MemoryLogTargetStateDumpEntry::GetData() {
  if (text_.size() > UINT32_MAX) throw OVC::Exception("Log text too large.");
  StateDumpData data(static_cast<uint32_t>(text_.size()));
  if (data.size != 0) std::memcpy(data.data.get(), text_.data(), data.size);
  return data;
}

// Hands out a pointer into text_ without copying, so the chunk is valid only until the text is
// next changed or destroyed. A text of 10 characters comes as one chunk of 10, and the next read
// gives an empty one.
void MemoryLogTargetStateDumpEntry::read(Zip::Chunk& out, Zip::Buffer&, uint32_t) {
  out = Zip::Chunk{};
  if (readPos_ < text_.size()) {
    const size_t left = text_.size() - readPos_;
    out.data = reinterpret_cast<const uint8_t*>(text_.data()) + readPos_;
    out.length = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    readPos_ += out.length;
  }
}

ExistingFileStateDumpEntry::ExistingFileStateDumpEntry(const std::string& path, int32_t type)
    : Zip::Input(std::string()), LogTargetEntry(type), Zip::FileInput(std::string(), std::string()), path_(path) {
  open(path_);
}

// Closes first, because some platforms refuse to remove an open file.
ExistingFileStateDumpEntry::~ExistingFileStateDumpEntry() {
  close();
  OVC::RemoveFile(path_);
}

StateDumpData ExistingFileStateDumpEntry::GetData() {
  open(path_);
  StateDumpData data(OVC::FileInfo(path_).size);
  // The file may yield fewer bytes than its reported size, so size becomes the number really read.
  data.size = data.size != 0 ? readInto(data.data.get(), data.size) : 0;
  return data;
}

MemoryLogTarget::MemoryLogTarget(Filum::Util::LogRouter* router, int32_t channel, uint32_t recordsPerLevel)
    : Zip::Input("log.txt"),
      memoryTarget_(router, channel, recordsPerLevel),
      entry_(std::make_unique<MemoryLogTargetStateDumpEntry>(type)) {}

// Appends, so text from earlier calls is kept; once the entry is taken, drained records are
// dropped.
void MemoryLogTarget::Collect() {
  std::string text = memoryTarget_.TakeDescription(true);
  if (entry_ != nullptr) entry_->Append(text);
}

StateDumpData MemoryLogTarget::GetData() {
  Collect();
  return entry_ != nullptr ? entry_->GetData() : StateDumpData();
}

void MemoryLogTarget::Rewind() {
  if (entry_ != nullptr) entry_->Rewind();
}

LogTarget::TakenEntry MemoryLogTarget::TakeEntry() {
  Collect();
  if (entry_ == nullptr) return {nullptr, 0};
  // Measured before the move below empties entry_.
  const size_t size = entry_->Text().size();
  return {std::move(entry_), size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size)};
}

void MemoryLogTarget::read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) {
  Collect();
  if (entry_ != nullptr) {
    entry_->read(out, scratch, maxBytes);
  } else {
    out = Zip::Chunk{};
  }
}

FileLogTarget::FileLogTarget(Filum::Util::LogRouter* router, int32_t channel, const std::string& fileName)
    : Zip::Input("log.txt") {
  const std::string prefix = OVC::GetTempDirectory() + LogFilePrefix + fileName;
  path_ = OVC::MakeTempFilePath(prefix);
  fileTarget_ = std::make_unique<Filum::Util::FileTarget>(router, path_, 1024, channel);
  // One attempt above plus three here; each failed path is removed before another is picked.
  for (int retry = 0; retry < 3 && !fileTarget_->IsOpen(); ++retry) {
    OVC::RemoveFile(path_);
    path_ = OVC::MakeTempFilePath(prefix);
    fileTarget_->ChangeFilename(path_);
  }
  if (!fileTarget_->IsOpen()) {
    OVC::RemoveFile(path_);
    throw OVC::Exception("Can not create file log target with path = \"" + path_ + "\".");
  }
  entry_ = std::make_unique<ExistingFileStateDumpEntry>(path_, type);
}

// Members would be destroyed in reverse order, entry first; the explicit resets let the writer go
// before the entry removes the file.
FileLogTarget::~FileLogTarget() {
  fileTarget_.reset();
  entry_.reset();
}

StateDumpData FileLogTarget::GetData() {
  fileTarget_->Flush();
  if (entry_ == nullptr) return StateDumpData();
  entry_->Rewind();
  return entry_->GetData();
}

void FileLogTarget::Rewind() {
  if (entry_ != nullptr) entry_->Rewind();
}

LogTarget::TakenEntry FileLogTarget::TakeEntry() {
  fileTarget_->ChangeFilename(std::string());
  if (entry_ == nullptr) return {nullptr, 0};
  entry_->Rewind();
  const uint32_t size = OVC::FileInfo(path_).size;
  return {std::move(entry_), size};
}

void FileLogTarget::read(Zip::Chunk& out, Zip::Buffer& scratch, uint32_t maxBytes) {
  fileTarget_->Flush();
  if (entry_ != nullptr) {
    entry_->read(out, scratch, maxBytes);
  } else {
    out = Zip::Chunk{};
  }
}

}  // namespace OVCL
