// The browser plug-in ABI as this project uses it: the records and function tables passed
// between a browser and a plug-in library through the NP_* entry points. Declared here from
// what the plug-in and our page host need; both sides include this one header.
#pragma once

#include <cstdint>

extern "C" {

using NPError = int16_t;
using NPReason = int16_t;
using NPBool = unsigned char;
using NPMIMEType = char*;

// These numbers cross the library boundary as plain int16_t values, so they must not be
// renumbered. Zero is success.
enum : NPError {
  NPERR_NO_ERROR = 0,
  NPERR_GENERIC_ERROR = 1,
  NPERR_INVALID_INSTANCE_ERROR = 2,
  NPERR_INVALID_FUNCTABLE_ERROR = 3,
  NPERR_MODULE_LOAD_FAILED_ERROR = 4,
  NPERR_OUT_OF_MEMORY_ERROR = 5,
  NPERR_INVALID_PLUGIN_ERROR = 6,
  NPERR_INVALID_PARAM = 9,
  NPERR_INVALID_URL = 10,
};

// The plug-in treats NPRES_DONE as success and the other reasons alike as failure.
enum : NPReason { NPRES_DONE = 0, NPRES_NETWORK_ERR = 1, NPRES_USER_BREAK = 2 };

enum : uint16_t { NP_EMBED = 1, NP_FULL = 2 };
// The plug-in's answer through `stype` in NPP_NewStream. NP_NORMAL has the data delivered in
// pieces through NPP_Write, without a file.
enum : uint16_t { NP_NORMAL = 1, NP_SEEK = 2, NP_ASFILE = 3, NP_ASFILEONLY = 4 };

// One plug-in instance: the browser owns ndata, the plug-in owns pdata.
struct NPP_t {
  // Holds the NpapiPlugin from NPP_New to NPP_Destroy; null means the instance has no plug-in
  // object.
  void* pdata;
  void* ndata;
};
using NPP = NPP_t*;

// State a plug-in could hand from one instance to a later one. NPP_New ignores it here, and
// NPP_Destroy answers null.
struct NPSavedData {
  int32_t len;
  void* buf;
};

// Four edges, not a position with a size as in NPWindow, and in the order top, left, bottom,
// right.
struct NPRect {
  uint16_t top, left, bottom, right;
};

enum NPWindowType { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 };

// Window description handed to NPP_SetWindow. On X11 `window` holds the XID of a
// window the browser created for a windowed instance, or is null when windowless.
struct NPWindow {
  // The handle is a number stored in a pointer; setWindow casts it to unsigned long and must not
  // dereference it.
  void* window;
  int32_t x, y;
  uint32_t width, height;
  NPRect clipRect;
  void* ws_info;
  NPWindowType type;
};

struct NPStream {
  // Belongs to the plug-in, which puts the GET's number here in newStream.
  void* pdata;
  void* ndata;
  const char* url;
  // Total length in bytes, or 0 when unknown, so test it before dividing by it.
  uint32_t end;
  uint32_t lastmodified;
  // The value passed to geturlnotify, returned unchanged. The host uses a counter starting at 1,
  // not a real address.
  void* notifyData;
  // May be null. newStream copies the text, so the GET's entry does not depend on the stream's
  // lifetime.
  const char* headers;
};

// Scripting: identifiers, variants and objects.
using NPIdentifier = void*;
using NPUTF8 = char;

// UTF8Length counts bytes, not characters, and leaves out any terminator: "é" has length 2.
// Readers must go by the length, since a NUL at the end is not promised.
struct NPString {
  const NPUTF8* UTF8Characters;
  uint32_t UTF8Length;
};

// Declared ahead because NPVariant points to objects whose layout comes further down.
struct NPObject;

// The values run from 0 to 6 by position and are part of the ABI, so inserting or reordering
// entries would make the two sides misread each other's variants.
enum NPVariantType {
  NPVariantType_Void,
  NPVariantType_Null,
  NPVariantType_Bool,
  NPVariantType_Int32,
  NPVariantType_Double,
  NPVariantType_String,
  NPVariantType_Object
};

// `type` says which union member may be read; Void and Null use none. A string or object value
// owns memory or a reference, which releasevariantvalue gives up.
struct NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
};

using NPAllocateFunctionPtr = NPObject* (*)(NPP npp, struct NPClass* aClass);
using NPDeallocateFunctionPtr = void (*)(NPObject* npobj);
using NPInvalidateFunctionPtr = void (*)(NPObject* npobj);
using NPHasMethodFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPInvokeFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                     uint32_t argCount, NPVariant* result);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                            NPVariant* result);
using NPHasPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPGetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, NPVariant* result);
using NPSetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPEnumerationFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
using NPConstructFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                        NPVariant* result);

enum : uint32_t { NP_CLASS_STRUCT_VERSION = 3 };

// The function table shared by the objects of one class. Each object stores a pointer to it, so
// the table must outlive them.
struct NPClass {
  uint32_t structVersion;
  // Lets a class allocate a record larger than NPObject, with the NPObject part as its base.
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  // Tells an object that its instance is going away while references to it may remain.
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

// The common head of page and plug-in objects. The count is changed through retainobject and
// releaseobject, so that the last release can free the object.
struct NPObject {
  NPClass* _class;
  uint32_t referenceCount;
};

// Values the plug-in asks of the browser (NPN_GetValue) and answers (NPP_GetValue).
enum NPNVariable {
  NPNVxDisplay = 1,
  NPNVxtAppContext = 2,
  NPNVjavascriptEnabledBool = 12,
  NPNVisOfflineBool = 13,
  NPNVWindowNPObject = 15,
  NPNVPluginElementNPObject = 16,
  NPNVSupportsXEmbedBool = 14
};

// The variable decides what `value` points to: a const char* for the name, an NPBool for
// NPPVpluginNeedsXEmbed, an NPObject* for the scriptable object. Numbers overlap with NPNVariable,
// where 15 is the page window but here the scriptable object, so the two enums must not be mixed.
enum NPPVariable {
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginWindowBool = 3,
  NPPVpluginTransparentBool = 4,
  NPPVpluginNeedsXEmbed = 14,
  NPPVpluginScriptableNPObject = 15
};

// Selects what getvalueforurl looks up; the host uses the proxy entry.
enum NPNURLVariable { NPNURLVCookie = 501, NPNURLVProxy = 502 };

// An X11 event record on Linux; kept opaque here so the header needs no Xlib.
using NPEvent = void;

using NPP_NewProcPtr = NPError (*)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                   char* argn[], char* argv[], NPSavedData* saved);
using NPP_DestroyProcPtr = NPError (*)(NPP instance, NPSavedData** save);
using NPP_SetWindowProcPtr = NPError (*)(NPP instance, NPWindow* window);
using NPP_NewStreamProcPtr = NPError (*)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                         uint16_t* stype);
using NPP_DestroyStreamProcPtr = NPError (*)(NPP instance, NPStream* stream, NPReason reason);
using NPP_StreamAsFileProcPtr = void (*)(NPP instance, NPStream* stream, const char* fname);
using NPP_WriteReadyProcPtr = int32_t (*)(NPP instance, NPStream* stream);
using NPP_WriteProcPtr = int32_t (*)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
using NPP_PrintProcPtr = void (*)(NPP instance, void* platformPrint);
using NPP_HandleEventProcPtr = int16_t (*)(NPP instance, NPEvent* event);
using NPP_URLNotifyProcPtr = void (*)(NPP instance, const char* url, NPReason reason, void* notifyData);
using NPP_GetValueProcPtr = NPError (*)(NPP instance, NPPVariable variable, void* ret_value);
using NPP_SetValueProcPtr = NPError (*)(NPP instance, NPNVariable variable, void* value);

// Filled in by the plug-in and called by the browser. Member order and types are the contract: a
// moved member would make the browser call the wrong function.
struct NPPluginFuncs {
  uint16_t size;
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  void* javaClass;
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
};

// Filled in by the browser and called by the plug-in. `size` tells how many bytes of the table
// exist, and NP_Initialize refuses one that ends before getvalueforurl. A member added in the
// middle would shift those after it, so both sides would have to be rebuilt together.
struct NPNetscapeFuncs {
  uint16_t size;
  uint16_t version;
  NPError (*geturlnotify)(NPP instance, const char* url, const char* target, void* notifyData);
  // An object answered here, such as the page window, comes with a reference that the caller must
  // release.
  NPError (*getvalue)(NPP instance, NPNVariable variable, void* ret_value);
  NPError (*setvalue)(NPP instance, NPPVariable variable, void* value);
  // Memory that passes to the other side comes from here and goes back through memfree; the C++
  // heap must not be mixed in.
  void* (*memalloc)(uint32_t size);
  void (*memfree)(void* ptr);
  const char* (*uagent)(NPP instance);
  void (*status)(NPP instance, const char* message);
  NPIdentifier (*getstringidentifier)(const NPUTF8* name);
  NPIdentifier (*getintidentifier)(int32_t intid);
  bool (*identifierisstring)(NPIdentifier identifier);
  // Returns a new copy that the caller frees with memfree.
  NPUTF8* (*utf8fromidentifier)(NPIdentifier identifier);
  int32_t (*intfromidentifier)(NPIdentifier identifier);
  NPObject* (*createobject)(NPP npp, NPClass* aClass);
  // Returns the object it was given, so a retain can stand inside an assignment.
  NPObject* (*retainobject)(NPObject* obj);
  void (*releaseobject)(NPObject* obj);
  // False means the call failed. On success the caller owns `result` and gives it up with
  // releasevariantvalue.
  bool (*invoke)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args, uint32_t argCount,
                 NPVariant* result);
  bool (*invokeDefault)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool (*getproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
  bool (*setproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
  bool (*removeproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName);
  bool (*hasproperty)(NPP npp, NPObject* obj, NPIdentifier propertyName);
  bool (*hasmethod)(NPP npp, NPObject* obj, NPIdentifier propertyName);
  // Frees what the variant holds, not the NPVariant record itself.
  void (*releasevariantvalue)(NPVariant* variant);
  void (*setexception)(NPObject* obj, const NPUTF8* message);
  bool (*enumerate)(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count);
  // The way to get from another thread to the browser's main thread, where `func` is run with
  // `userData`.
  void (*pluginthreadasynccall)(NPP instance, void (*func)(void*), void* userData);
  // The last member that NP_Initialize requires. The pointer may still be null, so
  // DetectProxySettings tests it before use; the answer has an explicit length and is freed with
  // memfree.
  NPError (*getvalueforurl)(NPP instance, NPNURLVariable variable, const char* url, char** value,
                            uint32_t* len);
};

// Exported by the plug-in library.
using NP_GetEntryPointsFunc = NPError (*)(NPPluginFuncs* pFuncs);
using NP_InitializeFunc = NPError (*)(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
using NP_ShutdownFunc = NPError (*)();
using NP_GetMIMEDescriptionFunc = const char* (*)();
using NP_GetValueFunc = NPError (*)(void* future, NPPVariable variable, void* value);

}  // extern "C"
