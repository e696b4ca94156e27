/*
 * Writes named parts of a state dump either to files on disk or to buffers in memory. Open creates
 * a part and Close ends it: the disk version deletes the object, the memory version queues it
 * until TakeCompletedFiles collects it. The dumper itself is reference counted, and the last
 * Release runs the completion callback.
 */
#include "Filum/Util/StateDumper.h"

#include <cerrno>
#include <fstream>

#include "Filum/Util/Dir.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Path.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/StateDumper";

// A backslash is part of a file name here; inside a memory dump either separator ends a folder.
bool EndsWithPathSeparator(const std::string& text) { return !text.empty() && text.back() == '/'; }

bool EndsWithSeparator(const std::string& text) {
  return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

}  // namespace

void StateDumper::AddRef() { references_.fetch_add(1, std::memory_order_relaxed); }

bool StateDumper::Release() {
  // fetch_sub returns the count before the decrement, so 1 marks the last holder. The
  // acquire-release order makes the other holders' earlier writes visible to the callback.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  if (on_complete) on_complete(this);
  return true;
}

FileStateDumper::FileStateDumper(const std::string& root, OnComplete onComplete)
    : StateDumper(std::move(onComplete)), directory([&] {
        // The directory ends in a slash from here on: an empty root becomes "./" and "dumps"
        // becomes "dumps/". MakeName relies on this when the folder is empty.
        std::string path = root.empty() ? "." : root;
        if (!EndsWithPathSeparator(path)) path += '/';
        return path;
      }()) {}

std::string& FileStateDumper::MakeName(std::string& out, const std::string& name, const std::string& folder) {
  out = directory + folder;
  if (!EndsWithPathSeparator(out)) out += '/';
  out += name;
  return out;
}

StateDumpFile* FileStateDumper::Open(int32_t kind, const std::string& name, const std::string& folder) {
  std::string path;
  MakeName(path, name, folder);
  if (Dir::CreateTree(Path::DirName(path)) < 0) return nullptr;
  // Text and raw parts are both written byte for byte here: this platform's text mode
  // keeps line endings as they are.
  std::ios::openmode mode = std::ios::out | std::ios::trunc;
  if (kind != StateDumpFile::kText) mode |= std::ios::binary;
  // Opening a stream is not bound to set errno, so it is cleared first and EACCES stands in if it
  // is still zero. The value is saved before the delete, which could change it.
  errno = 0;
  auto* stream = new std::ofstream(path, mode);
  if (!stream->is_open()) {
    int saved = errno != 0 ? errno : EACCES;
    delete stream;
    SetThreadError(Win32ErrnoError::Make(Win32ErrnoError::FromErrno(saved), kSource, __LINE__));
    return nullptr;
  }
  return new StateDumpFile(kind, name, folder, stream);
}

bool FileStateDumper::Close(StateDumpFile* file) {
  delete file;
  return true;
}

void MemoryStateDumpFile::Finish() {
  content = buffer.str();
  // str empties the text, while clear only resets the stream's error flags; both are needed to
  // make the buffer fresh.
  buffer.str(std::string());
  buffer.clear();
}

MemoryStateDumper::~MemoryStateDumper() {
  // Completed parts that nobody collected still belong to the dumper and are freed here.
  MemoryStateDumpFile* file = nullptr;
  while (completed_.Pop(&file) == IntrusiveMPSCUnboundedQueue<MemoryStateDumpFile>::kTaken) delete file;
}

std::string& MemoryStateDumper::MakeName(std::string& out, const std::string& name, const std::string& folder) {
  out = folder;
  // An empty folder gets no slash, so the name stays relative; "net" and "a" give "net/a".
  if (!out.empty() && !EndsWithSeparator(out)) out += '/';
  out += name;
  return out;
}

StateDumpFile* MemoryStateDumper::Open(int32_t kind, const std::string& name, const std::string& folder) {
  return new MemoryStateDumpFile(kind, name, folder);
}

bool MemoryStateDumper::Close(StateDumpFile* file) {
  // The cast is unchecked, so the part must come from this class's Open.
  auto* memoryFile = static_cast<MemoryStateDumpFile*>(file);
  // The content must be final before the push, since a collector may take the part immediately
  // afterwards.
  memoryFile->Finish();
  completed_.Push(memoryFile);
  return true;
}

// Ownership of the returned parts passes to the caller, who must delete them. Parts not yet closed
// are not included.
std::vector<MemoryStateDumpFile*> MemoryStateDumper::TakeCompletedFiles() {
  std::vector<MemoryStateDumpFile*> files;
  MemoryStateDumpFile* file = nullptr;
  while (completed_.Pop(&file) == IntrusiveMPSCUnboundedQueue<MemoryStateDumpFile>::kTaken) files.push_back(file);
  return files;
}

}  // namespace Filum::Util
