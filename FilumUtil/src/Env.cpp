/*
 * Reads and changes the environment of the process, and offers the same lookup and change on a
 * VariableList, such as one filled by Snapshot, without touching the process. The int results are
 * 1 for done or found, 0 for a name that is missing or already taken, and -1 for failure. Apart
 * from Exists, a result below 1 also sets the thread error.
 */
#include "Filum/Util/Env.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/Env", __LINE__);
const char kSource[] = "FilumUtil/src/Env";
constexpr int32_t kCodeInvalidParameter = 87;

void SetError(const Error& constant, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, kSource, line));
}

// The platform refuses names that are empty or hold '=' as an invalid parameter.
void SetErrnoError(int errnoValue, uint32_t line) {
  int32_t code = errnoValue == EINVAL ? kCodeInvalidParameter : Posix::SystemCodeFromErrno(errnoValue);
  SetThreadError(SystemError::Make(code, kSource, line));
}

// An entry's name is the text before its first '='; "=x" has the empty name.
std::pair<std::string, std::string> SplitEntry(const char* entry) {
  // The first '=' splits, later ones belong to the value: "A=b=c" gives "A" and "b=c".
  const char* equals = std::strchr(entry, '=');
  if (equals == nullptr) return {entry, ""};
  return {std::string(entry, equals), std::string(equals + 1)};
}

}  // namespace

// A variable set to nothing is found, with an empty value; a missing one leaves value untouched.
int Env::Get(const std::string& name, std::string& value) {
  const char* found = std::getenv(name.c_str());
  if (found == nullptr) {
    SetError(UtilError::NODATA, __LINE__);
    return 0;
  }
  value = found;
  return 1;
}

int Env::Exists(const std::string& name) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // Lengths are compared as well, so that a longer name with the same start does not match:
    // "PATHX" is not "PATH".
    size_t length = equals != nullptr ? static_cast<size_t>(equals - *entry) : std::strlen(*entry);
    if (length == name.size() && std::memcmp(*entry, name.data(), length) == 0) return 1;
  }
  return 0;
}

int Env::Set(const std::string& name, const std::string& value, bool overwrite) {
  if (!overwrite && Exists(name) == 1) {
    SetError(UtilError::RESOURCE_IN_USE, __LINE__);
    return 0;
  }
  // setenv takes C strings and would cut the text at a zero byte, so such text is refused.
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    SetErrnoError(EINVAL, __LINE__);
    return -1;
  }
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    SetErrnoError(errno, __LINE__);
    return -1;
  }
  return 1;
}

int Env::Unset(const std::string& name) {
  // unsetenv also succeeds for a name that is not set, so this check is needed to report 0.
  if (Exists(name) == 0) {
    SetError(UtilError::NO_EFFECT, __LINE__);
    return 0;
  }
  if (::unsetenv(name.c_str()) != 0) {
    SetErrnoError(errno, __LINE__);
    return -1;
  }
  return 1;
}

// Appends without clearing list, so a reused list keeps its older entries in front, and those win
// in Get.
bool Env::Snapshot(VariableList& list) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) list.push_back(SplitEntry(*entry));
  return true;
}

int Env::Get(const VariableList& list, const std::string& name, std::string& value) {
  for (const auto& [itemName, itemValue] : list) {
    if (itemName == name) {
      value = itemValue;
      return 1;
    }
  }
  SetError(UtilError::NODATA, __LINE__);
  return 0;
}

int Env::Set(VariableList& list, const std::string& name, const std::string& value, bool overwrite) {
  for (auto& item : list) {
    if (item.first != name) continue;
    if (!overwrite) {
      SetError(UtilError::RESOURCE_IN_USE, __LINE__);
      return 0;
    }
    item.second = value;
    return 1;
  }
  list.emplace_back(name, value);
  return 1;
}

}  // namespace Filum::Util
