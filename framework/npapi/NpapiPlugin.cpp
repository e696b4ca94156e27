/*
 * Runs one plug-in instance from the browser's calls. init makes the host and the core; setWindow
 * then attaches a window, which also triggers the single ready call. GET data passes through
 * newStream, write and destroyStream into the host's pending entry, and urlNotify finishes it.
 * destroy takes these parts down in a fixed order, after which the other calls find no core or
 * host and answer with an error or do nothing.
 */
#include "npapi/NpapiPlugin.h"

#include <cstring>

#include "X11/PluginWindowX11.h"
#include "npapi/NPJavascriptObject.h"
#include "npapi/NpapiBrowserHost.h"
#include "npapi/NpapiModule.h"

namespace FB::Npapi {

NpapiPlugin::NpapiPlugin(NPP npp, const std::string& mimetype) : npp_(npp), mimetype_(mimetype) {}

NpapiPlugin::~NpapiPlugin() = default;

NPError NpapiPlugin::init(int16_t argc, char* argn[], char* argv[]) {
  std::map<std::string, std::string> params;
  // An attribute without a value becomes an empty string, and a repeated name keeps its last
  // value.
  for (int16_t i = 0; i < argc; ++i)
    if (argn && argn[i]) params[argn[i]] = (argv && argv[i]) ? argv[i] : "";
  host_ = std::make_shared<NpapiBrowserHost>(npp_, this);
  core_ = getFactoryInstance()->createPlugin(mimetype_);
  if (!core_) return NPERR_GENERIC_ERROR;
  core_->setParams(params);
  core_->SetHost(host_);
  return NPERR_NO_ERROR;
}

const std::optional<std::string>& NpapiPlugin::scriptAccessError() const {
  // Static, so the returned reference stays valid when there is no core.
  static const std::optional<std::string> none;
  return core_ ? core_->scriptAccessError() : none;
}

void NpapiPlugin::destroy() {
  // Makes a second call harmless, and covers an init that got no core from the factory.
  if (!core_) return;
  // The core shuts down first, while its host, window and script objects still work.
  core_->shutdown();
  core_->ClearWindow();
  window_.reset();
  // Page-side objects that outlive the instance no longer reach its script objects.
  for (auto* object : scriptObjects_) object->invalidate();
  // A script object that goes later may still call forgetScriptObject; erasing from the empty set
  // does nothing.
  scriptObjects_.clear();
  if (scriptable_) {
    // Gives up the instance's own reference; the page may still hold others to the same object.
    browserFuncs()->releaseobject(scriptable_);
    scriptable_ = nullptr;
  }
  // The host stops first: once the instance is destroyed no page function is called, also
  // not one its script objects scheduled before or while they go.
  host_->shutdown();
  core_.reset();
  host_.reset();
}

void NpapiPlugin::attach(const std::shared_ptr<PluginWindow>& window) {
  window_ = window;
  try {
    core_->SetWindow(window);
  } catch (const script_error& e) {
    // A plug-in that refuses its page raises from the attach handler; the page then gets
    // that error from every script call on this instance.
    core_->setScriptAccessError(std::string(e.what()));
  }
  // Sent once per instance, on the first attach, even when that attach recorded a script access
  // error. Later window changes do not repeat it.
  if (!readySent_) {
    readySent_ = true;
    core_->onPluginReady();
  }
}

NPError NpapiPlugin::setWindow(NPWindow* window) {
  if (!core_) return NPERR_INVALID_INSTANCE_ERROR;
  // A null window means the browser took it away. Clearing the XID as well makes the next call
  // attach afresh.
  if (!window) {
    core_->ClearWindow();
    window_.reset();
    attachedXid_ = 0;
    return NPERR_NO_ERROR;
  }
  PluginWindow::Rect bounds{window->x, window->y, window->width, window->height};
  // Needs both the window type and a handle; otherwise the instance is drawn windowless and
  // `wanted` is 0.
  const bool windowed = window->type == NPWindowTypeWindow && window->window;
  const auto xid = reinterpret_cast<unsigned long>(window->window);
  const unsigned long wanted = windowed ? xid : 0;
  // The same window again is just a move or resize. window_ must be tested too, because
  // attachedXid_ starts at 0, which is also the windowless value: without the test a first
  // windowless call would attach nothing.
  if (window_ && attachedXid_ == wanted) {
    window_->setBounds(bounds);
    return NPERR_NO_ERROR;
  }
  attachedXid_ = wanted;
  std::shared_ptr<PluginWindow> created;
  if (windowed) created = PluginWindowX11::create(xid, host_);
  // Serves the windowless case and also a windowed one for which create() gave nothing.
  if (!created) created = std::make_shared<PluginWindowlessX11>();
  created->setBounds(bounds);
  attach(created);
  return NPERR_NO_ERROR;
}

int16_t NpapiPlugin::handleEvent(void* event) {
  auto windowless = std::dynamic_pointer_cast<PluginWindowlessX11>(window_);
  // Events matter just to a windowless instance; 0 tells the browser that the event was not
  // handled.
  if (!windowless || !event) return 0;
  try {
    return windowless->handleXEvent(event) ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

NPError NpapiPlugin::getValue(NPPVariable variable, void* value) {
  if (!core_) return NPERR_INVALID_INSTANCE_ERROR;
  switch (variable) {
    case NPPVpluginScriptableNPObject: {
      // Made on the first request and kept, so the page sees the same object each time. The
      // instance holds one reference and each answer adds another for the caller.
      if (!scriptable_) {
        JSAPIPtr api;
        try {
          api = core_->getRootJSAPI();
        } catch (const std::exception&) {
          return NPERR_GENERIC_ERROR;
        }
        if (!api) return NPERR_GENERIC_ERROR;
        scriptable_ = NPJavascriptObject::create(host_, api);
      }
      *static_cast<NPObject**>(value) = browserFuncs()->retainobject(scriptable_);
      return NPERR_NO_ERROR;
    }
    case NPPVpluginNeedsXEmbed:
      *static_cast<NPBool*>(value) = 0;
      return NPERR_NO_ERROR;
    case NPPVpluginNameString:
      *static_cast<const char**>(value) = nullptr;
      return NPERR_INVALID_PARAM;
    default: return NPERR_INVALID_PARAM;
  }
}

NPError NpapiPlugin::newStream(NPStream* stream, uint16_t* stype) {
  // Accepts just streams that belong to a pending GET; data the browser sends unasked has no
  // matching entry and is refused.
  auto* get = host_ ? host_->findGet(stream->notifyData) : nullptr;
  if (!get) return NPERR_GENERIC_ERROR;
  if (stream->headers) get->headers = stream->headers;
  // Carries the GET's number on to write and destroyStream, which look it up through pdata.
  stream->pdata = stream->notifyData;
  *stype = NP_NORMAL;
  return NPERR_NO_ERROR;
}

// The largest int32_t, as write appends whatever it is given and sets no limit of its own.
int32_t NpapiPlugin::writeReady(NPStream*) { return 0x7fffffff; }

int32_t NpapiPlugin::write(NPStream* stream, int32_t, int32_t len, void* buffer) {
  auto* get = host_ ? host_->findGet(stream->pdata) : nullptr;
  if (!get || len < 0) return -1;
  get->body.append(static_cast<const char*>(buffer), size_t(len));
  if (get->progress) {
    // A copy: the hook runs page code, which may start or drop GETs.
    const HttpProgress progress = get->progress;
    // 512 of 2048 bytes reports 25.0; an `end` of 0 means the length is unknown and reports 0. The
    // hook may have removed the entry, so `get` must not be used after this call.
    progress(stream->end ? float(100.0 * double(get->body.size()) / double(stream->end)) : 0.0f);
  }
  return len;
}

// Just records how the stream ended. The done callback waits for urlNotify, which combines this
// with its own reason.
NPError NpapiPlugin::destroyStream(NPStream* stream, NPReason reason) {
  auto* get = host_ ? host_->findGet(stream->pdata) : nullptr;
  if (get) {
    get->streamDone = true;
    get->streamOk = reason == NPRES_DONE;
  }
  return NPERR_NO_ERROR;
}

void NpapiPlugin::urlNotify(const char*, NPReason reason, void* notifyData) {
  if (host_) host_->finishGet(notifyData, reason == NPRES_DONE);
}

}  // namespace FB::Npapi
