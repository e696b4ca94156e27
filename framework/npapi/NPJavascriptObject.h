// A script object of the plug-in (FB::JSAPI) handed to the page as an NPObject.
#pragma once

#include <memory>

#include "FB/JSAPI.h"
#include "npapi/NpapiTypes.h"

namespace FB::Npapi {

class NpapiBrowserHost;

struct NPJavascriptObject : NPObject {
  // A new page-side object for `api`, with one reference owned by the caller.
  static NPJavascriptObject* create(const std::shared_ptr<NpapiBrowserHost>& host, const JSAPIPtr& api);
  static bool isNPJavascriptObject(const NPObject* object);

  JSAPIPtr getAPI() const { return api; }
  // Drops the script object; later calls from the page fail.
  void invalidate() { api.reset(); }

  JSAPIPtr api;
  std::weak_ptr<NpapiBrowserHost> host;
};

}  // namespace FB::Npapi
