/*
 * Lets a page use a plug-in's script object through the table of C functions that NPAPI asks for.
 * create() has the browser make the object, which runs allocate(), then fills in the script object
 * and the host and registers the result with the plug-in; deallocate() undoes this. Calls that do
 * work or read values go through guarded(), which checks that the object is still usable and
 * reports C++ exceptions as page exceptions. The two has-queries answer false instead. The host is
 * held weakly, so an object the page keeps does not keep the host alive.
 */
#include "npapi/NPJavascriptObject.h"

#include "npapi/NpapiBrowserHost.h"
#include "npapi/NpapiModule.h"
#include "npapi/NpapiPlugin.h"

namespace FB::Npapi {

namespace {

// The cast holds because allocate() makes every object of this class as an NPJavascriptObject.
NPJavascriptObject* self(NPObject* object) { return static_cast<NPJavascriptObject*>(object); }

// api and host are still empty here; create() sets them once createobject returns.
NPObject* allocate(NPP, NPClass*) { return new NPJavascriptObject(); }

void deallocate(NPObject* object) {
  auto* o = self(object);
  // A host can outlive its instance (a script object still ending keeps it): no plug-in then.
  if (auto host = o->host.lock(); host && host->getPlugin()) host->getPlugin()->forgetScriptObject(o);
  // Pairs with the new in allocate(). The plug-in has to forget the pointer first, or it would be
  // left with the address of freed memory.
  delete o;
}

// Only the script object is dropped; the NPObject itself lives until the browser calls
// deallocate().
void invalidate(NPObject* object) { self(object)->invalidate(); }

// Runs one page call on the script object, turning framework errors into page exceptions.
template <class F>
bool guarded(NPObject* object, F&& call) {
  auto* o = self(object);
  // The locked pointer keeps the host alive until the call has finished.
  auto host = o->host.lock();
  const char* gone = "Object is no longer valid";
  if (!host || host->isShutDown() || !o->api) {
    browserFuncs()->setexception(object, gone);
    return false;
  }
  // Tested before the call, so a refused page does not reach the script object at all.
  if (const auto& refused = host->getPlugin()->scriptAccessError()) {
    browserFuncs()->setexception(object, refused->c_str());
    return false;
  }
  // The caller is the browser's C interface, which a C++ exception must not cross. The page gets
  // the what() text, which for a bad_variant_cast does not name the types.
  try {
    call(*host, *o->api);
    return true;
  } catch (const std::exception& e) {
    browserFuncs()->setexception(object, e.what());
    return false;
  }
}

bool hasMethod(NPObject* object, NPIdentifier name) {
  auto* o = self(object);
  // A numeric identifier is an index, which cannot name a method.
  if (!o->api || !browserFuncs()->identifierisstring(name)) return false;
  try {
    return o->api->HasMethod(NpapiBrowserHost::identifierName(name));
  } catch (const std::exception&) {
    return false;
  }
}

bool invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) {
  return guarded(object, [&](NpapiBrowserHost& host, JSAPI& api) {
    VariantList list;
    for (uint32_t i = 0; i < count; ++i) list.push_back(host.getVariant(args[i]));
    // When Invoke throws, this line does not write the result, and guarded() returns false.
    host.getNPVariant(*result, api.Invoke(NpapiBrowserHost::identifierName(name), list));
  });
}

bool invokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result) {
  return guarded(object, [&](NpapiBrowserHost& host, JSAPI& api) {
    VariantList list;
    for (uint32_t i = 0; i < count; ++i) list.push_back(host.getVariant(args[i]));
    // The empty name stands for calling the object itself as a function; NPObjectAPI::Invoke uses
    // the same convention in the other direction.
    host.getNPVariant(*result, api.Invoke("", list));
  });
}

bool hasProperty(NPObject* object, NPIdentifier name) {
  auto* o = self(object);
  if (!o->api) return false;
  try {
    // A number, as in object[3], goes to the index overload; a string identifier is handled below
    // as a name.
    if (!browserFuncs()->identifierisstring(name)) return o->api->HasProperty(browserFuncs()->intfromidentifier(name));
    auto text = NpapiBrowserHost::identifierName(name);
    // Methods are not properties, so the page calls them rather than reading them.
    return !o->api->HasMethod(text) && o->api->HasProperty(text);
  } catch (const std::exception&) {
    return false;
  }
}

// Unlike hasProperty(), a read that fails raises an exception in the page.
bool getProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
  return guarded(object, [&](NpapiBrowserHost& host, JSAPI& api) {
    if (browserFuncs()->identifierisstring(name))
      host.getNPVariant(*result, api.GetProperty(NpapiBrowserHost::identifierName(name)));
    else
      host.getNPVariant(*result, api.GetProperty(browserFuncs()->intfromidentifier(name)));
  });
}

bool setProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
  return guarded(object, [&](NpapiBrowserHost& host, JSAPI& api) {
    if (browserFuncs()->identifierisstring(name))
      api.SetProperty(NpapiBrowserHost::identifierName(name), host.getVariant(*value));
    else
      api.SetProperty(browserFuncs()->intfromidentifier(name), host.getVariant(*value));
  });
}

bool removeProperty(NPObject* object, NPIdentifier name) {
  return guarded(object, [&](NpapiBrowserHost&, JSAPI& api) { api.RemoveProperty(NpapiBrowserHost::identifierName(name)); });
}

bool enumerate(NPObject* object, NPIdentifier** ids, uint32_t* count) {
  return guarded(object, [&](NpapiBrowserHost& host, JSAPI& api) {
    // The id array is made with the browser's memalloc because the receiver frees it with memfree,
    // as NPObjectAPI::getMemberNamesUpTo does on its side.
    auto names = api.getMemberNames();
    *count = uint32_t(names.size());
    *ids = static_cast<NPIdentifier*>(browserFuncs()->memalloc(uint32_t(sizeof(NPIdentifier) * names.size())));
    for (size_t i = 0; i < names.size(); ++i) (*ids)[i] = host.identifier(names[i]);
  });
}

bool construct(NPObject* object, const NPVariant*, uint32_t, NPVariant*) {
  browserFuncs()->setexception(object, "Script objects cannot be constructed");
  return false;
}

// The entries are matched by position, so their order must follow the members of NPClass. The
// table's address also identifies the plug-in's own objects in isNPJavascriptObject().
NPClass javascriptObjectClass = {NP_CLASS_STRUCT_VERSION, allocate,    deallocate,  invalidate,   hasMethod,
                                 invoke,                  invokeDefault, hasProperty, getProperty, setProperty,
                                 removeProperty,          enumerate,   construct};

}  // namespace

NPJavascriptObject* NPJavascriptObject::create(const std::shared_ptr<NpapiBrowserHost>& host, const JSAPIPtr& api) {
  auto* object = static_cast<NPJavascriptObject*>(browserFuncs()->createobject(host->getNPP(), &javascriptObjectClass));
  if (!object) throw script_error("The browser could not create a script object");
  object->api = api;
  object->host = host;
  // Matched by forgetScriptObject() in deallocate(), so the plug-in's record lasts no longer than
  // the object.
  host->getPlugin()->rememberScriptObject(object);
  return object;
}

// Each object made here points to this one class table, so comparing addresses tells them from
// objects of the page. Null gives false.
bool NPJavascriptObject::isNPJavascriptObject(const NPObject* object) {
  return object && object->_class == &javascriptObjectClass;
}

}  // namespace FB::Npapi
