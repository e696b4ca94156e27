#include "npapi/NPObjectAPI.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "npapi/NpapiBrowserHost.h"
#include "npapi/NpapiModule.h"

namespace FB::Npapi {

namespace {
// NPVariant arguments that release what they hold when the call is done.
struct NPVariantArgs {
  explicit NPVariantArgs(size_t n) : values(n) {}
  ~NPVariantArgs() {
    for (auto& v : values) browserFuncs()->releasevariantvalue(&v);
  }
  std::vector<NPVariant> values;
};

// Page objects whose last holder let go off the browser's thread: each is owed one release,
// paid on the main thread. Kept here, apart from any instance, so that neither the instance's
// end nor a scheduled call dropped at its shutdown loses one.
std::mutex owedLock;
std::vector<NPObject*> owedReleases;  // guarded by owedLock

struct NPVariantResult {
  NPVariantResult() { value.type = NPVariantType_Void; }
  ~NPVariantResult() { browserFuncs()->releasevariantvalue(&value); }
  NPVariant value;
};
}  // namespace

NPObjectAPI::NPObjectAPI(NPObject* object, const std::shared_ptr<NpapiBrowserHost>& host)
    : JSObject(host), object_(object), host_(host), npp_(host->getNPP()) {
  browserFuncs()->retainobject(object_);
}

NPObjectAPI::~NPObjectAPI() {
  if (std::this_thread::get_id() == mainThread_) {
    if (browserFuncs()) browserFuncs()->releaseobject(object_);
    return;
  }
  // The browser's objects are released on its main thread: at the next call the instance
  // still takes from here, else at the next instance's start or end, or the library's.
  {
    std::lock_guard lock(owedLock);
    owedReleases.push_back(object_);
  }
  if (auto host = host_.lock()) host->ScheduleOnMainThread(&releaseOwedPageObjects);
}

void releaseOwedPageObjects() {
  std::vector<NPObject*> owed;
  {
    std::lock_guard lock(owedLock);
    owed.swap(owedReleases);
  }
  // Outside the lock: a release may end a page value whose end lets go of another.
  if (browserFuncs())
    for (NPObject* object : owed) browserFuncs()->releaseobject(object);
}

std::shared_ptr<NpapiBrowserHost> NPObjectAPI::usableHost() const {
  auto host = host_.lock();
  if (!host || host->isShutDown()) throw object_invalidated();
  if (!host->isMainThread()) throw script_error("Page objects can only be called on the main thread");
  return host;
}

bool NPObjectAPI::isValid() const {
  auto host = host_.lock();
  return host && !host->isShutDown();
}

std::vector<std::string> NPObjectAPI::getMemberNames() const {
  std::size_t count = 0;
  return getMemberNamesUpTo(SIZE_MAX, count);
}

std::vector<std::string> NPObjectAPI::getMemberNamesUpTo(std::size_t limit, std::size_t& count) const {
  auto host = usableHost();
  NPIdentifier* ids = nullptr;
  uint32_t listed = 0;
  std::vector<std::string> names;
  count = 0;
  if (!browserFuncs()->enumerate(npp_, object_, &ids, &listed)) return names;
  count = listed;
  // Each name is a call into the browser: a list over the limit is refused on its length alone.
  if (count <= limit) {
    names.reserve(count);
    for (uint32_t i = 0; i < listed; ++i) names.push_back(NpapiBrowserHost::identifierName(ids[i]));
  }
  browserFuncs()->memfree(ids);
  return names;
}

bool NPObjectAPI::HasMethod(const std::string& name) const {
  auto host = usableHost();
  return browserFuncs()->hasmethod(npp_, object_, host->identifier(name));
}

bool NPObjectAPI::HasProperty(const std::string& name) const {
  auto host = usableHost();
  return browserFuncs()->hasproperty(npp_, object_, host->identifier(name));
}

bool NPObjectAPI::HasProperty(int index) const {
  auto host = usableHost();
  return browserFuncs()->hasproperty(npp_, object_, host->identifier(index));
}

variant NPObjectAPI::getProperty(NPIdentifier id) {
  auto host = usableHost();
  NPVariantResult result;
  if (!browserFuncs()->getproperty(npp_, object_, id, &result.value))
    throw script_error("Failed to read property " + NpapiBrowserHost::identifierName(id));
  return host->getVariant(result.value);
}

void NPObjectAPI::setProperty(NPIdentifier id, const variant& value) {
  auto host = usableHost();
  NPVariantArgs arg(1);
  host->getNPVariant(arg.values[0], value);
  if (!browserFuncs()->setproperty(npp_, object_, id, &arg.values[0]))
    throw script_error("Failed to set property " + NpapiBrowserHost::identifierName(id));
}

variant NPObjectAPI::GetProperty(const std::string& name) { return getProperty(usableHost()->identifier(name)); }
variant NPObjectAPI::GetProperty(int index) { return getProperty(usableHost()->identifier(index)); }
void NPObjectAPI::SetProperty(const std::string& name, const variant& value) {
  setProperty(usableHost()->identifier(name), value);
}
void NPObjectAPI::SetProperty(int index, const variant& value) { setProperty(usableHost()->identifier(index), value); }

void NPObjectAPI::RemoveProperty(const std::string& name) {
  auto host = usableHost();
  if (!browserFuncs()->removeproperty(npp_, object_, host->identifier(name)))
    throw script_error("Failed to remove property " + name);
}

variant NPObjectAPI::Invoke(const std::string& name, const VariantList& args) {
  auto host = usableHost();
  NPVariantArgs in(args.size());
  for (size_t i = 0; i < args.size(); ++i) host->getNPVariant(in.values[i], args[i]);
  NPVariantResult result;
  const auto count = uint32_t(args.size());
  bool ok = name.empty()
                ? browserFuncs()->invokeDefault(npp_, object_, in.values.data(), count, &result.value)
                : browserFuncs()->invoke(npp_, object_, host->identifier(name), in.values.data(), count, &result.value);
  if (!ok) throw script_error(name.empty() ? "Error calling page function" : "Error calling method " + name);
  return host->getVariant(result.value);
}

}  // namespace FB::Npapi
