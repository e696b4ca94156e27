// Gives the test process a temporary directory of its own before anything asks for it, so
// files the library leaves or adopts there belong to this process alone.
#pragma once

#include <cstdlib>
#include <string>

namespace ovcl_test {

inline const std::string& PrivateTempDir() {
  static const std::string dir = [] {
    char name[] = "/tmp/ovcl_test_XXXXXX";
    std::string made = mkdtemp(name);
    setenv("TMPDIR", made.c_str(), 1);
    return made + "/";
  }();
  return dir;
}

}  // namespace ovcl_test
