// The audio-server protocol versions the client supports, their list text and the
// choice of one version from a received list.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

class SupportedVersions {
 public:
  SupportedVersions() : versions{6, 5, 4, 3} {}
  explicit SupportedVersions(const std::vector<int>& list) : versions(list.begin(), list.end()) {}
  explicit SupportedVersions(int chosenVersion) : SupportedVersions() { chosen_ = chosenVersion; }

  // Highest first, separated by "," without blanks.
  std::string ToString() const;
  // False for an empty or malformed list (a malformed one also clears the choice); true
  // otherwise, with the highest common version chosen or -1 when there is none.
  bool Parse(const char* text);
  bool Parse(const std::string& text) { return Parse(text.c_str()); }
  int chosen() const { return chosen_; }
  std::string ChosenToString() const { return chosen_ == -1 ? std::string() : std::to_string(chosen_); }
  static int ValidateVersion(int version) { return version >= 3 && version <= 6 ? version : 0; }

  std::set<int, std::greater<int>> versions;

 private:
  int chosen_ = -1;
};
