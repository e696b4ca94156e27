// File information, the temporary directory, unique temporary files, the file-name part
// of a path and file removal.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>

namespace OVC {

struct FileInfo {
  static constexpr uint32_t kFile = 1;
  static constexpr uint32_t kDirectory = 2;

  // Throws ExceptionWithErrorCode when the path's status cannot be taken and Exception
  // for a file of 4 GiB or more.
  explicit FileInfo(const std::string& path);
  explicit FileInfo(const char* path);

  uint32_t size = 0;     // bytes
  int64_t modified = 0;  // seconds since 1970-01-01 UTC
  uint32_t type = kFile;
};

// Six-letter names for temporary files: sequential requests step the letters like an
// odometer and draw fresh letters every 128th time; fresh requests always draw. Shared by
// all threads behind a spin lock.
class TempNameGenerator {
 public:
  using Name = std::array<char, 6>;
  static constexpr uint32_t kSequentialRun = 128;

  TempNameGenerator();  // seeded from the system's random source
  explicit TempNameGenerator(uint64_t seed);

  Name Next(bool fresh);

  // The one generator of the process.
  static TempNameGenerator& Shared();

 private:
  void Draw();

  Name letters_{};
  uint32_t counter_ = kSequentialRun;  // so the first request draws
  std::mt19937_64 engine_;
  std::uniform_int_distribution<int> letter_{'a', 'z'};
  std::atomic_flag lock_;
};

// The temporary directory with its trailing '/', computed once per process.
const std::string& GetTempDirectory();

// The prefix followed by six lowercase letters: a new empty file created there (only by
// this call, O_EXCL), so the name cannot be taken between the test and its use.
std::string MakeTempFilePath(const std::string& prefix);
std::string MakeTempFilePath(const std::string& prefix, TempNameGenerator& generator);

// The part behind the last '/' or '\\'; the whole path without either.
std::string GetFileName(const std::string& path);

// True when the file was removed.
bool RemoveFile(const std::string& path);

}  // namespace OVC
