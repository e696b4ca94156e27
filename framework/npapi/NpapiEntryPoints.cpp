// The library's NP_* exports and the NPP functions the browser calls on an instance.
#include <dlfcn.h>

#include <string>

#include "FB/PluginCore.h"
#include "npapi/NPObjectAPI.h"
#include "npapi/NpapiModule.h"
#include "npapi/NpapiPlugin.h"

#define FB_EXPORT extern "C" __attribute__((visibility("default")))

using FB::Npapi::NpapiPlugin;

namespace {

// The module starts with the first NP_GetEntryPoints or NP_Initialize and stops with
// NP_Shutdown; all of these run on the browser's main thread.
bool moduleStarted = false;

// Asks the loader which file contains this very function, which gives the plug-in library's path
// and not the browser's. Empty if the lookup fails.
std::string libraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryPath), &info) && info.dli_fname) return info.dli_fname;
  return {};
}

// Both start-up exports call this, and the flag makes the second call do nothing. The path is set
// first, so it is in place when the factory's global initialization runs.
void startModule() {
  if (moduleStarted) return;
  FB::PluginCore::setFSPath(libraryPath());
  moduleStarted = true;
  getFactoryInstance()->globalPluginInitialize();
}

// Null for a null instance and for one whose pdata has been cleared; the callers turn that into an
// error or a no-op.
NpapiPlugin* pluginOf(NPP instance) { return instance ? static_cast<NpapiPlugin*>(instance->pdata) : nullptr; }

// Keeps C++ exceptions from crossing the C boundary into the browser by turning them into
// `onError`. R is deduced from that argument, hence the NPError(...) casts at the calls: a bare
// enumerator would make R the enum type, to which an NPError result does not convert.
template <class R, class F>
R guarded(R onError, F&& call) {
  try {
    return call();
  } catch (...) {
    return onError;
  }
}

NPError NPP_New(NPMIMEType type, NPP instance, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*) {
  if (!instance || !type) return NPERR_INVALID_PARAM;
  if (!FB::Npapi::browserFuncs()) return NPERR_INVALID_FUNCTABLE_ERROR;
  // Comes after the table check because giving up page objects needs the browser's functions.
  FB::Npapi::releaseOwedPageObjects();
  return guarded(NPError(NPERR_GENERIC_ERROR), [&] {
    auto plugin = std::make_unique<NpapiPlugin>(instance, type);
    // Set before init, so a call the browser makes on this instance meanwhile finds the plug-in.
    instance->pdata = plugin.get();
    NPError result = plugin->init(argc, argn, argv);
    if (result != NPERR_NO_ERROR) {
      instance->pdata = nullptr;
      plugin->destroy();
      return result;
    }
    // Ownership passes to instance->pdata here; NPP_Destroy deletes the object.
    plugin.release();
    return NPError(NPERR_NO_ERROR);
  });
}

NPError NPP_Destroy(NPP instance, NPSavedData** save) {
  auto* plugin = pluginOf(instance);
  if (!plugin) return NPERR_INVALID_INSTANCE_ERROR;
  if (save) *save = nullptr;
  // A throw during teardown is swallowed, so the instance is still cleared and deleted below.
  guarded(0, [&] {
    plugin->destroy();
    return 0;
  });
  // Cleared after destroy(), so calls that come in during teardown still reach the plug-in, and
  // later ones get null from pluginOf.
  instance->pdata = nullptr;
  delete plugin;
  // Runs last, to include releases that the teardown itself left owing.
  FB::Npapi::releaseOwedPageObjects();
  return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
  auto* plugin = pluginOf(instance);
  if (!plugin) return NPERR_INVALID_INSTANCE_ERROR;
  return guarded(NPError(NPERR_GENERIC_ERROR), [&] { return plugin->setWindow(window); });
}

NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream* stream, NPBool, uint16_t* stype) {
  auto* plugin = pluginOf(instance);
  if (!plugin || !stream || !stype) return NPERR_INVALID_INSTANCE_ERROR;
  return guarded(NPError(NPERR_GENERIC_ERROR), [&] { return plugin->newStream(stream, stype); });
}

NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
  auto* plugin = pluginOf(instance);
  if (!plugin || !stream) return NPERR_INVALID_INSTANCE_ERROR;
  return guarded(NPError(NPERR_GENERIC_ERROR), [&] { return plugin->destroyStream(stream, reason); });
}

int32_t NPP_WriteReady(NPP instance, NPStream* stream) {
  auto* plugin = pluginOf(instance);
  if (!plugin || !stream) return -1;
  return plugin->writeReady(stream);
}

// A negative result tells the browser that the stream failed; a normal one is the number of bytes
// taken.
int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer) {
  auto* plugin = pluginOf(instance);
  if (!plugin || !stream || !buffer) return -1;
  return guarded(int32_t(-1), [&] { return plugin->write(stream, offset, len, buffer); });
}

// Nothing to do, as newStream asks for NP_NORMAL delivery and takes the data through NPP_Write.
void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
void NPP_Print(NPP, void*) {}

int16_t NPP_HandleEvent(NPP instance, NPEvent* event) {
  auto* plugin = pluginOf(instance);
  if (!plugin) return 0;
  return plugin->handleEvent(event);
}

void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData) {
  auto* plugin = pluginOf(instance);
  if (!plugin) return;
  guarded(0, [&] {
    plugin->urlNotify(url, reason, notifyData);
    return 0;
  });
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
  if (!value) return NPERR_INVALID_PARAM;
  auto* plugin = pluginOf(instance);
  if (!plugin) return NPERR_INVALID_INSTANCE_ERROR;
  return guarded(NPError(NPERR_GENERIC_ERROR), [&] { return plugin->getValue(variable, value); });
}

NPError NPP_SetValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }

// Used by both NP_GetEntryPoints and NP_Initialize, so the browser may collect the table through
// either one.
void fillPluginFuncs(NPPluginFuncs* f) {
  f->version = 27;
  f->size = sizeof(NPPluginFuncs);
  f->newp = NPP_New;
  f->destroy = NPP_Destroy;
  f->setwindow = NPP_SetWindow;
  f->newstream = NPP_NewStream;
  f->destroystream = NPP_DestroyStream;
  f->asfile = NPP_StreamAsFile;
  f->writeready = NPP_WriteReady;
  f->write = NPP_Write;
  f->print = NPP_Print;
  f->event = NPP_HandleEvent;
  f->urlnotify = NPP_URLNotify;
  f->javaClass = nullptr;
  f->getvalue = NPP_GetValue;
  f->setvalue = NPP_SetValue;
}

}  // namespace

FB_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
  if (!pFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
  fillPluginFuncs(pFuncs);
  return guarded(NPError(NPERR_GENERIC_ERROR), [] {
    startModule();
    return NPError(NPERR_NO_ERROR);
  });
}

FB_EXPORT NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs) {
  // With 8-byte pointers, getvalueforurl is the 27th pointer after an 8-byte head, so it ends at 8
  // + 27 * 8 = 224, the smallest size accepted.
  if (!bFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
  // The table must reach at least to the last function we call.
  if (bFuncs->size < offsetof(NPNetscapeFuncs, getvalueforurl) + sizeof(bFuncs->getvalueforurl))
    return NPERR_INVALID_FUNCTABLE_ERROR;
  // Keeps the pointer and not a copy, so the browser's table must stay in place until NP_Shutdown.
  // Set before startModule, so the factory can already use it.
  FB::Npapi::setBrowserFuncs(bFuncs);
  if (pFuncs) fillPluginFuncs(pFuncs);
  return guarded(NPError(NPERR_GENERIC_ERROR), [] {
    startModule();
    return NPError(NPERR_NO_ERROR);
  });
}

// The order matters: the factory's cleanup and the owed releases may still call the browser, so
// the table is dropped last. Clearing the flag lets a later NP_Initialize start the module again.
FB_EXPORT NPError NP_Shutdown() {
  if (moduleStarted) {
    moduleStarted = false;
    guarded(0, [] {
      getFactoryInstance()->globalPluginDeinitialize();
      return 0;
    });
  }
  FB::Npapi::releaseOwedPageObjects();
  FB::Npapi::setBrowserFuncs(nullptr);
  return NPERR_NO_ERROR;
}

// The static string keeps the returned pointer valid after the call. The module need not have been
// started.
FB_EXPORT const char* NP_GetMIMEDescription() {
  static const std::string description = getFactoryInstance()->getMIMEDescription();
  return description.c_str();
}

// Answers for the library as a whole, without an instance. The pointers refer to static strings
// that the library keeps, so the browser must not free them.
FB_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
  if (!value) return NPERR_INVALID_PARAM;
  static const std::string name = getFactoryInstance()->getPluginName();
  static const std::string description = getFactoryInstance()->getPluginDescription();
  switch (variable) {
    case NPPVpluginNameString: *static_cast<const char**>(value) = name.c_str(); return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString: *static_cast<const char**>(value) = description.c_str(); return NPERR_NO_ERROR;
    default: return NPERR_INVALID_PARAM;
  }
}
