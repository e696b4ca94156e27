// Directory listings and operations on directories named by path. Directory names this
// layer returns end with '/'; a listing's own entries are "./" and "../". Results follow
// File.h: tri-state ints, bools, and texts that are empty on failure.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Filum::Util {

class Dir {
 public:
  static constexpr int32_t FILE = 0;
  static constexpr int32_t DIRECTORY = 1;
  static constexpr int32_t OTHER = 2;

  struct Entry {
    int32_t kind = OTHER;
    std::string name;  // a directory's name ends with '/'
    bool IsValid() const { return kind != OTHER || !name.empty(); }
  };

  // Special folder ids and flags understood by GetSpecialFolder.
  static constexpr int32_t CSIDL_PERSONAL = 0x0005;
  static constexpr int32_t CSIDL_APPDATA = 0x001A;
  static constexpr int32_t CSIDL_LOCAL_APPDATA = 0x001C;
  static constexpr int32_t CSIDL_FLAG_CREATE = 0x8000;
  static constexpr uint32_t SHGFP_TYPE_CURRENT = 0;

  Dir() = default;
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Starts a listing; the first entry is read here and handed out by the first Next.
  bool Open(const std::string& directory);
  bool IsOpen() const { return handle_ != nullptr; }
  // 1 an entry is current; 0 with UtilError::END_OF_FILE at the end; -1 on failure.
  int Next();
  bool GetEntry(Entry& entry) const;
  int Close();

  static int Exists(const std::string& path);
  static int Create(const std::string& path);
  // The directory must be empty.
  static int Remove(const std::string& path);
  static int CreateTree(const std::string& path);
  // Everything below the directory, then the directory. A file (or a link, which is never
  // followed) is removed only with force.
  static int RemoveTree(const std::string& path, bool force);
  // Names are prefix + the entry's name relative to directory (which ends in '/'). Links to
  // directories are listed but not descended into.
  static std::vector<Entry> List(const std::string& directory, const std::string& prefix, bool recursive);
  static std::vector<Entry> ListPath(const std::string& directory, bool recursive);
  // A new directory <temp>/<prefix><tick>_<n>/, "quv" for an empty prefix.
  static std::string MakeTempPath(const std::string& prefix);
  // The same with the millisecond tick given by the caller.
  static std::string MakeTempPath(const std::string& prefix, uint32_t tick);
  static bool GetSpecialFolder(int32_t folder, void* token, uint32_t flags, std::string& path);
  static std::string GetDocumentsFolder();
  // TMPDIR, else /tmp.
  static std::string GetTempDirectory();
  static std::string GetCurrent();
  static bool SetCurrent(const std::string& path);

 private:
  bool ReadEntry();

  std::string path_;
  DIR* handle_ = nullptr;
  Entry current_;
  bool currentIsLink_ = false;
  bool pending_ = true;
  bool ended_ = false;
};

}  // namespace Filum::Util
