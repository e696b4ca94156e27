// FB::JSAPI: an object the page can script - call methods, read and write properties,
// list its members. Script objects of the plug-in and page objects both have this face.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "FB/variant.h"

namespace FB {

class JSAPI : public std::enable_shared_from_this<JSAPI> {
 public:
  virtual ~JSAPI() = default;

  // Member names in the order the object registered them.
  virtual std::vector<std::string> getMemberNames() const = 0;
  // The member names when there are at most `limit`; else none, with `count` telling how many
  // there are. An object that can count its members first reads no name of a larger list.
  virtual std::vector<std::string> getMemberNamesUpTo(std::size_t limit, std::size_t& count) const {
    std::vector<std::string> names = getMemberNames();
    count = names.size();
    if (count > limit) names.clear();
    return names;
  }
  virtual bool HasMethod(const std::string& name) const = 0;
  virtual bool HasProperty(const std::string& name) const = 0;
  virtual bool HasProperty(int index) const { return false; }
  virtual variant GetProperty(const std::string& name) = 0;
  virtual void SetProperty(const std::string& name, const variant& value) = 0;
  virtual variant GetProperty(int index) { return GetProperty(std::to_string(index)); }
  virtual void SetProperty(int index, const variant& value) { SetProperty(std::to_string(index), value); }
  virtual void RemoveProperty(const std::string& name) { throw invalid_member(name); }
  // An empty name calls the object itself (a page function).
  virtual variant Invoke(const std::string& name, const VariantList& args) = 0;
  virtual bool isValid() const { return true; }
};

}  // namespace FB
