// A page object of named values, such as { aec: 1, ns: 2 }: its members list in the order
// given, and the framework's "toString" is one of them as in a browser.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "FB/JSObject.h"

namespace kst_test {

class PageValues : public FB::JSObject {
 public:
  PageValues(const std::shared_ptr<FB::BrowserHost>& host, std::vector<std::pair<std::string, FB::variant>> values)
      : FB::JSObject(host), values_(std::move(values)) {}

  std::vector<std::string> getMemberNames() const override {
    std::vector<std::string> names{"toString"};
    for (const auto& [name, value] : values_) names.push_back(name);
    return names;
  }
  bool HasMethod(const std::string& name) const override { return name == "toString"; }
  bool HasProperty(const std::string& name) const override {
    for (const auto& [key, value] : values_)
      if (key == name) return true;
    return false;
  }
  FB::variant GetProperty(const std::string& name) override {
    for (const auto& [key, value] : values_)
      if (key == name) return value;
    return {};
  }
  void SetProperty(const std::string&, const FB::variant&) override {}
  FB::variant Invoke(const std::string&, const FB::VariantList&) override { return std::string("[object Object]"); }

 private:
  std::vector<std::pair<std::string, FB::variant>> values_;
};

inline FB::JSObjectPtr pageValues(const std::shared_ptr<FB::BrowserHost>& host,
                                  std::vector<std::pair<std::string, FB::variant>> values) {
  return std::make_shared<PageValues>(host, std::move(values));
}

}  // namespace kst_test
