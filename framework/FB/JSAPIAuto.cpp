/*
 * Answers the page's calls by looking names up in tables that the register methods fill. Methods
 * and properties share one list of names for getMemberNames, and an unknown name raises
 * invalid_member. Attributes stand apart: they are reached through getAttribute and setAttribute,
 * do not appear among the members, and an unknown one reads as an empty variant.
 */
#include "FB/JSAPIAuto.h"

#include <algorithm>

namespace FB {

JSAPIAuto::JSAPIAuto(std::string description) : description_(std::move(description)) {
  // Registered first, so these built-ins lead the member list. ToString is virtual, so an override
  // in a derived class answers both toString and value.
  registerMethod("toString", make_method(this, &JSAPIAuto::ToString));
  registerMethod("getAttribute", make_method(this, &JSAPIAuto::getAttribute));
  registerMethod("setAttribute", make_method(this, &JSAPIAuto::setAttribute));
  registerProperty("value", make_property(this, &JSAPIAuto::ToString));
  registerProperty("valid", {[this] { return variant(isValid()); }, [](const variant&) {}});
}

void JSAPIAuto::registerMethod(const std::string& name, CallMethodFunctor method) {
  // A name enters the order once; registering it again replaces the functor and keeps its place.
  if (!methods_.contains(name) && !properties_.contains(name)) order_.push_back(name);
  methods_[name] = std::move(method);
}

void JSAPIAuto::registerProperty(const std::string& name, PropertyFunctors property) {
  if (!methods_.contains(name) && !properties_.contains(name)) order_.push_back(name);
  properties_[name] = std::move(property);
}

void JSAPIAuto::registerAttribute(const std::string& name, const variant& value, bool readOnly) {
  // Replaces value and flag together, even for an attribute that setAttribute would refuse to
  // change.
  attributes_[name] = {value, readOnly};
}

variant JSAPIAuto::getAttribute(const std::string& name) {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? variant() : it->second.value;
}

void JSAPIAuto::setAttribute(const std::string& name, const variant& value) {
  auto it = attributes_.find(name);
  if (it != attributes_.end() && it->second.readOnly) throw script_error("Cannot set read-only attribute " + name);
  // An unknown name is created here, writable because readOnly starts as false.
  attributes_[name].value = value;
}

std::vector<std::string> JSAPIAuto::getMemberNames() const { return order_; }

bool JSAPIAuto::HasMethod(const std::string& name) const { return methods_.contains(name); }

bool JSAPIAuto::HasProperty(const std::string& name) const { return properties_.contains(name); }

variant JSAPIAuto::GetProperty(const std::string& name) {
  auto it = properties_.find(name);
  if (it == properties_.end()) throw invalid_member(name);
  return it->second.get();
}

void JSAPIAuto::SetProperty(const std::string& name, const variant& value) {
  auto it = properties_.find(name);
  if (it == properties_.end()) throw invalid_member(name);
  it->second.set(value);
}

variant JSAPIAuto::Invoke(const std::string& name, const VariantList& args) {
  auto it = methods_.find(name);
  if (it == methods_.end()) throw invalid_member(name);
  // Copy: a member may register or replace members while it runs.
  CallMethodFunctor method = it->second;
  return method(args);
}

}  // namespace FB
