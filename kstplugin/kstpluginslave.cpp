/*
 * Runs one video tile of the page: it takes the browser's window and input events, hands them to
 * the script object and the renderer, and sends remote-control input to the bound call manager.
 * HandleEvent sorts the events by type. The script object and main renderer are made together in
 * createJSAPI, at the latest when a window is attached, and the floating widget is added then.
 * These parts refer to each other by plain pointers, so detaching and destruction unhook the
 * widget before anything it points to goes away.
 */
#include "kstpluginslave.h"

#include "LoggingSetup.h"
#include "OriginGate.h"
#include "PageGate.h"
#include "WinKstRenderer.h"
#include "WinRDCEventMapper.h"
#include "WinUIWidget.h"
#include "X11/PluginWindowX11.h"
#include "common/ksthelpers.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/window/Window.h"
#include "talk/base/logging.h"
#include "winUtils.h"

namespace {

namespace win = kst::platform;

// The three top bits of a record's flags give its class. 1u << 31 is 0x80000000 and 1u << 29 is
// 0x20000000, the values the receiving side tests, so both ends must change together.
constexpr std::uint32_t kRdcMouseClass = 1u << 31, kRdcKeyboardClass = 1u << 30, kRdcCursorClass = 1u << 29;

// The windowed kind of plug-in window, the only one that can hold the pointer.
FB::PluginWindowX11* windowed(FB::PluginWindow* window) { return dynamic_cast<FB::PluginWindowX11*>(window); }

}  // namespace

kstpluginslave::kstpluginslave(const std::string& mimetype) : m_mimetype(mimetype) {
  KST::startLogging();
  LOG(LS_INFO) << "Creating slave plugin " << static_cast<const void*>(this) << " with mimetype " << m_mimetype;
}

kstpluginslave::~kstpluginslave() {
  // The widget holds plain pointers to the renderer and the script object, so it is taken down
  // while both still exist. The renderers go last.
  removePresenterWidget();
  releaseRootJSAPI();
  if (m_host) m_host->freeRetainedObjects();
  subStreamRenderer_.reset();
  inputMapper_.reset();
  mainRenderer_.reset();
  detachedRenderer_.reset();
  LOG(LS_INFO) << "Destructing slave plugin " << static_cast<const void*>(this) << " with mimetype " << m_mimetype;
  // Flushed before logging is marked as not configured, so the destructor's own line still gets
  // written.
  talk_base::LogMessage::FlushLogStreams();
  talk_base::LogMessage::SetConfigured(false);
}

void kstpluginslave::onPluginReady() {
  if (auto id = getParam("id")) LOG(LS_INFO) << "Pliugin " << static_cast<const void*>(this) << " Id is: " << *id;
  KST::setPluginPath(FB::PluginCore::getFSPath());
}

bool kstpluginslave::HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) {
  // An event from a source that is not a plug-in window is reported as not handled.
  auto* window = dynamic_cast<FB::PluginWindow*>(source);
  if (!window) return false;
  if (auto* e = dynamic_cast<FB::MouseDownEvent*>(event)) return onMouseDown(e, window);
  if (auto* e = dynamic_cast<FB::MouseUpEvent*>(event)) return onMouseUp(e, window);
  if (auto* e = dynamic_cast<FB::MouseMoveEvent*>(event)) return onMouseMove(e, window);
  if (auto* e = dynamic_cast<FB::MouseDoubleClickEvent*>(event)) return onMouseDoubleClick(e, window);
  if (auto* e = dynamic_cast<FB::AttachedEvent*>(event)) return OnWindowAttached(e, window);
  if (auto* e = dynamic_cast<FB::DetachedEvent*>(event)) return OnWindowUnAttached(e, window);
  if (auto* e = dynamic_cast<FB::RefreshEvent*>(event)) return onRefresh(e, window);
  if (auto* e = dynamic_cast<FB::KeyDownEvent*>(event)) return onKeyDown(e, window);
  if (auto* e = dynamic_cast<FB::KeyUpEvent*>(event)) return onKeyUp(e, window);
  if (auto* e = dynamic_cast<FB::WindowsEvent*>(event)) return onWindowsEvent(e, window);
  return false;
}

FB::JSAPIPtr kstpluginslave::createJSAPI() {
  auto self = std::static_pointer_cast<kstpluginslave>(shared_from_this());
  api_ = std::make_shared<kstpluginslaveAPI>(self, m_host);
  // The main renderer is created only here and moved away on detach, so the other methods test it
  // before use. It gets a plain pointer to the script object, which api_ keeps alive.
  mainRenderer_ = std::make_shared<WinKstRenderer>(isWindowless());
  mainRenderer_->slaveScriptObject = api_.get();
  return api_;
}

bool kstpluginslave::OnWindowAttached(FB::AttachedEvent*, FB::PluginWindow* window) {
  LOG(LS_INFO) << "OnWindowAttached entry " << static_cast<const void*>(window) << " "
               << static_cast<const void*>(this);
  // Only the host program is judged: a tile does not look at its page's address.
  KST::applyAttachGate(*this, window, KST::isTrustedHostApplication());  // raises on refusal
  // Set only after the gate has passed: a refusal raises, so no window is recorded and no renderer
  // or widget is set up.
  window_ = window;
  // A host may give the window before it asks for the script object; the renderer and the
  // widget's button events need the script object, so it exists from here on.
  if (!api_) getRootJSAPI();
  // getRootJSAPI leads to createJSAPI, which fills both api_ and mainRenderer_, so on a first
  // attach the renderer exists by this point.
  if (mainRenderer_) mainRenderer_->setUpLayer(window, true);
  // The widget floats over the desktop in a window of its own, so a windowless tile has one too.
  if (!widget_) {
    widget_ = std::make_unique<WinUIWidget>();
    widget_->setTileRenderer(mainRenderer_.get());
    widget_->setSlaveApi(api_.get());
    if (mainRenderer_) mainRenderer_->setUIWidget(widget_.get());
  }
  LOG(LS_INFO) << "OnWindowAttached exit " << static_cast<const void*>(window) << " "
               << static_cast<const void*>(this);
  return true;
}

bool kstpluginslave::OnWindowUnAttached(FB::DetachedEvent*, FB::PluginWindow* window) {
  LOG(LS_INFO) << "OnWindowUnAttached " << static_cast<const void*>(window) << " " << static_cast<const void*>(this);
  // Goes first because it clears the widget pointer inside mainRenderer_, which is moved away
  // below.
  removePresenterWidget();
  if (mainRenderer_) mainRenderer_->releaseLayers();
  window_ = nullptr;
  // Forgotten but kept: the script object and a stream binding may still point at it.
  if (mainRenderer_) detachedRenderer_ = std::move(mainRenderer_);
  return true;
}

bool kstpluginslave::onMouseDown(FB::MouseDownEvent* event, FB::PluginWindow*) {
  if (!api_) return true;
  api_->fireMouseDown(*event);
  // Every press counts as the start of a drag, and every release as its end. The flag set next is
  // what WM_MOUSELEAVE reads to decide whether to hold the pointer.
  api_->fireMouseDragStart(*event);
  mouseHeld_ = true;
  return true;
}

bool kstpluginslave::onMouseUp(FB::MouseUpEvent* event, FB::PluginWindow* window) {
  if (!api_) return true;
  api_->fireMouseUp(*event);
  api_->fireMouseDragStop(*event);
  mouseHeld_ = false;
  // Ends the capture that WM_MOUSELEAVE may have taken; without it the tile would go on receiving
  // the mouse after the button is up. A windowless tile has none to release.
  if (auto* w = windowed(window)) w->ReleaseCapture();
  return true;
}

bool kstpluginslave::onMouseMove(FB::MouseMoveEvent* event, FB::PluginWindow*) {
  if (api_) api_->fireMouseMove(*event);
  return true;
}

bool kstpluginslave::onMouseDoubleClick(FB::MouseDoubleClickEvent* event, FB::PluginWindow*) {
  if (api_) api_->fireMouseDoubleClick(*event);
  return true;
}

bool kstpluginslave::onKeyDown(FB::KeyDownEvent* event, FB::PluginWindow*) {
  if (api_) api_->fireKeyDown(event->m_os_key);
  return true;
}

bool kstpluginslave::onKeyUp(FB::KeyUpEvent* event, FB::PluginWindow*) {
  if (api_) api_->fireKeyUp(event->m_os_key);
  return true;
}

bool kstpluginslave::onRefresh(FB::RefreshEvent* event, FB::PluginWindow* window) {
  if (mainRenderer_) mainRenderer_->onPaint(event, window);
  return true;
}

std::shared_ptr<WinKstRenderer> kstpluginslave::createSubStreamRenderer() {
  LOG(LS_INFO) << "kstpluginslave::createSubStreamRenderer";
  // Made at the first request and then shared by later callers, so they all draw through the same
  // renderer.
  if (!subStreamRenderer_) {
    subStreamRenderer_ = std::make_shared<WinKstRenderer>(isWindowless());
    subStreamRenderer_->slaveScriptObject = api_.get();
    subStreamRenderer_->setUIWidget(widget_.get());
  }
  return subStreamRenderer_;
}

bool kstpluginslave::onWindowsEvent(FB::WindowsEvent* event, FB::PluginWindow* window) {
  // Runs before the switch, so remote-control input is captured from each message whether or not
  // the tile then reports it as handled.
  captureRemoteControl(*event);
  switch (event->uMsg) {
    // The result 1 tells Windows that the background is already erased, so it does not paint over
    // the picture before the renderer draws.
    case win::WM_ERASEBKGND: event->lRes = 1; return true;
    case win::WM_SETCURSOR: {
      // Handled in every case, so the browser sets no cursor of its own over the tile.
      if (!mainRenderer_) {
        win::SetCursor(win::LoadCursor(win::IDC_ARROW));
        return true;
      }
      // Stays false when no call manager is bound, and the cursor is then left alone although the
      // message still counts as handled.
      bool controlling = false;
      if (api_)
        api_->withBoundCallManager([&](kst_loft::SipManager& callManager) {
          controlling = callManager.rdcMode.load() == kst_loft::RDC_CONTROLLER;
        });
      if (controlling) win::SetCursor(win::LoadCursor(cursorIdForType(mainRenderer_->getCursorType())));
      return true;
    }
    case win::WM_MOUSELEAVE:
      if (!api_ || !mouseHeld_) return false;
      // A drag that leaves the tile keeps delivering its events here.
      if (auto* w = windowed(window)) w->SetCapture();
      return true;
    default:
      // The sharing info bar's buttons reach the tile's window as a registered message.
      return widget_ && widget_->onInfoBarCommand(event->uMsg, event->wParam);
  }
}

void kstpluginslave::removePresenterWidget() {
  if (!widget_) return;
  // The renderers drop their pointers first, then the widget is hidden and drops its own, and only
  // then is it destroyed. Detach and the destructor both come here; the second call finds no
  // widget and returns.
  if (mainRenderer_) mainRenderer_->setUIWidget(nullptr);
  if (subStreamRenderer_) subStreamRenderer_->setUIWidget(nullptr);
  widget_->showPresenterWidget(false, 0, 0, 0, 0, 0);
  widget_->setTileRenderer(nullptr);
  widget_->setSlaveApi(nullptr);
  widget_.reset();
}

std::unique_ptr<FBtoRDCEventMapper> kstpluginslave::createInputMapper() {
  return std::make_unique<WinRDCEventMapper>(WinRDCEventMapper::kController);
}

void kstpluginslave::enableRdcEvents(bool on) {
  rdcEventsOn_ = on;
  // Created at the first call, even one that switches events off, and then kept, so later calls
  // reuse the same mapper.
  if (!inputMapper_) inputMapper_ = createInputMapper();
  if (on) {
    // The mapper is given its window before it registers for the blocked keys. Switching off goes
    // the other way: monitoring stops first, then the window is taken away.
    inputMapper_->setPluginWindow(window_);
    inputMapper_->registerBlockedKeysMessage(1);
  } else {
    inputMapper_->stopEventsMonitor();
    inputMapper_->setPluginWindow(nullptr);
  }
}

void kstpluginslave::captureRemoteControl(const FB::WindowsEvent& event) {
  if (!rdcEventsOn_ || !inputMapper_ || !api_) return;
  api_->withBoundCallManager([&](kst_loft::SipManager& callManager) {
    std::vector<kst_rdc_input> records;
    // One window message may give several records or none; a false result sends nothing.
    if (!inputMapper_->mapEvent(event.uMsg, event.wParam, event.lParam, records)) return;
    for (kst_rdc_input record : records) {
      std::uint32_t id;
      if (record.flags & (kRdcMouseClass | kRdcKeyboardClass)) {
        // Mouse, keyboard and cursor records share one counter, raised only after a post. With the
        // counter at 7, a mouse record, one of no known class and a cursor record go out as 7, not
        // at all, and 8, so skipped records leave no gap.
        record.sequence = rdcSequence_;
        id = kst_loft::MSG_VIDEO_STREAM_OP;
      } else if (record.flags & kRdcCursorClass) {
        record.data = rdcSequence_;  // a cursor record carries it in its fourth field
        id = kst_loft::MSG_SEND_RDC_CURSOR_INFO;
      } else {
        continue;
      }
      callManager.post(id, record);
      ++rdcSequence_;
    }
  });
}
