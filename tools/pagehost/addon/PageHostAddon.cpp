// The page host as a node addon: loads a plug-in library through its NP_* entry points,
// plays the browser's part (the NPN functions, main-thread scheduling on node's loop)
// and lets page scripts create instances and call their script objects.
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "PageHost.h"

namespace pagehost {

// Page scripts reach the plug-in through the functions registered in Init: a call turns its handle
// into an NPObject and its arguments into NPVariants, goes through the object's class functions,
// and turns the result back or throws. The plug-in reaches the host through g_browserFuncs, some
// of whose entries call functions the JS side gave to setHooks. loadPlugin must come before
// createInstance, and the other per-instance calls take the id it returns. A GET starts at the
// getURL hook and comes back through openURLStream, writeURLStream and finishURL, matched by its
// notify data. Calls from other threads are queued to node's main thread.
napi_env g_env = nullptr;
NPNetscapeFuncs g_browserFuncs{};
NPPluginFuncs g_pluginFuncs{};

namespace {

// Set by the first dlopen that succeeds and not cleared again, so a process takes one plug-in
// library.
void* library = nullptr;
NP_ShutdownFunc pluginShutdown = nullptr;
// A strong reference to the object passed to SetHooks; hook() looks the functions up in it at
// every use.
napi_ref hooks = nullptr;
// Carries calls from plug-in threads to the main thread. It is referenced only while an instance
// lives, so an idle host does not keep node's loop running.
napi_threadsafe_function asyncCalls = nullptr;
// Owns the instances. A destroyed one keeps its entry with the flag set, so an NPP the plug-in
// still holds points to valid memory. The unique_ptr keeps the address of npp fixed while the map
// grows.
std::map<int, std::unique_ptr<Instance>> instances;
// Ids start at 1 and are not reused; a failed creation uses one up too.
int nextInstanceId = 1;
// Instances created and not yet destroyed; the steps between 0 and 1 switch the reference on
// asyncCalls.
int liveInstances = 0;
// Opened by the first SetWindow that asks for a window, then shared by the instances and handed to
// the plug-in as NPNVxDisplay.
Display* display = nullptr;

// Allocated on the calling thread and freed on the main thread by runAsyncCall, or by the caller
// at once when the queue refuses it.
struct AsyncCall {
  void (*func)(void*);
  void* userData;
};

// ---- the browser's functions ------------------------------------------------------------

NPError npnGetURLNotify(NPP npp, const char* url, const char* target, void* notifyData) {
  Instance* instance = instanceOf(npp);
  napi_value getURL = hook("getURL");
  // A target would mean loading into a page frame; only GETs whose response comes back to the
  // plug-in are taken.
  if (!instance || !url || target || !getURL) return NPERR_INVALID_PARAM;
  napi_value args[3], global, result;
  napi_create_int32(g_env, instance->id, &args[0]);
  napi_create_string_utf8(g_env, url, NAPI_AUTO_LENGTH, &args[1]);
  // The plug-in's pointer travels through JS as an opaque external. The JS side has to hand it
  // back to the stream functions, because it is the key that finds the response.
  napi_create_external(g_env, notifyData, nullptr, nullptr, &args[2]);
  napi_get_global(g_env, &global);
  if (napi_call_function(g_env, global, getURL, 3, args, &result) != napi_ok) {
    napi_value error;
    // Takes the hook's exception away. Left pending, it would make later N-API calls fail and
    // surface in the page script that happened to call the plug-in.
    napi_get_and_clear_last_exception(g_env, &error);
    return NPERR_GENERIC_ERROR;
  }
  // Says only that the hook accepted the request; the outcome reaches the plug-in later through
  // FinishURL.
  return NPERR_NO_ERROR;
}

NPError npnGetValue(NPP npp, NPNVariable variable, void* value) {
  switch (variable) {
    case NPNVWindowNPObject: {
      Instance* instance = instanceOf(npp);
      // Works during NPP_New as well, because CreateInstance stores the window and ndata before it
      // calls the plug-in. The object returned carries one reference, which the plug-in must
      // release.
      if (!instance || !instance->window) return NPERR_INVALID_INSTANCE_ERROR;
      napi_value window;
      napi_get_reference_value(g_env, instance->window, &window);
      *static_cast<NPObject**>(value) = pageObject(window);
      return NPERR_NO_ERROR;
    }
    case NPNVxDisplay:
      *static_cast<void**>(value) = display;
      // Fails until a SetWindow call has opened the display.
      return display ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    case NPNVjavascriptEnabledBool: *static_cast<NPBool*>(value) = 1; return NPERR_NO_ERROR;
    case NPNVSupportsXEmbedBool: *static_cast<NPBool*>(value) = 0; return NPERR_NO_ERROR;
    default: return NPERR_INVALID_PARAM;
  }
}

NPError npnSetValue(NPP, NPPVariable, void*) { return NPERR_NO_ERROR; }
// malloc(0) may return null, which a plug-in would take for lack of memory. This has to stay
// malloc, since Enumerate frees the plug-in's array with std::free.
void* npnMemAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void npnMemFree(void* p) { std::free(p); }
const char* npnUserAgent(NPP) { return "KstPageHost/1.0"; }
void npnStatus(NPP, const char*) {}
bool npnIdentifierIsString(NPIdentifier id) { return identifierOf(id).isString; }
// Names the plug-in has read out of identifiers, for tests of what a call reads.
std::atomic<std::uint64_t> g_identifierNamesRead{0};

NPUTF8* npnUTF8FromIdentifier(NPIdentifier id) {
  // Counted before the kind is known, so a request on an integer identifier counts too although it
  // yields null.
  ++g_identifierNamesRead;
  const Identifier& ident = identifierOf(id);
  if (!ident.isString) return nullptr;
  // The plug-in owns the copy and gives it back through npnMemFree, hence malloc; the extra byte
  // is the terminator.
  auto* out = static_cast<NPUTF8*>(std::malloc(ident.name.size() + 1));
  std::memcpy(out, ident.name.c_str(), ident.name.size() + 1);
  return out;
}
// A string identifier gives 0, the same as the number 0; npnIdentifierIsString tells them apart.
int32_t npnIntFromIdentifier(NPIdentifier id) { return identifierOf(id).isString ? 0 : identifierOf(id).number; }

// This wrapper and those below serve both the plug-in and the exported functions. A null object or
// a class without the function counts as failure, and the NPP is ignored, so the exports can pass
// null.
bool npnInvoke(NPP, NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t n, NPVariant* result) {
  return o && o->_class->invoke && o->_class->invoke(o, name, args, n, result);
}
bool npnInvokeDefault(NPP, NPObject* o, const NPVariant* args, uint32_t n, NPVariant* result) {
  return o && o->_class->invokeDefault && o->_class->invokeDefault(o, args, n, result);
}
bool npnGetProperty(NPP, NPObject* o, NPIdentifier name, NPVariant* result) {
  return o && o->_class->getProperty && o->_class->getProperty(o, name, result);
}
bool npnSetProperty(NPP, NPObject* o, NPIdentifier name, const NPVariant* value) {
  return o && o->_class->setProperty && o->_class->setProperty(o, name, value);
}
bool npnRemoveProperty(NPP, NPObject* o, NPIdentifier name) {
  return o && o->_class->removeProperty && o->_class->removeProperty(o, name);
}
bool npnHasProperty(NPP, NPObject* o, NPIdentifier name) {
  return o && o->_class->hasProperty && o->_class->hasProperty(o, name);
}
bool npnHasMethod(NPP, NPObject* o, NPIdentifier name) {
  return o && o->_class->hasMethod && o->_class->hasMethod(o, name);
}
bool npnEnumerate(NPP, NPObject* o, NPIdentifier** ids, uint32_t* count) {
  return o && o->_class->enumerate && o->_class->enumerate(o, ids, count);
}
// Only records the message. It becomes a JS error when the failing call returns and the export
// runs throwPluginError.
void npnSetException(NPObject*, const NPUTF8* message) { setException(message); }

// Safe from any thread: the call runs later on node's main thread.
void npnPluginThreadAsyncCall(NPP, void (*func)(void*), void* userData) {
  if (!asyncCalls || !func) return;
  auto* call = new AsyncCall{func, userData};
  // On success the queue owns the record. On failure, for instance while node is closing the
  // queue, runAsyncCall will not see it, so it is freed here.
  if (napi_call_threadsafe_function(asyncCalls, call, napi_tsfn_nonblocking) != napi_ok) delete call;
}

NPError npnGetValueForURL(NPP, NPNURLVariable variable, const char* url, char** value, uint32_t* length) {
  napi_value proxyForURL = hook("proxyForURL");
  if (variable != NPNURLVProxy || !url || !value || !length || !proxyForURL) return NPERR_INVALID_PARAM;
  napi_value arg, global, result;
  napi_create_string_utf8(g_env, url, NAPI_AUTO_LENGTH, &arg);
  napi_get_global(g_env, &global);
  if (napi_call_function(g_env, global, proxyForURL, 1, &arg, &result) != napi_ok) {
    napi_value error;
    napi_get_and_clear_last_exception(g_env, &error);
    return NPERR_GENERIC_ERROR;
  }
  size_t size = 0;
  // The first call only measures, without the terminator, and fails when the hook returned
  // something other than a string. The second writes size + 1 bytes, and the length given to the
  // plug-in again leaves out the terminator.
  if (napi_get_value_string_utf8(g_env, result, nullptr, 0, &size) != napi_ok) return NPERR_GENERIC_ERROR;
  *value = static_cast<char*>(std::malloc(size + 1));
  napi_get_value_string_utf8(g_env, result, *value, size + 1, &size);
  *length = uint32_t(size);
  return NPERR_NO_ERROR;
}

void runAsyncCall(napi_env, napi_value, void*, void* data) {
  // Takes ownership back from the queue, so the record is freed after the plug-in's function has
  // run.
  std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
  if (call) call->func(call->userData);
}

void fillBrowserFuncs() {
  auto& f = g_browserFuncs;
  // Plug-ins compare the size with a member's offset to learn which functions the table has.
  // Members not set below stay null, as the table starts zeroed.
  f.size = sizeof(NPNetscapeFuncs);
  f.version = 27;
  f.geturlnotify = npnGetURLNotify;
  f.getvalue = npnGetValue;
  f.setvalue = npnSetValue;
  f.memalloc = npnMemAlloc;
  f.memfree = npnMemFree;
  f.uagent = npnUserAgent;
  f.status = npnStatus;
  f.getstringidentifier = stringIdentifier;
  f.getintidentifier = intIdentifier;
  f.identifierisstring = npnIdentifierIsString;
  f.utf8fromidentifier = npnUTF8FromIdentifier;
  f.intfromidentifier = npnIntFromIdentifier;
  f.createobject = createObject;
  f.retainobject = retainObject;
  f.releaseobject = releaseObject;
  f.invoke = npnInvoke;
  f.invokeDefault = npnInvokeDefault;
  f.getproperty = npnGetProperty;
  f.setproperty = npnSetProperty;
  f.removeproperty = npnRemoveProperty;
  f.hasproperty = npnHasProperty;
  f.hasmethod = npnHasMethod;
  f.releasevariantvalue = releaseVariantValue;
  f.setexception = npnSetException;
  f.enumerate = npnEnumerate;
  f.pluginthreadasynccall = npnPluginThreadAsyncCall;
  f.getvalueforurl = npnGetValueForURL;
}

// ---- helpers for the exported functions -------------------------------------------------

napi_value undefinedValue() {
  napi_value v;
  napi_get_undefined(g_env, &v);
  return v;
}

napi_value boolValue(bool value) {
  napi_value v;
  napi_get_boolean(g_env, value, &v);
  return v;
}

// Leaves a JS exception pending and returns null, so callers return its result at once and make no
// further N-API calls.
napi_value fail(const char* message) {
  napi_throw_error(g_env, nullptr, message);
  return nullptr;
}

// Measures first, then copies. The second call is told length + 1 because it also writes the
// terminator, which lands on the string's own. A value that is not a string leaves the length at 0
// and gives an empty text.
std::string textArg(napi_value value) {
  size_t length = 0;
  napi_get_value_string_utf8(g_env, value, nullptr, 0, &length);
  std::string text(length, '\0');
  napi_get_value_string_utf8(g_env, value, text.data(), length + 1, &length);
  return text;
}

std::vector<napi_value> args(napi_env env, napi_callback_info info, size_t count) {
  std::vector<napi_value> argv(count);
  size_t argc = count;
  napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr);
  // argc now holds the number really passed. With 3 wanted and 1 given, entries 1 and 2 become
  // undefined, so callers may index up to count without checking.
  for (size_t i = argc; i < count; ++i) napi_get_undefined(env, &argv[i]);
  return argv;
}

Instance* liveInstance(napi_value idValue) {
  // A value that is not a number leaves 0, which matches no instance. Destroyed instances are
  // reported as missing although their entries remain.
  int32_t id = 0;
  napi_get_value_int32(g_env, idValue, &id);
  auto it = instances.find(id);
  return (it == instances.end() || it->second->destroyed) ? nullptr : it->second.get();
}

// Null for anything but an external. The type behind the pointer cannot be told, so the JS side
// must pass object handles here and not the externals made for notify data.
NPObject* handleObject(napi_value handle) {
  void* data = nullptr;
  if (napi_get_value_external(g_env, handle, &data) != napi_ok) return nullptr;
  return static_cast<NPObject*>(data);
}

NPIdentifier memberName(napi_value name) {
  napi_valuetype type;
  napi_typeof(g_env, name, &type);
  // A number makes an integer identifier and anything else a string one, so 0 and "0" name
  // different members. A fraction is cut off: 1.9 becomes 1.
  if (type == napi_number) {
    int32_t index = 0;
    napi_get_value_int32(g_env, name, &index);
    return intIdentifier(index);
  }
  return stringIdentifier(textArg(name).c_str());
}

// Releases its variants when the scope ends, so the exports that fill one need no cleanup on their
// error paths.
struct Variants {
  std::vector<NPVariant> values;
  ~Variants() {
    for (auto& v : values) releaseVariantValue(&v);
  }
};

// The page's argument array as plug-in variants.
void fillVariants(napi_env env, napi_value array, Variants& out) {
  uint32_t count = 0;
  napi_get_array_length(env, array, &count);
  // New entries are zeroed, which is the Void type, so the destructor can release them whether or
  // not they were filled. A value that is not an array leaves the count at 0 and the call goes out
  // without arguments.
  out.values.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element;
    napi_get_element(env, array, i, &element);
    toNPVariant(element, out.values[i]);
  }
}

napi_value takeResult(NPVariant& result) {
  // Converted before the release, because releasing may free the string or drop the last reference
  // to the object being converted.
  napi_value out = toJs(result);
  releaseVariantValue(&result);
  return out;
}

// Run before a call into the plug-in, so that an error thrown afterwards cannot carry the message
// of an earlier call.
void clearException() {
  std::string ignored;
  takeException(ignored);
}

// ---- exported functions ------------------------------------------------------------------

// loadPlugin(path) -> { mimeDescription, name }
napi_value LoadPlugin(napi_env env, napi_callback_info info) {
  g_env = env;
  if (library) return fail("A plug-in is already loaded");
  const std::string path = textArg(args(env, info, 1)[0]);
  // RTLD_NOW makes missing symbols fail here with a message, not later at the first call.
  // RTLD_LOCAL keeps the plug-in's symbols from other libraries.
  library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(dlerror());
  auto getMime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(library, "NP_GetMIMEDescription"));
  auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(library, "NP_Initialize"));
  auto getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(library, "NP_GetValue"));
  pluginShutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(library, "NP_Shutdown"));
  // NP_GetValue is optional: it only supplies the name, and without it the result has no name
  // property.
  if (!getMime || !initialize || !pluginShutdown) return fail("The library lacks the plug-in entry points");
  // The table must be complete before NP_Initialize, where a plug-in may copy it or call into it.
  fillBrowserFuncs();
  g_pluginFuncs = NPPluginFuncs{};
  // Tells the plug-in how large a table it may fill in.
  g_pluginFuncs.size = sizeof(NPPluginFuncs);
  if (initialize(&g_browserFuncs, &g_pluginFuncs) != NPERR_NO_ERROR) return fail("NP_Initialize failed");
  napi_value out, mime, name;
  napi_create_object(env, &out);
  napi_create_string_utf8(env, getMime(), NAPI_AUTO_LENGTH, &mime);
  napi_set_named_property(env, out, "mimeDescription", mime);
  const char* pluginName = nullptr;
  if (getValue && getValue(nullptr, NPPVpluginNameString, &pluginName) == NPERR_NO_ERROR && pluginName) {
    napi_create_string_utf8(env, pluginName, NAPI_AUTO_LENGTH, &name);
    napi_set_named_property(env, out, "name", name);
  }
  return out;
}

// shutdownPlugin(): NP_Shutdown; the library stays mapped.
napi_value ShutdownPlugin(napi_env env, napi_callback_info) {
  g_env = env;
  if (pluginShutdown) pluginShutdown();
  // Cleared so that a second call does nothing.
  pluginShutdown = nullptr;
  return undefinedValue();
}

napi_value SetHooks(napi_env env, napi_callback_info info) {
  g_env = env;
  // Lets a replaced hooks object be collected.
  if (hooks) napi_delete_reference(env, hooks);
  napi_create_reference(env, args(env, info, 1)[0], 1, &hooks);
  return undefinedValue();
}

// createInstance(mimetype, window, params) -> id
napi_value CreateInstance(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 3);
  // The plug-in's table is empty until NP_Initialize has filled it.
  if (!g_pluginFuncs.newp) return fail("No plug-in loaded");
  auto instance = std::make_unique<Instance>();
  instance->id = nextInstanceId++;
  instance->mimetype = textArg(argv[0]);
  // Keeps the page's window object alive until DestroyInstance or a failed creation drops the
  // reference.
  napi_create_reference(env, argv[1], 1, &instance->window);
  // The type goes first, like an attribute of the element, followed by the params in property
  // order. If no object was passed for params, it is the only one.
  std::vector<std::string> names{"type"}, values{instance->mimetype};
  napi_value keys;
  if (napi_get_property_names(env, argv[2], &keys) == napi_ok) {
    uint32_t count = 0;
    napi_get_array_length(env, keys, &count);
    for (uint32_t i = 0; i < count; ++i) {
      napi_value key, value, text;
      napi_get_element(env, keys, i, &key);
      napi_get_property(env, argv[2], key, &value);
      // The plug-in takes attribute values as text, so a param such as width: 100 arrives as
      // "100".
      napi_coerce_to_string(env, value, &text);
      names.push_back(textArg(key));
      values.push_back(textArg(text));
    }
  }
  // Filled only once names and values are complete, since a growing vector moves its strings and
  // would leave the pointers dangling. They hold until this function returns.
  std::vector<char*> argn, argvText;
  for (size_t i = 0; i < names.size(); ++i) {
    argn.push_back(names[i].data());
    argvText.push_back(values[i].data());
  }
  Instance* raw = instance.get();
  // Registered and linked through ndata before NPP_New, because the plug-in may call browser
  // functions from inside it and instanceOf has to find the instance.
  instances[raw->id] = std::move(instance);
  raw->npp.ndata = raw;
  clearException();
  NPError error = g_pluginFuncs.newp(raw->mimetype.data(), &raw->npp, NP_EMBED, int16_t(argn.size()), argn.data(),
                                     argvText.data(), nullptr);
  // A plug-in that failed NPP_New gets no NPP_Destroy; the entry is removed and the live count
  // stays as it was.
  if (error != NPERR_NO_ERROR) {
    napi_delete_reference(env, raw->window);
    instances.erase(raw->id);
    return fail(("NPP_New failed with " + std::to_string(error)).c_str());
  }
  // The first live instance makes asyncCalls hold node's loop open, so calls queued by plug-in
  // threads still get to run.
  if (liveInstances++ == 0) napi_ref_threadsafe_function(env, asyncCalls);
  napi_value id;
  napi_create_int32(env, raw->id, &id);
  return id;
}

// setWindow(id, windowed, width, height[, x, y]) -> X11 window id, or 0 when windowless; x and
// y place a new window on the screen, so that elements side by side do not cover each other.
napi_value SetWindow(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 6);
  Instance* instance = liveInstance(argv[0]);
  if (!instance) return fail("No such instance");
  bool windowed = false;
  // These values stand when an argument is missing or not a number, as the failed conversions
  // below leave them untouched.
  uint32_t width = 320, height = 240;
  int32_t x = 0, y = 0;
  napi_get_value_bool(env, argv[1], &windowed);
  napi_get_value_uint32(env, argv[2], &width);
  napi_get_value_uint32(env, argv[3], &height);
  napi_get_value_int32(env, argv[4], &x);
  napi_get_value_int32(env, argv[5], &y);
  NPWindow window{};
  window.width = width;
  window.height = height;
  // NPRect is ordered top, left, bottom, right, so the height comes before the width.
  window.clipRect = {0, 0, uint16_t(height), uint16_t(width)};
  window.type = NPWindowTypeDrawable;
  // Without DISPLAY, or when the connection fails, the instance is set up windowless although a
  // window was asked for.
  if (windowed && !display && std::getenv("DISPLAY")) display = XOpenDisplay(nullptr);
  if (windowed && display) {
    // Created on the first windowed call; later calls reuse the windows and only report the new
    // size to the plug-in.
    if (!instance->xwindow) {
      // As in a browser, the plug-in's window is a child of a top-level window of the host.
      instance->xpage = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0);
      instance->xwindow = XCreateSimpleWindow(display, instance->xpage, 0, 0, width, height, 0, 0, 0);
      // The child is mapped before its parent, so both appear together.
      XMapWindow(display, instance->xwindow);
      XMapWindow(display, instance->xpage);
      // Waits until the server has handled the requests: a plug-in that uses the id over its own
      // connection must find the window there.
      XSync(display, False);
    }
    window.window = reinterpret_cast<void*>(instance->xwindow);
    window.type = NPWindowTypeWindow;
  }
  g_pluginFuncs.setwindow(&instance->npp, &window);
  napi_value out;
  napi_create_double(env, double(instance->xwindow), &out);
  return out;
}

// getScriptableObject(id) -> the instance's script object
napi_value GetScriptableObject(napi_env env, napi_callback_info info) {
  g_env = env;
  Instance* instance = liveInstance(args(env, info, 1)[0]);
  if (!instance) return fail("No such instance");
  NPObject* object = nullptr;
  if (g_pluginFuncs.getvalue(&instance->npp, NPPVpluginScriptableNPObject, &object) != NPERR_NO_ERROR || !object)
    return fail("The plug-in has no script object");
  // Wrapped first and released after, since the reference that getvalue handed over keeps the
  // object alive in the meantime.
  napi_value out = wrapPluginObject(object);
  releaseObject(object);
  return out;
}

// sendEvent(id, { type, x, y, button, keycode }) -> handled
napi_value SendEvent(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 2);
  Instance* instance = liveInstance(argv[0]);
  if (!instance) return fail("No such instance");
  // Reads an integer field of the event; a missing or non-numeric one gives 0.
  auto number = [&](const char* name) {
    napi_value v;
    int32_t n = 0;
    if (napi_get_named_property(env, argv[1], name, &v) == napi_ok) napi_get_value_int32(env, v, &n);
    return n;
  };
  napi_value typeValue;
  napi_get_named_property(env, argv[1], "type", &typeValue);
  const std::string type = textArg(typeValue);
  XEvent event{};
  long mask = 0;
  if (type == "mousedown" || type == "mouseup") {
    event.xbutton.type = type == "mousedown" ? ButtonPress : ButtonRelease;
    // A missing button or 0 becomes 1, the left button in X.
    event.xbutton.button = unsigned(number("button") ? number("button") : 1);
    event.xbutton.x = number("x");
    event.xbutton.y = number("y");
    event.xbutton.same_screen = True;
    // XSendEvent delivers to clients that selected this mask on the window, so it has to fit the
    // event's type.
    mask = type == "mousedown" ? ButtonPressMask : ButtonReleaseMask;
  } else if (type == "mousemove") {
    event.xmotion.type = MotionNotify;
    event.xmotion.x = number("x");
    event.xmotion.y = number("y");
    event.xmotion.same_screen = True;
    mask = PointerMotionMask;
  } else if (type == "keydown" || type == "keyup") {
    event.xkey.type = type == "keydown" ? KeyPress : KeyRelease;
    event.xkey.keycode = unsigned(number("keycode"));
    event.xkey.same_screen = True;
    mask = type == "keydown" ? KeyPressMask : KeyReleaseMask;
  } else if (type == "expose") {
    event.xexpose.type = Expose;
    mask = ExposureMask;
  } else {
    return fail("Unknown event type");
  }
  bool handled = false;
  if (instance->xwindow && display) {
    // A windowed instance reads its own window: the event goes through the X server.
    event.xany.window = instance->xwindow;
    // The X event structs share the leading members that xany names, so setting them here covers
    // every type built above.
    event.xany.display = display;
    XSendEvent(display, instance->xwindow, False, mask, &event);
    XFlush(display);
    // Means only that the event was sent; what the plug-in does with it is not known here. A
    // windowless plug-in answers directly below.
    handled = true;
  } else {
    handled = g_pluginFuncs.event(&instance->npp, &event) != 0;
  }
  napi_value out;
  napi_get_boolean(env, handled, &out);
  return out;
}

// destroyInstance(id)
napi_value DestroyInstance(napi_env env, napi_callback_info info) {
  g_env = env;
  Instance* instance = liveInstance(args(env, info, 1)[0]);
  // An unknown or already destroyed id is ignored, so destroying twice does nothing.
  if (!instance) return undefinedValue();
  NPSavedData* saved = nullptr;
  // Called while the instance still counts as live, so the plug-in can use browser functions that
  // need it. Once the flag is set, instanceOf and liveInstance no longer find it.
  g_pluginFuncs.destroy(&instance->npp, &saved);
  instance->destroyed = true;
  instance->streams.clear();  // the plug-in dropped its GETs with the instance
  // Objects the plug-in made for the instance stay usable by the page only as dead objects.
  for (NPObject* object : std::set<NPObject*>(instance->objects))
    if (object->_class && object->_class->invalidate) object->_class->invalidate(object);
  // Destroyed only after the plug-in has finished with its window; the child window goes together
  // with its parent.
  if (instance->xpage && display) {
    XDestroyWindow(display, instance->xpage);
    XFlush(display);
    instance->xwindow = instance->xpage = 0;
  }
  napi_delete_reference(env, instance->window);
  instance->window = nullptr;
  // The last instance gone, asyncCalls no longer keeps node's loop alive.
  if (--liveInstances == 0) napi_unref_threadsafe_function(env, asyncCalls);
  return undefinedValue();
}

// invoke(handle, name, args) / invokeDefault(handle, args)
napi_value Invoke(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 3);
  NPObject* object = handleObject(argv[0]);
  if (!object) return fail("Not a plug-in object");
  Variants in;
  fillVariants(env, argv[2], in);
  const uint32_t count = static_cast<uint32_t>(in.values.size());
  // Starts as Void, so that takeResult has a valid value when the plug-in reports success without
  // writing a result.
  NPVariant result{NPVariantType_Void, {}};
  clearException();
  // False covers an object without an invoke function as well as a refused call. The plug-in's own
  // message, if it set one, goes before the fallback text.
  if (!npnInvoke(nullptr, object, memberName(argv[1]), in.values.data(), count, &result)) {
    throwPluginError("The plug-in method failed");
    return nullptr;
  }
  return takeResult(result);
}

napi_value InvokeDefault(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 2);
  // Same path as Invoke, but without a member name: the object itself is called.
  NPObject* object = handleObject(argv[0]);
  if (!object) return fail("Not a plug-in object");
  Variants in;
  fillVariants(env, argv[1], in);
  const uint32_t count = static_cast<uint32_t>(in.values.size());
  NPVariant result{NPVariantType_Void, {}};
  clearException();
  if (!npnInvokeDefault(nullptr, object, in.values.data(), count, &result)) {
    throwPluginError("The plug-in object is not callable");
    return nullptr;
  }
  return takeResult(result);
}

napi_value HasMethod(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 2);
  NPObject* object = handleObject(argv[0]);
  napi_value out;
  // Something that is not an object handle gives false here, where Invoke would throw.
  napi_get_boolean(env, object && npnHasMethod(nullptr, object, memberName(argv[1])), &out);
  return out;
}

napi_value HasProperty(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 2);
  NPObject* object = handleObject(argv[0]);
  napi_value out;
  napi_get_boolean(env, object && npnHasProperty(nullptr, object, memberName(argv[1])), &out);
  return out;
}

napi_value GetProperty(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 2);
  NPObject* object = handleObject(argv[0]);
  if (!object) return fail("Not a plug-in object");
  NPVariant result{NPVariantType_Void, {}};
  clearException();
  if (!npnGetProperty(nullptr, object, memberName(argv[1]), &result)) {
    throwPluginError("The plug-in property could not be read");
    return nullptr;
  }
  return takeResult(result);
}

napi_value SetProperty(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 3);
  NPObject* object = handleObject(argv[0]);
  if (!object) return fail("Not a plug-in object");
  // Holds the single value so that it is released on both exits; a plug-in that wants to keep it
  // has to take its own copy or reference.
  Variants in;
  in.values.resize(1);
  toNPVariant(argv[2], in.values[0]);
  clearException();
  if (!npnSetProperty(nullptr, object, memberName(argv[1]), &in.values[0])) {
    throwPluginError("The plug-in property could not be set");
    return nullptr;
  }
  return undefinedValue();
}

napi_value IdentifierNamesRead(napi_env env, napi_callback_info) {
  napi_value out;
  // A running total that is not reset; the difference between two readings tells how many names a
  // call has read.
  napi_create_double(env, static_cast<double>(g_identifierNamesRead.load()), &out);
  return out;
}

// livePageValues(): page objects and functions the plug-in holds a reference to.
napi_value LivePageValues(napi_env env, napi_callback_info) {
  napi_value out;
  napi_create_double(env, static_cast<double>(livePageValues()), &out);
  return out;
}

napi_value Enumerate(napi_env env, napi_callback_info info) {
  g_env = env;
  NPObject* object = handleObject(args(env, info, 1)[0]);
  if (!object) return fail("Not a plug-in object");
  NPIdentifier* ids = nullptr;
  uint32_t count = 0;
  clearException();
  if (!npnEnumerate(nullptr, object, &ids, &count)) {
    throwPluginError("The plug-in object could not list its members");
    return nullptr;
  }
  napi_value out;
  napi_create_array_with_length(env, count, &out);
  for (uint32_t i = 0; i < count; ++i) {
    // Integer identifiers come back as JS numbers and the others as strings, matching what
    // memberName accepts.
    const Identifier& ident = identifierOf(ids[i]);
    napi_value name;
    if (ident.isString) napi_create_string_utf8(env, ident.name.data(), ident.name.size(), &name);
    else napi_create_int32(env, ident.number, &name);
    napi_set_element(env, out, i, name);
  }
  // The plug-in allocated the array through npnMemAlloc, which is malloc, and passed its ownership
  // to the caller.
  std::free(ids);
  return out;
}

// Anything but an external gives null, which then serves as a stream key like any other pointer.
void* notifyDataArg(napi_value value) {
  void* notifyData = nullptr;
  napi_get_value_external(g_env, value, &notifyData);
  return notifyData;
}

// openURLStream(id, notifyData, url, headers, length): the response to a plug-in's GET has
// begun; true when the plug-in takes the stream. `length` is 0 when the server did not say.
napi_value OpenURLStream(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 5);
  Instance* instance = liveInstance(argv[0]);
  void* notifyData = notifyDataArg(argv[1]);
  // An instance has at most one open stream per notify data, so a plug-in needs distinct pointers
  // for GETs that run at the same time.
  if (!instance || instance->streams.count(notifyData)) return boolValue(false);
  // On the heap because the plug-in is given the address of the stream, whose url and headers
  // point into the strings beside it. Moving the unique_ptr into the map leaves these addresses as
  // they are.
  auto open = std::make_unique<UrlStream>();
  open->url = textArg(argv[2]);
  open->headers = textArg(argv[3]);
  double length = 0;
  napi_get_value_double(env, argv[4], &length);
  open->stream.url = open->url.c_str();
  // The field has 32 bits and 0 stands for unknown, so a length that does not fit is reported as
  // 0: 5368709120 exceeds 4294967295 and becomes 0.
  open->stream.end = length > 0 && length <= double(UINT32_MAX) ? uint32_t(length) : 0;
  open->stream.notifyData = notifyData;
  open->stream.headers = open->headers.c_str();
  uint16_t streamType = NP_NORMAL;
  char mime[] = "application/octet-stream";
  if (g_pluginFuncs.newstream(&instance->npp, mime, &open->stream, 0, &streamType) != NPERR_NO_ERROR)
    return boolValue(false);
  // Stored only once the plug-in has accepted, so FinishURL does not close a stream that was
  // refused.
  instance->streams[notifyData] = std::move(open);
  return boolValue(true);
}

// writeURLStream(id, notifyData, buffer): hands received bytes to the plug-in as it takes
// them; false when it refuses any.
napi_value WriteURLStream(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 3);
  Instance* instance = liveInstance(argv[0]);
  if (!instance) return boolValue(false);
  auto it = instance->streams.find(notifyDataArg(argv[1]));
  if (it == instance->streams.end()) return boolValue(false);
  NPStream& stream = it->second->stream;
  void* body = nullptr;
  size_t length = 0;
  bool isBuffer = false;
  napi_is_buffer(env, argv[2], &isBuffer);
  // A value that is not a buffer leaves the length at 0: nothing is written and the result is
  // true.
  if (isBuffer) napi_get_buffer_info(env, argv[2], &body, &length);
  size_t offset = 0;
  while (offset < length) {
    // Asked again before every write, since the plug-in may take less each time. With 40000 bytes
    // and a steady answer of 16384, the writes are 16384, 16384 and 7232. An answer of 0 ends the
    // loop and counts as refusal; it is not retried.
    const int32_t ready = g_pluginFuncs.writeready(&instance->npp, &stream);
    if (ready <= 0) break;
    const auto chunk = int32_t(std::min<size_t>(size_t(ready), length - offset));
    // The position passed is counted from the start of the response, not of this buffer, which is
    // why written lives in the UrlStream.
    const int32_t written = g_pluginFuncs.write(&instance->npp, &stream, int32_t(it->second->written), chunk,
                                                static_cast<char*>(body) + offset);
    // A negative result is an error, and 0 would repeat the same write without end.
    if (written <= 0) break;
    offset += size_t(written);
    it->second->written += size_t(written);
  }
  return boolValue(offset == length);
}

// finishURL(id, notifyData, ok, url): the GET has ended; closes its stream, if one was
// opened, and tells the plug-in the outcome.
napi_value FinishURL(napi_env env, napi_callback_info info) {
  g_env = env;
  auto argv = args(env, info, 4);
  Instance* instance = liveInstance(argv[0]);
  // After destruction the outcome is dropped, as there is no instance left to tell.
  if (!instance) return undefinedValue();
  void* notifyData = notifyDataArg(argv[1]);
  bool ok = false;
  napi_get_value_bool(env, argv[2], &ok);
  const std::string url = textArg(argv[3]);
  const NPReason reason = ok ? NPRES_DONE : NPRES_NETWORK_ERR;
  if (auto it = instance->streams.find(notifyData); it != instance->streams.end()) {
    // Taken out of the map before the plug-in is called, so that a GET it starts from the callback
    // finds the key free. The local pointer keeps the stream alive until destroystream has
    // returned.
    const std::unique_ptr<UrlStream> open = std::move(it->second);
    instance->streams.erase(it);
    g_pluginFuncs.destroystream(&instance->npp, &open->stream, reason);
  }
  // Comes after the stream is closed, and also when none was opened, so a GET that failed before
  // its response is reported too.
  g_pluginFuncs.urlnotify(&instance->npp, url.c_str(), reason, notifyData);
  return undefinedValue();
}

}  // namespace

// Treats a destroyed instance like an unknown one, so late calls from the plug-in get an error
// instead of a dead window.
Instance* instanceOf(NPP npp) {
  if (!npp || !npp->ndata) return nullptr;
  auto* instance = static_cast<Instance*>(npp->ndata);
  return instance->destroyed ? nullptr : instance;
}

napi_value hook(const char* name) {
  if (!hooks) return nullptr;
  napi_value object, function;
  napi_get_reference_value(g_env, hooks, &object);
  // A missing member reads as undefined, which the type check below turns into null; callers
  // answer that with an error code.
  if (napi_get_named_property(g_env, object, name, &function) != napi_ok) return nullptr;
  napi_valuetype type;
  napi_typeof(g_env, function, &type);
  return type == napi_function ? function : nullptr;
}

}  // namespace pagehost

namespace {
napi_value Init(napi_env env, napi_value exports) {
  using namespace pagehost;
  g_env = env;
  napi_value name;
  napi_create_string_utf8(env, "pluginThreadAsyncCall", NAPI_AUTO_LENGTH, &name);
  // The queue size of 0 means no limit, so plug-in threads are not turned away because it is full.
  // With no JS function given, runAsyncCall does the work itself.
  napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, nullptr, runAsyncCall,
                                  &asyncCalls);
  // Starts unreferenced: until an instance exists, the addon alone must not keep the process
  // running.
  napi_unref_threadsafe_function(env, asyncCalls);
  const napi_property_descriptor functions[] = {
      {"loadPlugin", nullptr, LoadPlugin, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"shutdownPlugin", nullptr, ShutdownPlugin, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"setHooks", nullptr, SetHooks, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"createInstance", nullptr, CreateInstance, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"setWindow", nullptr, SetWindow, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"getScriptableObject", nullptr, GetScriptableObject, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"sendEvent", nullptr, SendEvent, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"destroyInstance", nullptr, DestroyInstance, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"invoke", nullptr, Invoke, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"invokeDefault", nullptr, InvokeDefault, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"hasMethod", nullptr, HasMethod, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"hasProperty", nullptr, HasProperty, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"getProperty", nullptr, GetProperty, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"setProperty", nullptr, SetProperty, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"enumerate", nullptr, Enumerate, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"identifierNamesRead", nullptr, IdentifierNamesRead, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"livePageValues", nullptr, LivePageValues, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"openURLStream", nullptr, OpenURLStream, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"writeURLStream", nullptr, WriteURLStream, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"finishURL", nullptr, FinishURL, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions);
  return exports;
}
}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
