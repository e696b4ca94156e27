// A page object of named values read into a map: every member but "toString", keyed by its
// name (so in key order), its value converted to T. A value that does not convert raises a
// script error naming the member, before the caller acts on any entry.
#pragma once

#include <cstddef>

#include <map>
#include <string>
#include <vector>

#include "FB/JSObject.h"
#include "FB/script_error.h"

namespace KST {

// Far more members than any settings object has, few enough that reading them does not hold
// the page: an object with more is refused whole.
inline constexpr std::size_t kMaxPageObjectMembers = 1024;

template <class T>
std::map<std::string, T> readPageObject(const FB::JSObjectPtr& object) {
  std::map<std::string, T> out;
  if (!object) return out;
  std::size_t count = 0;
  const std::vector<std::string> names = object->getMemberNamesUpTo(kMaxPageObjectMembers, count);
  if (count > kMaxPageObjectMembers) throw FB::invalid_arguments("Too many members: " + std::to_string(count));
  for (const std::string& name : names) {
    if (name == "toString") continue;
    try {
      out[name] = object->GetProperty(name).template convert_cast<T>();
    } catch (const FB::bad_variant_cast& e) {
      throw FB::invalid_arguments("Invalid value of " + name + ": conversion from " + e.from + " to " + e.to);
    }
  }
  return out;
}

}  // namespace KST
