/*
 * Connects a video tile's page script with its plug-in object and renderers. The constructor
 * publishes the script methods. A page then calls getID, which copies the tile's window and main
 * renderer into this object and gives it a numeric handle that fromHandle resolves. Input events
 * come in from the plug-in object, are converted to screen coordinates where they carry a
 * position, and go out to the callbacks the page registered. Rendering options act on the copied
 * renderers and have no effect while those are null, so getID has to come first. The plug-in
 * object is held weakly and locked again for each use.
 */
#include "kstpluginslaveAPI.h"

#include <unordered_map>

#include "FB/script_error.h"
#include "common/PluginVersion.h"
#include "common/ksthelpers.h"
#include "WinKstRenderer.h"
#include "kstpluginslave.h"
#include "platform/window/Window.h"
#include "talk/base/logging.h"
#include "winUtils.h"

namespace {

// Identities given to pages: a number per tile, never an address.
std::mutex registryLock;
// Weak entries, so being listed here does not keep a tile's script object alive. The map and
// nextHandle are both guarded by registryLock.
std::unordered_map<std::uint32_t, std::weak_ptr<kstpluginslaveAPI>> registry;
// Starts at 1 because a handle_ of 0 means that no handle was given yet.
std::uint32_t nextHandle = 1;

}  // namespace

// The strings are the names pages call, so changing one breaks its callers. The registry entry
// can't be made here: shared_from_this works once a shared_ptr owns the object, which is not yet
// so during construction. getID makes it instead.
kstpluginslaveAPI::kstpluginslaveAPI(std::weak_ptr<kstpluginslave> plugin, FB::BrowserHostPtr host)
    : plugin_(std::move(plugin)), host_(std::move(host)) {
  LOG(LS_INFO) << "kstpluginslaveAPI::kstpluginslaveAPI" << "; this:" << static_cast<const void*>(this);
  registerMethod("getID", FB::make_method(this, &kstpluginslaveAPI::getID));
  registerMethod("getVersion", FB::make_method(this, &kstpluginslaveAPI::getVersion));
  registerMethod("registerMouseMove", FB::make_method(this, &kstpluginslaveAPI::registerMouseMove));
  registerMethod("registerKeyDown", FB::make_method(this, &kstpluginslaveAPI::registerKeyDown));
  registerMethod("registerKeyUp", FB::make_method(this, &kstpluginslaveAPI::registerKeyUp));
  registerMethod("echo", FB::make_method(this, &kstpluginslaveAPI::echo));
  registerMethod("getBinaryVersion", FB::make_method(this, &kstpluginslaveAPI::getBinaryVersion));
  registerMethod("setDimensionsChangedCallback", FB::make_method(this, &kstpluginslaveAPI::setDimensionsChangedCallback));
  registerMethod("registerCallback", FB::make_method(this, &kstpluginslaveAPI::registerCallback));
  registerMethod("showPresenterWidget", FB::make_method(this, &kstpluginslaveAPI::showPresenterWidget));
  registerMethod("showMultiViewPresenterWidget",
                 FB::make_method(this, &kstpluginslaveAPI::showMultiViewPresenterWidget));
  registerMethod("getPresenterWidgetPosition", FB::make_method(this, &kstpluginslaveAPI::getPresenterWidgetPosition));
  registerMethod("registerPresenterWidgetButtonCallback",
                 FB::make_method(this, &kstpluginslaveAPI::registerPresenterWidgetButtonCallback));
  registerMethod("setPresenterWidgetButtonState",
                 FB::make_method(this, &kstpluginslaveAPI::setPresenterWidgetButtonState));
  registerMethod("setPresenterWidgetButtonVisible",
                 FB::make_method(this, &kstpluginslaveAPI::setPresenterWidgetButtonVisible));
  registerMethod("setPresenterWidgetButtonTooltip",
                 FB::make_method(this, &kstpluginslaveAPI::setPresenterWidgetButtonTooltip));
  registerMethod("setPresenterWidgetStrings", FB::make_method(this, &kstpluginslaveAPI::setPresenterWidgetStrings));
  registerMethod("setPresenterWidgetShowRecordingIndicator",
                 FB::make_method(this, &kstpluginslaveAPI::setPresenterWidgetShowRecordingIndicator));
  registerMethod("resizeBrowser", FB::make_method(this, &kstpluginslaveAPI::resizeBrowser));
  registerMethod("setRenderingFPS", FB::make_method(this, &kstpluginslaveAPI::setRenderingFPS));
  registerMethod("enableRdcEvents", FB::make_method(this, &kstpluginslaveAPI::enableRdcEvents));
  registerMethod("setMultiViewFeature", FB::make_method(this, &kstpluginslaveAPI::setMultiViewFeature));
  registerMethod("setPIPRectangle", FB::make_method(this, &kstpluginslaveAPI::setPIPRectangle));
  registerMethod("setStreamDisplay", FB::make_method(this, &kstpluginslaveAPI::setStreamDisplay));
  registerMethod("setResizablePip", FB::make_method(this, &kstpluginslaveAPI::setResizablePip));
  registerMethod("setRenderingState", FB::make_method(this, &kstpluginslaveAPI::setRenderingState));
  registerMethod("getRenderingState", FB::make_method(this, &kstpluginslaveAPI::getRenderingState));
  registerMethod("listenForScreenShareEvents", FB::make_method(this, &kstpluginslaveAPI::listenForScreenShareEvents));
  registerMethod("getRenderType", FB::make_method(this, &kstpluginslaveAPI::getRenderType));
}

kstpluginslaveAPI::~kstpluginslaveAPI() {
  LOG(LS_INFO) << "kstpluginslaveAPI::~kstpluginslaveAPI" << "; this:" << static_cast<const void*>(this);
  // A handle of 0 means getID never ran, so there is no entry to remove and the lock is not
  // needed.
  if (handle_) {
    std::lock_guard guard(registryLock);
    registry.erase(handle_);
  }
}

std::shared_ptr<kstpluginslaveAPI> kstpluginslaveAPI::fromHandle(std::uint64_t handle) {
  // Keys are 32 bits wide. Without this test the cast below would drop the upper half, and
  // 4294967297 would find the tile with handle 1.
  if (handle >> 32) return nullptr;
  std::lock_guard guard(registryLock);
  const auto found = registry.find(static_cast<std::uint32_t>(handle));
  // An object whose last owner is gone may still be listed until its destructor erases it; lock()
  // then gives null, the same answer as for an unknown handle.
  return found == registry.end() ? nullptr : found->second.lock();
}

// For script methods that can't work without the plug-in object: the page gets a script error.
// Code that should carry on quietly locks plugin_ itself and tests for null, as attachedWindow
// does.
std::shared_ptr<kstpluginslave> kstpluginslaveAPI::getPlugin() {
  LOG(LS_INFO) << "kstpluginslaveAPI::getPlugin";
  auto plugin = plugin_.lock();
  if (!plugin) throw FB::script_error("The plugin is invalid");
  return plugin;
}

FB::PluginWindow* kstpluginslaveAPI::attachedWindow() const {
  auto plugin = plugin_.lock();
  return plugin ? plugin->window() : nullptr;
}

// Each call refreshes the window and main renderer copies, while the handle is made on the first
// call and stays the same afterwards. Throws when the plug-in object is gone, before anything is
// changed.
std::uint64_t kstpluginslaveAPI::getID() {
  LOG(LS_INFO) << "kstpluginslaveAPI::getID";
  auto plugin = getPlugin();
  window_ = plugin->window();
  mainRenderer_ = plugin->mainRenderer();
  if (!handle_) {
    // Choosing a number and entering it happen under one lock, so two tiles can't get the same
    // one. The loop matters after the counter wraps: past 4294967295 it becomes 0, which is
    // skipped because it means no handle, and then 1 is tried, or 2 if 1 is still registered.
    std::lock_guard guard(registryLock);
    while (nextHandle == 0 || registry.count(nextHandle)) ++nextHandle;
    handle_ = nextHandle++;
    registry[handle_] = std::static_pointer_cast<kstpluginslaveAPI>(shared_from_this());
  }
  return handle_;
}

// Like the two key methods below, this has one slot, so a later registration replaces the earlier
// one. The return value is 0 in each case and tells the page nothing about the callback.
std::int32_t kstpluginslaveAPI::registerMouseMove(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "kstpluginslaveAPI::registerMouseMove";
  mouseMoveCallback_.set(callback);
  return 0;
}

std::int32_t kstpluginslaveAPI::registerKeyDown(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "kstpluginslaveAPI::registerKeyDown";
  keyDownCallback_.set(callback);
  return 0;
}

std::int32_t kstpluginslaveAPI::registerKeyUp(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "kstpluginslaveAPI::registerKeyUp";
  keyUpCallback_.set(callback);
  return 0;
}

std::string kstpluginslaveAPI::getVersion(const std::string& name) { return KST::getNamedUninstallValue(name); }

std::string kstpluginslaveAPI::getBinaryVersion() { return KST::kPluginVersion; }

void kstpluginslaveAPI::setDimensionsChangedCallback(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "kstpluginslaveAPI::setDimensionsChangedCallback";
  dimensionsCallback_.set(callback);
}

// One callback per name: registering a name again replaces the former one, and a null callback
// silences it, since fireNamed tests for null. Names are not checked here, so a misspelt one is
// stored and simply never matches an event.
void kstpluginslaveAPI::registerCallback(const std::string& name, const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "Registering callback: " << name;
  std::lock_guard guard(namedLock_);
  namedCallbacks_[name] = callback;
}

// clientToScreen rewrites the point in place, relative to window_. Callers check window_ for null
// first.
std::pair<int, int> kstpluginslaveAPI::toScreen(int x, int y) const {
  ClientPoint point{x, y};
  clientToScreen(window_, point);
  return {point.x, point.y};
}

void kstpluginslaveAPI::fireNamed(const char* name, int x, int y, int button, int modifiers) {
  FB::JSObjectPtr callback;
  {
    // The callback is copied under the lock and invoked after its release, so registerCallback is
    // not held up by the call into the page. Using find rather than operator[] avoids adding an
    // empty entry for each event name nobody registered.
    std::lock_guard guard(namedLock_);
    if (auto found = namedCallbacks_.find(name); found != namedCallbacks_.end()) callback = found->second;
  }
  if (!callback || !window_) return;
  const auto [screenX, screenY] = toScreen(x, y);
  callback->InvokeAsync("", FB::VariantList{button, screenX, screenY, modifiers});
}

void kstpluginslaveAPI::fireMouseButton(const char* name, const FB::MouseButtonEvent& event) {
  // The numbers differ from the DOM's MouseEvent.button, where 1 is the middle button and 2 the
  // right one: here right is 1 and middle is 2. Whatever is neither of them counts as 0.
  const int button = event.m_Btn == FB::MouseButtonEvent::MouseButton_Right    ? 1
                     : event.m_Btn == FB::MouseButtonEvent::MouseButton_Middle ? 2
                                                                               : 0;
  // Keeps the low three bits of the state as the modifiers and drops the rest: a state of 10
  // (binary 1010) reaches the page as 2.
  fireNamed(name, event.m_x, event.m_y, button, static_cast<int>(event.m_state & 7));
}

// The page gets button 0 and modifiers 0 whatever was held, as neither is taken from the event.
void kstpluginslaveAPI::fireMouseDoubleClick(const FB::MouseDoubleClickEvent& event) {
  fireNamed("mouseDoubleClick", event.m_x, event.m_y, 0, 0);
}

// Moves use their own slot rather than the named callbacks, and pass just the two screen
// coordinates.
void kstpluginslaveAPI::fireMouseMove(const FB::MouseMoveEvent& event) {
  if (!mouseMoveCallback_ || !window_) return;
  const auto [x, y] = toScreen(event.m_x, event.m_y);
  mouseMoveCallback_.invoke(FB::VariantList{x, y});
}

void kstpluginslaveAPI::fireKeyDown(std::uint32_t virtualKey) {
  keyDownCallback_.invoke(FB::VariantList{static_cast<std::int32_t>(virtualKey)});
}

void kstpluginslaveAPI::fireKeyUp(std::uint32_t virtualKey) {
  keyUpCallback_.invoke(FB::VariantList{static_cast<std::int32_t>(virtualKey)});
}

void kstpluginslaveAPI::UpdatedWidthHeight(int width, int height) {
  LOG(LS_INFO) << "kstpluginslaveAPI::UpdatedWidthHeight" << " " << width << "X" << height;
  if (dimensionsCallback_) dimensionsCallback_.invoke(FB::VariantList{width, height});
  else LOG(LS_INFO) << "No update Callback registered";
}

// A windowless tile has no native window of its own to invalidate, so the request goes through the
// plug-in window object. For a windowed one, the null rectangle marks the whole client area and
// false leaves the background unerased, which avoids flicker before the next frame.
void kstpluginslaveAPI::invalidateWindow() {
  FB::PluginWindow* window = window_;
  if (!window) return;
  if (window->isWindowless()) window->InvalidateWindow();
  else kst::platform::InvalidateRect(static_cast<kst::platform::HWND>(window->getWindowId()), nullptr, false);
}

void kstpluginslaveAPI::resizeBrowser() {
  namespace win = kst::platform;
  LOG(LS_INFO) << "kstpluginslaveAPI::resizeBrowser";
  // Asks the plug-in object for its present window instead of using the copy, so this works
  // without a prior getID and notices a detach.
  FB::PluginWindow* window = getPlugin()->window();
  if (!window || window->isWindowless() || !window->getWindowId())
    throw FB::script_error("resizeBrowser needs the tile's own window");
  // GA_ROOTOWNER climbs the chain of parents and owners to the top-level window, which is the one
  // whose size makes the page lay out again.
  const win::HWND browser = win::GetAncestor(window->getWindowId(), win::GA_ROOTOWNER);
  win::RECT r{};
  if (!browser || !win::GetWindowRect(browser, &r))
    throw FB::script_error("resizeBrowser: the browser's window is gone");
  // Shorter and back again: the browser lays its page out anew. The size alone changes, so a
  // window manager's frame does not shift the window.
  const int width = r.right - r.left, height = r.bottom - r.top;
  // SWP_NOMOVE makes the left and top arguments below ignored, SWP_NOZORDER does the same for the
  // 0 in the insert-after place, and SWP_NOACTIVATE leaves the focus where it is.
  const win::UINT flags = win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE;
  // A window of 1200 by 800 goes to 1200 by 780 and back to 1200 by 800. If the first call fails,
  // the second is not tried.
  if (!win::SetWindowPos(browser, 0, r.left, r.top, width, height - 20, flags) ||
      !win::SetWindowPos(browser, 0, r.left, r.top, width, height, flags))
    throw FB::script_error("resizeBrowser: the browser's window is gone");
}

void kstpluginslaveAPI::setRenderingFPS(std::int32_t fps) {
  // Zero would divide by zero below, and a negative rate would give a negative interval.
  if (fps <= 0) {
    LOG(LS_WARNING) << "kstpluginslaveAPI::setRenderingFPS ignored for " << fps << " frames per second";
    return;
  }
  // Whole milliseconds, rounded down: 30 frames per second gives 33 and 60 gives 16. Without a
  // main renderer the rate is dropped, not kept for later.
  if (mainRenderer_) mainRenderer_->frameIntervalMs = 1000 / fps;
}

void kstpluginslaveAPI::setMultiViewFeature(bool on) {
  LOG(LS_INFO) << "kstpluginslaveAPI::setMultiViewFeature" << " : " << on;
  multiViewFeatureEnabled_ = on;
}

void kstpluginslaveAPI::setPIPRectangle(float x, float y, float width, float height) {
  LOG(LS_INFO) << "kstpluginslaveAPI::setPIPRectangle" << " x:" << x << " y:" << y << " width:" << width
               << "height: " << height;
  // Takes effect once getSubStreamRenderer has made the renderer; a rectangle set earlier is not
  // remembered.
  if (subStreamRenderer_) subStreamRenderer_->setPIPRectangle(x, y, width, height);
}

void kstpluginslaveAPI::setStreamDisplay(bool primary, bool sub) {
  LOG(LS_INFO) << "kstpluginslaveAPI::setStreamDisplay";
  if (mainRenderer_) mainRenderer_->setStreamDisplayInRenderer(primary, sub);
  else LOG(LS_INFO) << "setStreamDisplay : mwnd is NULL";
}

void kstpluginslaveAPI::setResizablePip(bool resizable, std::optional<float> ratio) {
  LOG(LS_INFO) << "kstpluginslaveAPI::setResizablePip" << " : " << resizable;
  // -1 tells the renderer that no usable ratio was given. Only values strictly between 0 and 1
  // pass: 0.25 is kept, while 0, 1 and a missing ratio become -1.
  const float given = ratio.value_or(-1.f);
  if (mainRenderer_) mainRenderer_->setPipMode(resizable, given > 0.f && given < 1.f ? given : -1.f);
  else LOG(LS_INFO) << "setPipMode : mwnd is NULL";
}

void kstpluginslaveAPI::setRenderingState(bool on) {
  LOG(LS_INFO) << "kstpluginslaveAPI::setRenderingState" << "; this:" << static_cast<const void*>(this);
  if (mainRenderer_) mainRenderer_->renderingState = on ? 1 : 0;
  if (subStreamRenderer_) subStreamRenderer_->renderingState = on ? 1 : 0;
}

bool kstpluginslaveAPI::getRenderingState() { return mainRenderer_ && mainRenderer_->renderingState; }

void kstpluginslaveAPI::enableRdcEvents(bool on) { getPlugin()->enableRdcEvents(on); }

// An empty pointer clears the binding. The slot is weak, so a binding also ends by itself when the
// connection is destroyed.
void kstpluginslaveAPI::setBoundPeerConnection(std::weak_ptr<BoundPeerConnection> connection) {
  std::lock_guard guard(boundLock_);
  boundPeerConnection_ = std::move(connection);
}

// A snapshot: the connection may go away right after the answer. Work that needs it goes through
// withBoundCallManager, which holds on to it.
bool kstpluginslaveAPI::hasBoundPeerConnection() const {
  std::lock_guard guard(boundLock_);
  return !boundPeerConnection_.expired();
}

// The strong reference taken under the lock keeps the connection alive while work runs. The lock
// is released before that, so work may itself call setBoundPeerConnection or
// hasBoundPeerConnection without deadlock.
bool kstpluginslaveAPI::withBoundCallManager(const std::function<void(kst_loft::SipManager&)>& work) const {
  std::shared_ptr<BoundPeerConnection> connection;
  {
    std::lock_guard guard(boundLock_);
    connection = boundPeerConnection_.lock();
  }
  return connection && connection->withCallManager(work);
}

// Once made, the renderer is cached and returned even if the plug-in object has gone since. Null
// means that object was gone before the first use, or that it made no renderer; the next call then
// tries again.
std::shared_ptr<WinKstRenderer> kstpluginslaveAPI::getSubStreamRenderer() {
  LOG(LS_INFO) << "kstpluginslaveAPI::getSubStreamRenderer";
  if (!subStreamRenderer_) {
    auto plugin = plugin_.lock();
    if (!plugin) return nullptr;
    subStreamRenderer_ = plugin->createSubStreamRenderer();
    // Done once, at creation, and just when getID has already supplied the main renderer.
    if (subStreamRenderer_ && mainRenderer_) subStreamRenderer_->assignAttributes(mainRenderer_.get());
  }
  return subStreamRenderer_;
}

std::int32_t kstpluginslaveAPI::getRenderType() {
  // The plug-in object's renderer now, which may have changed its layer since getID.
  const std::shared_ptr<WinKstRenderer> renderer = getPlugin()->mainRenderer();
  return renderer ? renderer->getRendererType() : 0;
}
