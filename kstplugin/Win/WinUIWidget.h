// The presenter widget: while the user presents, a borderless top-most tool window mirrors the
// tile's video (remote, local, both stacked or picture-in-picture) with a toolbar, a "No Video"
// label and the recording indicator. It is dragged by its picture, resized at a fixed aspect
// ratio, collapsed to its toolbar, and it feeds the sharing info bar and turns the bar's button
// presses into page events. One per tile, on the browser's thread; frames arrive on the video
// thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "D3DMultiVideoRenderer.h"
#include "RendererHooks.h"
#include "ToolbarWindow.h"
#include "WinBasicLabel.h"
#include "WindowProcBase.h"
#include "video/sharing/SharingBorderInfoBar.h"

class KstRenderer;

// What the widget asks of the tile's script object.
class PresenterWidgetOwner {
 public:
  virtual bool multiViewFeature() const = 0;
  virtual bool joinFlow3Widget() const = 0;
  // A widget or info-bar button was clicked (browser thread).
  virtual void onPresenterWidgetButton(int button) = 0;

 protected:
  ~PresenterWidgetOwner() = default;
};

class UIWidgetBase : public UIWidget {
 public:
  void setTileRenderer(KstRenderer* renderer) { tileRenderer = renderer; }
  void setSlaveApi(PresenterWidgetOwner* api) { slaveApi = api; }

  KstRenderer* tileRenderer = nullptr;     // not owned
  PresenterWidgetOwner* slaveApi = nullptr;  // not owned
};

class WinUIWidget : public UIWidgetBase, public WindowProcBase {
 public:
  static constexpr int kBar = 31;
  static constexpr int kDefaultWidth = 240;
  static constexpr int kNoPosition = 2147483647;
  static constexpr kst::platform::UINT_PTR kHoverTimer = 22;
  static constexpr kst::platform::UINT kHoverMs = 250;
  enum Flags { kNoVideo = 1, kMinimised = 2, kNoRemote = 4, kNoLocal = 8 };
  enum StringId { kNoVideoText = 1000, kSharingStop = 1001, kSharingTitle = 1002, kRdcStop = 1003 };

  WinUIWidget();
  ~WinUIWidget() override;

  bool showPresenterWidget(bool show, int x, int y, int width, int height, int flags);
  bool showMultiViewPresenterWidget(bool show, int x, int y, int width, int height, int flags, int mode);
  bool getPresenterWidgetPosition(int* x, int* y, int* width, int* height, int* mode);
  void setButtonVisible(int index, bool visible);
  void setButtonState(int index, int state);
  void setWidgetString(int id, int variant, const std::string& utf8);
  void deliverFrame(const webrtc::BASEVideoFrame& frame, int bufferIndex) override;
  void setShowRecordingIndicator(bool on);
  void reserved(int, int, int, int) {}
  void AddStreamInfoInRenderer(const std::string& label, int bufferIndex) override;
  void RemoveStreamInfoInRenderer(const std::string& label, int bufferIndex) override;
  void registerBorderMessage(bool listen);

  bool onMessage(kst::platform::UINT message, kst::platform::WPARAM wParam, kst::platform::LPARAM lParam,
                 kst::platform::LRESULT* result) override;
  // Every tile message the plug-in object does not handle; true when it was the info bar's.
  bool onInfoBarCommand(kst::platform::UINT message, kst::platform::WPARAM wParam);
  void createWidgetWindow();
  void destroyWidgetWindow();
  void setPosition(int x, int y, int width, int height, bool validate);
  void AdjustWidgetSize(kst::platform::RECT& rect, int mode);
  void ChangeRenderViewMode(int mode, const std::string& label);
  void showToolbar(bool show);
  void UpdateWindowRegion(bool withToolbar);
  void pushInfoBarContent();
  // WM_SIZING's rule on the proposed rectangle for the dragged edge.
  void applyAspect(kst::platform::WPARAM edge, kst::platform::RECT& rect);
  // WM_NCHITTEST's resize borders around the default answer (client coordinates).
  kst::platform::LRESULT resizeHitTest(kst::platform::POINT client, kst::platform::LRESULT fallback) const;
  void onHoverTimer();

  bool multiView() const { return flag != 0; }
  D3DVideoRenderer* widgetRenderer() { return renderer.get(); }

  std::recursive_mutex lock;
  std::atomic<bool> visible{false};
  ToolbarWindow toolbar;
  WinBasicLabel noVideoLabel;
  ToolTipWindow indicatorTooltip;
  std::string indicatorTooltipText;
  bool hovering = true;
  std::uint32_t lastActivityTick = 0;
  kst::platform::LPARAM lastHitTestPoint = 0;
  std::atomic<int> flags{0};  // read by the video thread
  std::unique_ptr<D3DVideoRenderer> renderer;
  bool recordingIndicator = false;
  bool sizing = false;
  int sizeCorner = 8, oppositeCorner = 4;
  int resizeBorder = 7;
  int savedHeight = 135, savedWidth = 240;
  int lastSizingWidth = 0, lastSizingHeight = 0;
  float aspect = 16.f / 9.f;
  int layoutMode = 0;
  bool regionWithToolbar = false;
  bool displayChanging = false;
  std::string stopSharingText = "Stop Sharing";
  std::string stopControlText = "Stop Desktop Control";
  std::string sharingTitleText = "You are sharing this Screen";
  kst::platform::UINT borderMessageId = 0;
  std::map<std::string, int> streamIndexByLabel;
  std::uint32_t lastInvalidateTick = 0;
  std::uint32_t minInvalidateIntervalMs = 100;
  std::array<kst::video::BarImage, 3> infoBarIcons;  // images 104, 103 and 105

 private:
  int minimumHeight() const { return multiView() && layoutMode == 1 ? 270 : 135; }
  int defaultHeight() const;
  void updateRecordingButton();
};
