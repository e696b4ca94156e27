// FB::JSObject: an object or function of the page, held by the plug-in. Calls on the
// browser's main thread go straight to the page; InvokeAsync may be called from any
// thread and runs the call later on the main thread.
#pragma once

#include "FB/JSAPI.h"

namespace FB {

class BrowserHost;

class JSObject : public JSAPI {
 public:
  explicit JSObject(std::weak_ptr<BrowserHost> host) : host_(std::move(host)) {}

  // Schedules the call onto the browser's main thread; its result and errors are dropped.
  void InvokeAsync(const std::string& name, const VariantList& args);

  std::shared_ptr<BrowserHost> getHost() const { return host_.lock(); }

  // The page's arrays are objects with "length" and indexed elements; a length beyond
  // kMaxArrayLength is a conversion error.
  static constexpr uint32_t kMaxArrayLength = 65536;
  VariantList getArray();

 private:
  std::weak_ptr<BrowserHost> host_;
};

}  // namespace FB
