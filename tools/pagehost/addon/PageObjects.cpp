// Identifiers, NPObject memory, page values as NPObjects, and value conversions.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "PageHost.h"

namespace pagehost {

namespace {

// Both tables intern identifiers: the first request for a name or number creates the entry and
// later requests return the same pointer. Entries are never erased here, and the unique_ptr keeps
// each Identifier at a fixed address as the map grows, so the plug-in can compare and keep
// NPIdentifier values.
std::map<std::string, std::unique_ptr<Identifier>> stringIds;
std::map<int32_t, std::unique_ptr<Identifier>> intIds;
// Mirrors each instance's objects set, so releaseObject can find the owner from the object alone.
// Both records must be added and removed together.
std::map<NPObject*, Instance*> objectOwners;
std::string pendingException;
// Kept apart from the text because an empty message is still an exception: after
// setException(nullptr), takeException returns true with "".
bool hasPendingException = false;
size_t livePageValueCount = 0;  // main thread only, as every page value's life

// Uses malloc because releaseVariantValue hands the text to free. "abc" takes 4 bytes, and the
// terminator is not counted in UTF8Length.
char* copyText(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::string jsText(napi_value value) {
  size_t length = 0;
  // With no buffer this call only measures, without the terminator. The second call needs length +
  // 1 because it also writes a NUL, which lands on the string's own terminator.
  napi_get_value_string_utf8(g_env, value, nullptr, 0, &length);
  std::string text(length, '\0');
  napi_get_value_string_utf8(g_env, value, text.data(), length + 1, &length);
  return text;
}

napi_value keyOf(NPIdentifier id) {
  const Identifier& ident = identifierOf(id);
  napi_value key;
  if (ident.isString) napi_create_string_utf8(g_env, ident.name.data(), ident.name.size(), &key);
  else napi_create_int32(g_env, ident.number, &key);
  return key;
}

// A page value (object or function) handed to the plug-in.
struct JsObject : NPObject {
  // Strong reference that keeps the page value alive. It is null from jsAllocate until toNPVariant
  // or pageObject sets it right after createObject.
  napi_ref ref = nullptr;
};

// The cast is unchecked, so the object must be a JsObject; toJs compares _class before calling
// this. The returned handle belongs to the current handle scope and must not be stored.
napi_value valueOf(NPObject* object) {
  napi_value value;
  napi_get_reference_value(g_env, static_cast<JsObject*>(object)->ref, &value);
  return value;
}

// Clears a JS exception the page raised; the plug-in sees a failed call.
bool callFailed(napi_status status) {
  bool pending = false;
  napi_is_exception_pending(g_env, &pending);
  // A pending exception makes later Node-API calls that can run script refuse to work, so it is
  // cleared even though its value is dropped.
  if (pending) {
    napi_value error;
    napi_get_and_clear_last_exception(g_env, &error);
  }
  return status != napi_ok || pending;
}

NPObject* jsAllocate(NPP, NPClass*) {
  ++livePageValueCount;
  return new JsObject();
}
void jsDeallocate(NPObject* object) {
  --livePageValueCount;
  auto* o = static_cast<JsObject*>(object);
  if (o->ref) napi_delete_reference(g_env, o->ref);
  delete o;
}
void jsInvalidate(NPObject*) {}

bool jsHasProperty(NPObject* object, NPIdentifier name) {
  bool has = false;
  if (callFailed(napi_has_property(g_env, valueOf(object), keyOf(name), &has))) return false;
  return has;
}

// Reads the member rather than just testing for it, so a getter on the page object runs here.
bool jsHasMethod(NPObject* object, NPIdentifier name) {
  napi_value member;
  if (callFailed(napi_get_property(g_env, valueOf(object), keyOf(name), &member))) return false;
  napi_valuetype type;
  napi_typeof(g_env, member, &type);
  return type == napi_function;
}

// Shared tail of jsInvoke and jsInvokeDefault. The result is written only on success and then
// holds its own string copy or object reference, which the receiver must give up through
// releaseVariantValue.
bool callWith(napi_value self, napi_value function, const NPVariant* args, uint32_t count, NPVariant* result) {
  std::vector<napi_value> argv(count);
  for (uint32_t i = 0; i < count; ++i) argv[i] = toJs(args[i]);
  napi_value returned;
  if (callFailed(napi_call_function(g_env, self, function, count, argv.data(), &returned))) return false;
  toNPVariant(returned, *result);
  return true;
}

// The member is fetched once and that same value is checked and called, with the object as its
// this value.
bool jsInvoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) {
  napi_value self = valueOf(object), member;
  if (callFailed(napi_get_property(g_env, self, keyOf(name), &member))) return false;
  napi_valuetype type;
  napi_typeof(g_env, member, &type);
  if (type != napi_function) return false;
  return callWith(self, member, args, count, result);
}

// Here the object itself is the function, so there is no receiver and this is passed as undefined.
bool jsInvokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result) {
  napi_value self = valueOf(object), undefined;
  napi_valuetype type;
  napi_typeof(g_env, self, &type);
  if (type != napi_function) return false;
  napi_get_undefined(g_env, &undefined);
  return callWith(undefined, self, args, count, result);
}

bool jsGetProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
  napi_value value;
  if (callFailed(napi_get_property(g_env, valueOf(object), keyOf(name), &value))) return false;
  toNPVariant(value, *result);
  return true;
}

bool jsSetProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
  return !callFailed(napi_set_property(g_env, valueOf(object), keyOf(name), toJs(*value)));
}

bool jsRemoveProperty(NPObject* object, NPIdentifier name) {
  bool removed = false;
  return !callFailed(napi_delete_property(g_env, valueOf(object), keyOf(name), &removed)) && removed;
}

// Allocates the array with malloc and leaves it to the caller. An empty object still gets a
// one-slot block, since malloc(0) may return null. On failure neither output is touched.
bool jsEnumerate(NPObject* object, NPIdentifier** ids, uint32_t* count) {
  napi_value names;
  if (callFailed(napi_get_property_names(g_env, valueOf(object), &names))) return false;
  uint32_t length = 0;
  napi_get_array_length(g_env, names, &length);
  *ids = static_cast<NPIdentifier*>(std::malloc(sizeof(NPIdentifier) * (length ? length : 1)));
  *count = length;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value name, text;
    napi_get_element(g_env, names, i, &name);
    // jsText needs a string. Index keys therefore come out as string identifiers, such as "0", not
    // as integer ones.
    napi_coerce_to_string(g_env, name, &text);
    (*ids)[i] = stringIdentifier(jsText(text).c_str());
  }
  return true;
}

bool jsConstruct(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }

// The address of this table also serves as a type tag: toJs treats an object as a JsObject exactly
// when its _class points here.
NPClass jsClass = {NP_CLASS_STRUCT_VERSION, jsAllocate, jsDeallocate,  jsInvalidate,  jsHasMethod,
                   jsInvoke,                jsInvokeDefault, jsHasProperty, jsGetProperty, jsSetProperty,
                   jsRemoveProperty,        jsEnumerate,  jsConstruct};

// Gives back the reference taken in wrapPluginObject once the external is garbage collected.
void finalizePluginObject(napi_env, void* data, void*) { releaseObject(static_cast<NPObject*>(data)); }

}  // namespace

size_t livePageValues() { return livePageValueCount; }

// A null name shares the identifier of the empty string.
NPIdentifier stringIdentifier(const char* name) {
  auto& slot = stringIds[name ? name : ""];
  if (!slot) slot.reset(new Identifier{true, name ? name : "", 0});
  return slot.get();
}

// Integers have their own table, so intIdentifier(5) and stringIdentifier("5") are different
// pointers, even though keyOf turns both into keys for the same page property.
NPIdentifier intIdentifier(int32_t number) {
  auto& slot = intIds[number];
  if (!slot) slot.reset(new Identifier{false, {}, number});
  return slot.get();
}

const Identifier& identifierOf(NPIdentifier id) { return *static_cast<Identifier*>(id); }

// The count of 1 belongs to the caller, who must end it with releaseObject. Class and count are
// set after allocate returns, so an allocate function need not fill them.
NPObject* createObject(NPP npp, NPClass* aClass) {
  if (!aClass) return nullptr;
  NPObject* object = aClass->allocate ? aClass->allocate(npp, aClass) : new NPObject();
  if (!object) return nullptr;
  object->_class = aClass;
  object->referenceCount = 1;
  if (auto* instance = instanceOf(npp)) {
    instance->objects.insert(object);
    objectOwners[object] = instance;
  }
  return object;
}

NPObject* retainObject(NPObject* object) {
  if (object) ++object->referenceCount;
  return object;
}

void releaseObject(NPObject* object) {
  // The zero check stops the count from wrapping if a release arrives while the object is already
  // being torn down.
  if (!object || object->referenceCount == 0) return;
  if (--object->referenceCount > 0) return;
  // The owner records go before the memory does, so neither container is left with a dead pointer
  // whose address a new object could reuse.
  if (auto it = objectOwners.find(object); it != objectOwners.end()) {
    it->second->objects.erase(object);
    objectOwners.erase(it);
  }
  if (object->_class && object->_class->deallocate) object->_class->deallocate(object);
  else delete object;
}

void releaseVariantValue(NPVariant* value) {
  if (!value) return;
  if (value->type == NPVariantType_String) std::free(const_cast<NPUTF8*>(value->value.stringValue.UTF8Characters));
  else if (value->type == NPVariantType_Object) releaseObject(value->value.objectValue);
  // Marking the variant void makes a second release harmless. The variant struct itself stays with
  // the caller.
  value->type = NPVariantType_Void;
}

void setException(const char* message) {
  pendingException = message ? message : "";
  hasPendingException = true;
}

bool takeException(std::string& message) {
  if (!hasPendingException) return false;
  message = std::move(pendingException);
  // A moved-from string has unspecified contents, so it is cleared explicitly.
  pendingException.clear();
  hasPendingException = false;
  return true;
}

// A message left by setException wins over the fallback and is used up here, so it cannot surface
// in a later failure.
void throwPluginError(const char* fallback) {
  std::string message;
  if (!takeException(message)) message = fallback;
  napi_throw_error(g_env, nullptr, message.c_str());
}

// Overwrites out without releasing what it held. Strings and objects placed in it are owned by the
// receiver.
void toNPVariant(napi_value value, NPVariant& out) {
  out.type = NPVariantType_Void;
  napi_valuetype type;
  napi_typeof(g_env, value, &type);
  switch (type) {
    case napi_undefined: out.type = NPVariantType_Void; return;
    case napi_null: out.type = NPVariantType_Null; return;
    case napi_boolean:
      out.type = NPVariantType_Bool;
      napi_get_value_bool(g_env, value, &out.value.boolValue);
      return;
    case napi_number: {
      double d = 0;
      napi_get_value_double(g_env, value, &d);
      // Whole numbers in range become Int32: 3.0 gives 3, while 3.5 and 2147483648 stay doubles.
      // NaN fails the trunc comparison and infinities fail the range test. Negative zero stays a
      // double because an integer would lose its sign.
      if (std::trunc(d) == d && d >= INT32_MIN && d <= INT32_MAX && !(d == 0 && std::signbit(d))) {
        out.type = NPVariantType_Int32;
        out.value.intValue = int32_t(d);
      } else {
        out.type = NPVariantType_Double;
        out.value.doubleValue = d;
      }
      return;
    }
    case napi_bigint: {
      int64_t n = 0;
      bool lossless = false;
      napi_get_value_bigint_int64(g_env, value, &n, &lossless);
      out.type = NPVariantType_Double;
      out.value.doubleValue = double(n);
      return;
    }
    case napi_string: {
      std::string text = jsText(value);
      out.type = NPVariantType_String;
      out.value.stringValue.UTF8Length = uint32_t(text.size());
      out.value.stringValue.UTF8Characters = copyText(text);
      return;
    }
    case napi_object:
    case napi_function: {
      // A plug-in object the page got earlier goes back as itself.
      napi_value unwrap = hook("unwrap"), global, handle;
      napi_get_global(g_env, &global);
      // The page holds plug-in objects as wrappers, and the hook answers with an external for
      // those. Any other answer means an ordinary page value, which gets a new JsObject below.
      if (unwrap && napi_call_function(g_env, global, unwrap, 1, &value, &handle) == napi_ok) {
        napi_valuetype handleType;
        napi_typeof(g_env, handle, &handleType);
        if (handleType == napi_external) {
          void* data = nullptr;
          napi_get_value_external(g_env, handle, &data);
          out.type = NPVariantType_Object;
          // The variant needs its own reference, separate from the one the external holds until it
          // is finalized.
          out.value.objectValue = retainObject(static_cast<NPObject*>(data));
          return;
        }
      }
      // The initial count of 1 passes to the variant, so no retain is needed. Converting the same
      // page object twice gives two distinct NPObjects.
      auto* object = static_cast<JsObject*>(createObject(nullptr, &jsClass));
      napi_create_reference(g_env, value, 1, &object->ref);
      out.type = NPVariantType_Object;
      out.value.objectValue = object;
      return;
    }
    // Covers symbols and bare externals, among others.
    default: out.type = NPVariantType_Void; return;
  }
}

// The external owns one reference, so the plug-in object outlives the caller's own release for as
// long as the page can reach it. Without a working wrap hook the bare external is returned.
napi_value wrapPluginObject(NPObject* object) {
  napi_value external, proxy, global, wrap = hook("wrap");
  napi_create_external(g_env, retainObject(object), finalizePluginObject, nullptr, &external);
  napi_get_global(g_env, &global);
  if (!wrap || napi_call_function(g_env, global, wrap, 1, &external, &proxy) != napi_ok) return external;
  return proxy;
}

// Only reads the variant; the caller still has to release it.
napi_value toJs(const NPVariant& value) {
  napi_value out;
  switch (value.type) {
    case NPVariantType_Null: napi_get_null(g_env, &out); break;
    case NPVariantType_Bool: napi_get_boolean(g_env, value.value.boolValue, &out); break;
    case NPVariantType_Int32: napi_create_int32(g_env, value.value.intValue, &out); break;
    case NPVariantType_Double: napi_create_double(g_env, value.value.doubleValue, &out); break;
    case NPVariantType_String:
      napi_create_string_utf8(g_env, value.value.stringValue.UTF8Characters ? value.value.stringValue.UTF8Characters : "",
                              value.value.stringValue.UTF8Length, &out);
      break;
    // Page values unwrap to the original JS value, so identity survives a round trip. Plug-in
    // objects get wrapped, and a null pointer becomes JS null.
    case NPVariantType_Object:
      if (!value.value.objectValue) napi_get_null(g_env, &out);
      else if (value.value.objectValue->_class == &jsClass) out = valueOf(value.value.objectValue);
      else out = wrapPluginObject(value.value.objectValue);
      break;
    default: napi_get_undefined(g_env, &out); break;
  }
  return out;
}

// Returns a new object with a count of 1 for the caller to release. Unlike toNPVariant, it does
// not ask the unwrap hook first.
NPObject* pageObject(napi_value value) {
  auto* object = static_cast<JsObject*>(createObject(nullptr, &jsClass));
  napi_create_reference(g_env, value, 1, &object->ref);
  return object;
}

}  // namespace pagehost
