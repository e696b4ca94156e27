// The page host's browser side: identifiers, browser-made NPObjects that stand for page
// values, and the conversions between page values and NPVariants. Everything here runs
// on node's main thread except the memory and async-call functions.
#pragma once

#include <node_api.h>

#include <map>
#include <set>
#include <string>

#include "npapi/NpapiTypes.h"

namespace pagehost {

extern napi_env g_env;
extern NPNetscapeFuncs g_browserFuncs;
extern NPPluginFuncs g_pluginFuncs;

struct Identifier {
  bool isString;
  std::string name;
  int32_t number;
};
NPIdentifier stringIdentifier(const char* name);
NPIdentifier intIdentifier(int32_t number);
const Identifier& identifierOf(NPIdentifier id);

// One embedded object element.
// A plug-in GET's response being delivered: the stream and the texts it points into.
struct UrlStream {
  NPStream stream{};
  std::string url;
  std::string headers;
  size_t written = 0;
};

struct Instance {
  int id = 0;
  NPP_t npp{};
  std::string mimetype;
  napi_ref window = nullptr;  // the page's window object
  unsigned long xwindow = 0;  // the X11 window given to a windowed instance
  unsigned long xpage = 0;    // its parent, the top-level window a browser's page lies in
  bool destroyed = false;
  std::set<NPObject*> objects;  // objects the plug-in created for this instance
  std::map<void*, std::unique_ptr<UrlStream>> streams;  // open GET responses by notify data
};
Instance* instanceOf(NPP npp);

// Browser-side NPObject memory management.
NPObject* createObject(NPP npp, NPClass* aClass);
NPObject* retainObject(NPObject* object);
void releaseObject(NPObject* object);
void releaseVariantValue(NPVariant* value);
// Page values (objects and functions) the plug-in holds now.
size_t livePageValues();

// The last exception a plug-in object raised, taken once.
void setException(const char* message);
bool takeException(std::string& message);

// JS value -> NPVariant (the caller releases it) and NPVariant -> JS value.
void toNPVariant(napi_value value, NPVariant& out);
napi_value toJs(const NPVariant& value);
// A page value as a browser NPObject (one reference, owned by the caller).
NPObject* pageObject(napi_value value);
// A plug-in object as a JS value (a Proxy made by the JS side).
napi_value wrapPluginObject(NPObject* object);

// Functions of the JS side, set by setHooks: wrap, unwrap, getURL, proxyForURL.
napi_value hook(const char* name);

// Throws a JS error carrying the plug-in's exception or `fallback`.
void throwPluginError(const char* fallback);

}  // namespace pagehost
