// One open file of the operating system with the path and flags it was opened with, the
// whole-file helpers, operations on files named by path, and the UTF-8/UTF-16 conversions
// of texts that cross platform calls. Paths are UTF-8 with '/' separators. Failures leave
// their Error as the thread's last error; tri-state results are 1 done, 0 nothing to do
// (the last error says why where stated), -1 failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Filum::Util {

std::u16string ToWide(const std::string& text);
std::string ToNarrow(const std::u16string& text);

class File {
 public:
  using Handle = int;
  static constexpr Handle kInvalidHandle = -1;

  // Open flags.
  static constexpr uint8_t READ = 1;
  static constexpr uint8_t WRITE = 2;
  static constexpr uint8_t CREATE = 4;
  static constexpr uint8_t EXCLUSIVE = 8;  // with CREATE: fail when the file exists
  static constexpr uint8_t TRUNCATE = 16;
  static constexpr uint8_t APPEND = 32;  // positioned at the end after opening

  // Seek origins, in this library's order.
  static constexpr int BEGIN = 0;
  static constexpr int END = 1;
  static constexpr int CURRENT = 2;

  // Read's answer at the end of the file.
  static constexpr int32_t END_OF_FILE = -4;

  // Access masks for CheckAccess.
  static constexpr uint32_t GENERIC_READ = 0x80000000u;
  static constexpr uint32_t GENERIC_WRITE = 0x40000000u;
  static constexpr uint32_t GENERIC_EXECUTE = 0x20000000u;
  static constexpr uint32_t GENERIC_ALL = 0x10000000u;

  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // An open object is replaced only once the new file is open; a failed Open leaves it as it was.
  bool Open(const std::string& path, uint8_t flags);
  bool IsOpen() const { return handle_ != kInvalidHandle; }
  // Bytes read; END_OF_FILE (last error untouched) when nothing is left; -1 on failure.
  int32_t Read(void* buffer, size_t count);
  int32_t Write(const void* buffer, size_t count);
  // New position from the start; 0 with kErrorInvalidParameter for an unknown origin.
  int64_t Seek(int64_t offset, int origin);
  int64_t Tell() { return Seek(0, CURRENT); }
  int Close();
  bool Attach(Handle handle, const std::string& path, uint8_t flags);
  bool Detach(Handle* handle, std::string* path, uint8_t* flags);
  uint8_t GetMode() const { return mode_; }
  const std::string& GetName() const { return name_; }

  // 1 an existing file; 0 (no error) missing or a directory.
  static int Exists(const std::string& path);
  static int64_t GetSize(const std::string& path);
  // Fails when the target exists.
  static bool Copy(const std::string& from, const std::string& to);
  // Files only (UtilError::IS_DIR for a directory); fails when the target exists.
  static bool Rename(const std::string& from, const std::string& to);
  static int Remove(const std::string& path);
  // 1 created empty; 0 with UtilError::NO_EFFECT when it existed.
  static int Touch(const std::string& path);
  // A new empty file in the temporary directory: the first three characters of the prefix
  // ("quv" when empty), a hexadecimal number and ".TMP". Empty on failure.
  static std::string MakeTemp(const std::string& prefix);
  // 1 granted, 0 denied, for the process's effective identity.
  static int CheckAccess(const std::u16string& path, uint32_t desiredAccess);
  static int IsReadable(const std::string& path);
  static int IsWritable(const std::string& path);
  // Readable, not a directory, and executable by the process.
  static int IsExecutable(const std::string& path);
  static std::string NullDevice();
  // Appends the whole file to text.
  static bool ReadAll(std::string& text, const std::string& path);
  static std::string ReadAll(const std::string& path);
  // WRITE is added to the flags: CREATE|TRUNCATE replaces a file, CREATE|APPEND extends one.
  static bool WriteAll(const std::string& text, const std::string& path, uint8_t extraFlags);

 private:
  Handle handle_ = kInvalidHandle;
  std::string name_;
  uint8_t mode_ = 0;
};

}  // namespace Filum::Util
