// A binary diagnostic dump: raw little-endian records, no header, named prefix + stream +
// instance + extension. Failing to open is ignored: nothing is written while it is closed.
#pragma once

#include <cstdio>
#include <string>

// A standing request for dumps: the first request names them, later ones leave it as it is.
struct DumpRequest {
  void Enable(const std::string& prefix_, unsigned instance_) {
    if (requested) return;
    requested = true;
    prefix = prefix_;
    instance = instance_;
  }
  void Disable() { requested = false; }

  bool requested = false;
  std::string prefix;
  unsigned instance = 0;
};

class DumpFile {
 public:
  DumpFile() = default;
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;
  ~DumpFile() { Close(); }

  // The extension carries its own point (".float32", ".pcm").
  void Open(const std::string& prefix, const char* stream, unsigned instance, const char* extension);
  void Close();
  bool is_open() const { return file_ != nullptr; }
  template <typename T>
  void Write(const T* values, std::size_t count) {
    if (file_ != nullptr && count > 0) std::fwrite(values, sizeof(T), count, file_);
  }

 private:
  std::FILE* file_ = nullptr;
};
