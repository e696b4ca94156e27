// A small script object whose members have the signature shapes the dispatch rules are
// about: no parameters, required and optional values, unsigned numbers, lists, page
// functions, read-only and writable properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FB/JSAPIAuto.h"
#include "FB/JSObject.h"

// Methods leave their converted arguments in the last* fields or in the return value, where a test
// can read what dispatch made of them. The order of registration shows in getMemberNames:
// DispatchTest expects getVersion and getErrorString first after the built-in names, and enabled
// at the end.
class DispatchTestObject : public FB::JSAPIAuto {
 public:
  DispatchTestObject() {
    registerMethod("getVersion", FB::make_method(this, &DispatchTestObject::getVersion));
    registerMethod("getErrorString", FB::make_method(this, &DispatchTestObject::getErrorString));
    registerMethod("enumerateScreenDevices", FB::make_method(this, &DispatchTestObject::enumerateScreenDevices));
    registerMethod("presentationStart2", FB::make_method(this, &DispatchTestObject::presentationStart2));
    registerMethod("setLogLevel", FB::make_method(this, &DispatchTestObject::setLogLevel));
    registerMethod("setDeviceState", FB::make_method(this, &DispatchTestObject::setDeviceState));
    registerMethod("getUserMedia", FB::make_method(this, &DispatchTestObject::getUserMedia));
    registerMethod("echo", FB::make_method(this, &DispatchTestObject::echo));
    registerMethod("mixStreams", FB::make_method(this, &DispatchTestObject::mixStreams));
    registerMethod("setPresentationRatio", FB::make_method(this, &DispatchTestObject::setPresentationRatio));
    registerMethod("namedValues", FB::make_method(this, &DispatchTestObject::namedValues));
    // With a getter alone the property is read-only; the one below also passes a setter and can be
    // written.
    registerProperty("width", FB::make_property(this, &DispatchTestObject::get_width));
    registerProperty("enabled",
                     FB::make_property(this, &DispatchTestObject::get_enabled, &DispatchTestObject::set_enabled));
  }

  std::string getVersion() { return "2.240.19.5"; }
  std::string getErrorString(int32_t code) { return "error " + std::to_string(code); }
  // An optional parameter that is left out or null arrives as nullopt and is stored that way, so a
  // test can tell it from 0.
  int32_t enumerateScreenDevices(const FB::JSObjectPtr& callback, std::optional<int32_t> width,
                                 std::optional<int32_t> height) {
    lastCallback = callback;
    lastWidth = width;
    lastHeight = height;
    return 0;
  }
  void presentationStart2(const std::string& a, const std::string& b, std::optional<std::string> c) {
    lastText = a + "|" + b + "|" + c.value_or("(none)");
  }
  void setLogLevel(uint32_t level) { lastLevel = level; }
  // Packs both arguments into one number. 100000 is above the uint16_t maximum of 65535, so the
  // two can't overlap: state 7 with on true gives 100007.
  void setDeviceState(uint16_t state, bool on) { lastLevel = state + (on ? 100000 : 0); }
  int32_t getUserMedia(const std::vector<std::string>& kinds, const FB::JSObjectPtr&, const FB::JSObjectPtr&) {
    lastKinds = kinds;
    return int32_t(kinds.size());
  }
  std::string echo(const std::string& text) { return text; }
  void mixStreams(uint64_t id) { lastId = id; }
  // The cast drops the fraction; 0.5 gives exactly 50.
  int32_t setPresentationRatio(float ratio) { return int32_t(ratio * 100); }
  FB::VariantMap namedValues() { return {{"x", 1}, {"name", "tile"}}; }

  int32_t get_width() const { return 640; }
  bool get_enabled() const { return enabled; }
  void set_enabled(bool value) {
    enabled = value;
    ++setterCalls;
  }

  FB::JSObjectPtr lastCallback;
  std::optional<int32_t> lastWidth, lastHeight;
  std::string lastText;
  // Written by both setLogLevel and setDeviceState, so it reflects whichever ran last.
  uint32_t lastLevel = 0;
  std::vector<std::string> lastKinds;
  uint64_t lastId = 0;
  bool enabled = true;
  // Counts runs of the setter, which shows that a rejected value never reached it even when
  // enabled looks unchanged.
  int setterCalls = 0;
};
