// kstpluginslaveAPI: the script object of a video tile. The page learns the tile's identity,
// registers its mouse, key and size callbacks and sets the rendering options of the tile's
// renderers; the renderers report size changes and ask for repaints through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FB/BrowserHost.h"
#include "FB/JSAPIAuto.h"
#include "FB/PluginEvents.h"
#include "FB/PluginWindow.h"
#include "BoundPeerConnection.h"
#include "PageCallbackSlot.h"
#include "RendererHooks.h"
#include "WinUIWidget.h"

class kstpluginslave;
class WinKstRenderer;

class kstpluginslaveAPI : public FB::JSAPIAuto, public RendererOwner, public PresenterWidgetOwner {
 public:
  kstpluginslaveAPI(std::weak_ptr<kstpluginslave> plugin, FB::BrowserHostPtr host);
  ~kstpluginslaveAPI() override;

  // The tile whose getID answered handle; empty once it is gone or for an unknown handle.
  static std::shared_ptr<kstpluginslaveAPI> fromHandle(std::uint64_t handle);

  // Script methods.
  std::uint64_t getID();
  std::int32_t registerMouseMove(const FB::JSObjectPtr& callback);
  std::int32_t registerKeyDown(const FB::JSObjectPtr& callback);
  std::int32_t registerKeyUp(const FB::JSObjectPtr& callback);
  std::string getVersion(const std::string& name);
  std::string echo(const std::string& text) { return text; }
  std::string getBinaryVersion();
  void setDimensionsChangedCallback(const FB::JSObjectPtr& callback);
  void registerCallback(const std::string& name, const FB::JSObjectPtr& callback);
  // Makes the browser lay its page out again: its window 20 pixels shorter, then as it was.
  void resizeBrowser();
  void setRenderingFPS(std::int32_t fps);
  void setMultiViewFeature(bool on);
  void setPIPRectangle(float x, float y, float width, float height);
  void setStreamDisplay(bool primary, bool sub);
  void setResizablePip(bool resizable, std::optional<float> ratio);
  void setRenderingState(bool on);
  bool getRenderingState();
  std::int32_t getRenderType();
  void enableRdcEvents(bool on);
  void showPresenterWidget(bool show, std::int32_t x, std::int32_t y, bool positionGiven, bool showVideo,
                           std::optional<bool> minimized, std::optional<std::int32_t> width,
                           std::optional<std::int32_t> height);
  void showMultiViewPresenterWidget(bool show, std::int32_t x, std::int32_t y, bool positionGiven, bool showRemote,
                                    bool showLocal, std::optional<bool> minimized, std::optional<std::int32_t> width,
                                    std::optional<std::int32_t> height, std::optional<std::uint32_t> widgetMode);
  FB::VariantMap getPresenterWidgetPosition();
  std::int32_t registerPresenterWidgetButtonCallback(const FB::JSObjectPtr& callback);
  void setPresenterWidgetButtonState(const std::string& button, std::int32_t state);
  void setPresenterWidgetButtonVisible(const std::string& button, bool visible);
  void setPresenterWidgetButtonTooltip(const std::string& button, std::int32_t index, const std::string& text);
  void setPresenterWidgetStrings(const FB::variant& strings);
  void setPresenterWidgetShowRecordingIndicator(bool on);
  void listenForScreenShareEvents(bool doListen);
  // The widget's button numbers by page name, and back ("" for a number without one).
  static int presenterWidgetButtonNumber(const std::string& name);
  static std::string presenterWidgetButtonName(int number);

  // From the plug-in object's handlers.
  void fireMouseDown(const FB::MouseButtonEvent& event) { fireMouseButton("mouseDown", event); }
  void fireMouseUp(const FB::MouseButtonEvent& event) { fireMouseButton("mouseUp", event); }
  void fireMouseDragStart(const FB::MouseButtonEvent& event) { fireMouseButton("mouseDragStart", event); }
  void fireMouseDragStop(const FB::MouseButtonEvent& event) { fireMouseButton("mouseDragStop", event); }
  void fireMouseDoubleClick(const FB::MouseDoubleClickEvent& event);
  void fireMouseMove(const FB::MouseMoveEvent& event);
  void fireKeyDown(std::uint32_t virtualKey);
  void fireKeyUp(std::uint32_t virtualKey);

  // The peer connection's stream binding sets the slot, its release clears it (browser thread).
  void setBoundPeerConnection(std::weak_ptr<BoundPeerConnection> connection);
  bool hasBoundPeerConnection() const;
  // Runs work with the bound connection's call manager; false when none is bound or it has none.
  bool withBoundCallManager(const std::function<void(kst_loft::SipManager&)>& work) const;
  // Set by the stream binding when the meeting asks for the join-flow-3 widget.
  void setJoinFlow3Widget(bool on) { joinFlow3Widget_ = on; }
  bool joinFlow3Widget() const override { return joinFlow3Widget_; }
  // The renderer of the tile's picture-in-picture stream, made on first use and drawn through
  // the main renderer.
  std::shared_ptr<WinKstRenderer> getSubStreamRenderer();

  // RendererOwner.
  void UpdatedWidthHeight(int width, int height) override;
  void invalidateWindow() override;
  bool multiViewFeature() const override { return multiViewFeatureEnabled_; }
  // PresenterWidgetOwner: the page's button callback, later, with the button's name.
  void onPresenterWidgetButton(int button) override;

  std::shared_ptr<kstpluginslave> getPlugin();
  // The window and main renderer getID copied from the plug-in object.
  const std::shared_ptr<WinKstRenderer>& mainRenderer() const { return mainRenderer_; }
  FB::PluginWindow* window() const { return window_; }
  // The window the plug-in object has now; null once it was detached or the object is gone.
  FB::PluginWindow* attachedWindow() const;

 private:
  // The tile's presenter widget; null without one.
  WinUIWidget* presenterWidget();
  // The screen point of a point of the tile.
  std::pair<int, int> toScreen(int x, int y) const;
  // Calls the callback registered under name with (button, screen x, screen y, modifiers).
  void fireNamed(const char* name, int x, int y, int button, int modifiers);
  void fireMouseButton(const char* name, const FB::MouseButtonEvent& event);

  std::weak_ptr<kstpluginslave> plugin_;
  FB::BrowserHostPtr host_;
  FB::PluginWindow* window_ = nullptr;
  PageCallbackSlot mouseMoveCallback_;
  PageCallbackSlot keyDownCallback_;
  PageCallbackSlot keyUpCallback_;
  PageCallbackSlot dimensionsCallback_;
  PageCallbackSlot widgetButtonCallback_;  // set on the browser thread, called from the video thread
  std::mutex namedLock_;
  std::map<std::string, FB::JSObjectPtr> namedCallbacks_;
  std::shared_ptr<WinKstRenderer> mainRenderer_;
  std::shared_ptr<WinKstRenderer> subStreamRenderer_;
  mutable std::mutex boundLock_;
  std::weak_ptr<BoundPeerConnection> boundPeerConnection_;  // not owned: the page holds it
  std::atomic<bool> joinFlow3Widget_{false};
  std::atomic<bool> multiViewFeatureEnabled_{false};
  std::uint32_t handle_ = 0;
};
