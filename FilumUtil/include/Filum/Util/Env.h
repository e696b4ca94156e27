// UTF-8 access to the process environment, and name/value lists that copy it so that it can
// be read and changed without touching the live one. Live operations answer 1 done, 0 when a
// stated condition stopped them (the thread's last error says which), -1 on failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Filum::Util {

class Env {
 public:
  // Pairs keep the order they were added in; lookups take the first pair of a name.
  using VariableList = std::vector<std::pair<std::string, std::string>>;

  // 0 with UtilError::NODATA when the variable does not exist.
  static int Get(const std::string& name, std::string& value);
  // Names are compared byte for byte.
  static int Exists(const std::string& name);
  // 0 with UtilError::RESOURCE_IN_USE when it exists and overwrite is false.
  static int Set(const std::string& name, const std::string& value, bool overwrite);
  // 0 with UtilError::NO_EFFECT when it did not exist.
  static int Unset(const std::string& name);
  // Appends every variable of the live environment; the list is not cleared first.
  static bool Snapshot(VariableList& list);

  static int Get(const VariableList& list, const std::string& name, std::string& value);
  static int Set(VariableList& list, const std::string& name, const std::string& value, bool overwrite);
};

}  // namespace Filum::Util
