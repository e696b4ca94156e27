// Programs and files of the build that a test runs or reads. A test target names them in compile
// definitions relative to the test program's own folder (kst_build_path_definitions): an absolute
// path differs from clone to clone and would keep the target's objects out of the compiler cache
// that another clone filled.
#pragma once

#include <filesystem>
#include <string>

namespace kst::testing {

inline std::string BuildPath(const char* fromProgram) {
  static const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (folder / fromProgram).lexically_normal().string();
}

}  // namespace kst::testing
