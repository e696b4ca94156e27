/*
 * Carries values, page GETs and proxy queries between C++ code and the browser through the
 * function table from browserFuncs(). Page values become variants in getVariant and go back in
 * getNPVariant, which builds lists and maps with the page's own Array and Object found through
 * getDOMWindow. A GET lives in gets_ under a number that travels through the browser as
 * notifyData, so stream calls find their entry by it until finishGet removes it. After shutdown no
 * window is looked up, no GET is started and no proxy is asked for.
 */
#include "npapi/NpapiBrowserHost.h"

#include <sstream>

#include "npapi/NPJavascriptObject.h"
#include "npapi/NPObjectAPI.h"
#include "npapi/NpapiModule.h"
#include "npapi/NpapiPlugin.h"

namespace FB::Npapi {

NpapiBrowserHost::NpapiBrowserHost(NPP npp, NpapiPlugin* plugin) : npp_(npp), plugin_(plugin) {}

NpapiBrowserHost::~NpapiBrowserHost() = default;

void NpapiBrowserHost::shutdown() {
  BrowserHost::shutdown();
  // Pending GETs are dropped without running their done callbacks; a late notification then finds
  // no entry and finishGet returns.
  gets_.clear();
  // Shared pointers may keep the host alive longer than its plug-in object, so the raw pointer
  // must not stay behind.
  plugin_ = nullptr;
}

void NpapiBrowserHost::scheduleAsyncCall(void (*func)(void*), void* userData) {
  browserFuncs()->pluginthreadasynccall(npp_, func, userData);
}

// The name passes as a C string, so an embedded NUL would end it early.
NPIdentifier NpapiBrowserHost::identifier(const std::string& name) const {
  return browserFuncs()->getstringidentifier(name.c_str());
}

NPIdentifier NpapiBrowserHost::identifier(int32_t index) const { return browserFuncs()->getintidentifier(index); }

// An integer identifier becomes decimal text, so index 7 gives "7". Text from the browser is
// copied before its buffer goes back through memfree.
std::string NpapiBrowserHost::identifierName(NPIdentifier id) {
  if (!browserFuncs()->identifierisstring(id)) return std::to_string(browserFuncs()->intfromidentifier(id));
  NPUTF8* text = browserFuncs()->utf8fromidentifier(id);
  if (!text) return {};
  std::string name(text);
  browserFuncs()->memfree(text);
  return name;
}

// The result is not null even without a page window: it is then a Window over nullptr, and callers
// test its getJSObject().
DOM::WindowPtr NpapiBrowserHost::getDOMWindow() {
  NPObject* window = nullptr;
  if (isShutDown() || browserFuncs()->getvalue(npp_, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
    return std::make_shared<DOM::Window>(nullptr);
  // Works because init() creates the host with make_shared; shared_from_this needs an owning
  // shared_ptr.
  auto self = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
  auto api = std::make_shared<NPObjectAPI>(window, self);
  browserFuncs()->releaseobject(window);  // the wrapper holds its own reference
  return std::make_shared<DOM::Window>(api);
}

// Reads `value` without releasing it, which stays the caller's task. A type outside the listed
// ones falls through to a void variant.
variant NpapiBrowserHost::getVariant(const NPVariant& value) {
  switch (value.type) {
    case NPVariantType_Void: return variant();
    case NPVariantType_Null: return variant(FBNull{});
    case NPVariantType_Bool: return variant(value.value.boolValue);
    case NPVariantType_Int32: return variant(value.value.intValue);
    case NPVariantType_Double: return variant(value.value.doubleValue);
    case NPVariantType_String:
      // The length decides where the text ends, as browser strings need no terminating NUL.
      return variant(std::string(value.value.stringValue.UTF8Characters, value.value.stringValue.UTF8Length));
    case NPVariantType_Object: {
      NPObject* object = value.value.objectValue;
      if (!object) return variant(FBNull{});
      // Our own script objects come back as themselves.
      if (NPJavascriptObject::isNPJavascriptObject(object)) {
        auto api = static_cast<NPJavascriptObject*>(object)->getAPI();
        return api ? variant(api) : variant(FBNull{});
      }
      auto self = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
      return variant(JSObjectPtr(std::make_shared<NPObjectAPI>(object, self)));
    }
  }
  return variant();
}

void NpapiBrowserHost::getNPVariant(NPVariant& out, const variant& value) {
  // Set first, so a throw while a list or map is being built leaves a void value that can still be
  // released.
  out.type = NPVariantType_Void;
  auto self = std::static_pointer_cast<NpapiBrowserHost>(shared_from_this());
  auto setNumber = [&out](auto n) {
    // The sign picks the cast, since a negative number turned unsigned would look huge and a large
    // unsigned one turned signed could look negative. So -5 stays Int32, while 3000000000 exceeds
    // 2147483647 and becomes a Double.
    if (n >= decltype(n)(0) ? uint64_t(n) <= uint64_t(INT32_MAX) : int64_t(n) >= INT32_MIN) {
      out.type = NPVariantType_Int32;
      out.value.intValue = int32_t(n);
    } else {
      out.type = NPVariantType_Double;
      out.value.doubleValue = double(n);
    }
  };
  auto setObject = [&out](NPObject* object) {
    out.type = NPVariantType_Object;
    out.value.objectValue = object;
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FBVoid>) {
          out.type = NPVariantType_Void;
        } else if constexpr (std::is_same_v<T, FBNull>) {
          out.type = NPVariantType_Null;
        } else if constexpr (std::is_same_v<T, bool>) {
          // Must precede the integral branch, because bool is an integral type too and would reach
          // the page as a number.
          out.type = NPVariantType_Bool;
          out.value.boolValue = v;
        } else if constexpr (std::is_integral_v<T>) {
          setNumber(v);
        } else if constexpr (std::is_floating_point_v<T>) {
          out.type = NPVariantType_Double;
          out.value.doubleValue = double(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.type = NPVariantType_String;
          out.value.stringValue.UTF8Characters = browserStringCopy(v);
          out.value.stringValue.UTF8Length = uint32_t(v.size());
        } else if constexpr (std::is_same_v<T, JSObjectPtr>) {
          if (auto page = std::dynamic_pointer_cast<NPObjectAPI>(v)) {
            // The page gets its own object back rather than a wrapper around a wrapper. The added
            // reference belongs to `out`.
            setObject(browserFuncs()->retainobject(page->getNPObject()));
          } else if (v) {
            setObject(NPJavascriptObject::create(self, v));
          } else {
            out.type = NPVariantType_Null;
          }
        } else if constexpr (std::is_same_v<T, JSAPIPtr>) {
          if (v) setObject(NPJavascriptObject::create(self, v));
          else out.type = NPVariantType_Null;
        } else if constexpr (std::is_same_v<T, VariantList>) {
          // Lists become real page arrays, made by the page's own Array.
          auto window = getDOMWindow()->getJSObject();
          if (!window) throw script_error("No page window to make an array in");
          auto array = window->Invoke("Array", {}).convert_cast<JSObjectPtr>();
          for (const auto& element : v) array->Invoke("push", {element});
          // The recursion takes the JSObjectPtr branch, which gives `out` a hold on the array that
          // lasts after `array` goes.
          getNPVariant(out, variant(array));
        } else if constexpr (std::is_same_v<T, VariantMap>) {
          auto window = getDOMWindow()->getJSObject();
          if (!window) throw script_error("No page window to make an object in");
          auto object = window->Invoke("Object", {}).convert_cast<JSObjectPtr>();
          for (const auto& [key, element] : v) object->SetProperty(key, element);
          getNPVariant(out, variant(object));
        }
      },
      value.storage());
}

bool NpapiBrowserHost::AsyncGet(const std::string& url, HttpCallback done, HttpProgress progress) {
  if (isShutDown()) return false;
  const uintptr_t id = nextGetId_++;
  PendingGet get;
  get.done = std::move(done);
  get.progress = std::move(progress);
  get.url = url;
  // Stored before the request, so a browser callback arriving during geturlnotify finds the entry.
  // If the request fails, the entry is erased and false is the sole answer; `done` is not called.
  gets_[id] = std::move(get);
  if (browserFuncs()->geturlnotify(npp_, url.c_str(), nullptr, reinterpret_cast<void*>(id)) != NPERR_NO_ERROR) {
    gets_.erase(id);
    return false;
  }
  return true;
}

// The pointer stays good while other GETs come and go, since map nodes do not move, but it dies
// with its own entry.
NpapiBrowserHost::PendingGet* NpapiBrowserHost::findGet(void* notifyData) {
  auto it = gets_.find(reinterpret_cast<uintptr_t>(notifyData));
  return it == gets_.end() ? nullptr : &it->second;
}

void NpapiBrowserHost::finishGet(void* notifyData, bool success) {
  auto it = gets_.find(reinterpret_cast<uintptr_t>(notifyData));
  if (it == gets_.end()) return;
  // Moved out and erased before the callback runs, so `done` may start new GETs, and a second
  // notification for the same number does nothing.
  PendingGet get = std::move(it->second);
  gets_.erase(it);
  // A stream that ended badly fails the GET even if the notification reports success; without a
  // finished stream the notification alone decides.
  if (get.done) get.done(success && (!get.streamDone || get.streamOk), get.headers, get.body);
}

bool NpapiBrowserHost::DetectProxySettings(std::map<std::string, std::string>& settings, const std::string& url) {
  if (isShutDown() || !browserFuncs()->getvalueforurl) return false;
  char* value = nullptr;
  uint32_t length = 0;
  if (browserFuncs()->getvalueforurl(npp_, NPNURLVProxy, url.c_str(), &value, &length) != NPERR_NO_ERROR || !value)
    return false;
  std::string answer(value, length);
  browserFuncs()->memfree(value);
  // The browser answers in PAC form, e.g. "PROXY host:port; DIRECT"; the first entry counts.
  std::string first = answer.substr(0, answer.find(';'));
  std::istringstream words(first);
  std::string kind, address;
  words >> kind >> address;
  // From here a false return leaves the map empty, while the earlier failures leave it untouched.
  settings.clear();
  if (kind == "DIRECT") {
    settings["type"] = "none";
    return true;
  }
  // The last colon splits host and port: "PROXY cache:3128" gives "cache" and "3128", and
  // "[::1]:8080" keeps "[::1]" whole. An empty host or port is refused.
  auto colon = address.rfind(':');
  if (address.empty() || colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  if (kind == "PROXY") settings["type"] = "http";
  else if (kind == "SOCKS" || kind == "SOCKS5") settings["type"] = "socks";
  else return false;
  settings["hostname"] = address.substr(0, colon);
  settings["port"] = address.substr(colon + 1);
  return true;
}

}  // namespace FB::Npapi
