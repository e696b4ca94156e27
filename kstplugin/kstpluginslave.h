// kstpluginslave: the video-tile plug-in object, one per element of MIME type
// application/x-kstpluginslave. It owns the tile's renderers, passes the tile window's events
// to its script object and applies the attach gate to the tile's window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FB/PluginCore.h"
#include "kstpluginslaveAPI.h"

class WinKstRenderer;
class WinUIWidget;
class FBtoRDCEventMapper;

class kstpluginslave : public FB::PluginCore {
 public:
  explicit kstpluginslave(const std::string& mimetype);
  ~kstpluginslave() override;

  bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
  void onPluginReady() override;

  bool onMouseDown(FB::MouseDownEvent* event, FB::PluginWindow* window);
  bool onMouseUp(FB::MouseUpEvent* event, FB::PluginWindow* window);
  bool onMouseMove(FB::MouseMoveEvent* event, FB::PluginWindow* window);
  bool onMouseDoubleClick(FB::MouseDoubleClickEvent* event, FB::PluginWindow* window);
  bool OnWindowAttached(FB::AttachedEvent* event, FB::PluginWindow* window);
  bool OnWindowUnAttached(FB::DetachedEvent* event, FB::PluginWindow* window);
  bool onRefresh(FB::RefreshEvent* event, FB::PluginWindow* window);
  bool onKeyDown(FB::KeyDownEvent* event, FB::PluginWindow* window);
  bool onKeyUp(FB::KeyUpEvent* event, FB::PluginWindow* window);
  bool onWindowsEvent(FB::WindowsEvent* event, FB::PluginWindow* window);

  // Shared with the script object and the streams bound to the tile, which may outlive it.
  std::shared_ptr<WinKstRenderer> createSubStreamRenderer();
  // Remote-control capture of the tile's input (the controlling side).
  void enableRdcEvents(bool on);
  FB::PluginWindow* window() const { return window_; }
  // The presenter widget, made when the window is attached; null before and after.
  WinUIWidget* presenterWidget() const { return widget_.get(); }
  const std::shared_ptr<WinKstRenderer>& mainRenderer() const { return mainRenderer_; }
  bool mouseHeld() const { return mouseHeld_; }
  std::uint32_t rdcSequence() const { return rdcSequence_; }

 protected:
  FB::JSAPIPtr createJSAPI() override;
  // The controlling side's input mapper; tests put a double in its place.
  virtual std::unique_ptr<FBtoRDCEventMapper> createInputMapper();

 private:
  void removePresenterWidget();
  // Maps the message into remote-control records and posts them to the bound call manager.
  void captureRemoteControl(const FB::WindowsEvent& event);

  std::shared_ptr<kstpluginslaveAPI> api_;
  FB::PluginWindow* window_ = nullptr;
  // Shared so that the script object's cached pointer outlives a detach while the tile lives.
  std::shared_ptr<WinKstRenderer> mainRenderer_;
  std::shared_ptr<WinKstRenderer> detachedRenderer_;
  std::shared_ptr<WinKstRenderer> subStreamRenderer_;
  std::string m_mimetype;
  bool mouseHeld_ = false;
  bool rdcEventsOn_ = false;
  std::unique_ptr<FBtoRDCEventMapper> inputMapper_;
  std::unique_ptr<WinUIWidget> widget_;
  std::uint32_t rdcSequence_ = 0;  // never reset: records stay numbered across the tile's life
};
