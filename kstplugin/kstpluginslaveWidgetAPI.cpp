// The tile script object's presenter-widget methods: they turn the page's arguments into the
// widget's show flags, sizes and button numbers, and the widget's clicks into page events.
#include <algorithm>
#include <climits>
#include <sstream>

#include "FB/JSObject.h"
#include "FB/script_error.h"
#include "kstpluginslave.h"
#include "kstpluginslaveAPI.h"
#include "talk/base/logging.h"

namespace {

struct NamedButton {
  const char* name;
  int number;
};
// Searched in both directions, and the first match wins, so names and numbers should each stay
// unique. Since 0 is a real button, callers test for a number below 0 to detect an unknown name.
constexpr NamedButton kButtons[] = {{"sharing", 0},   {"video", 1},     {"audio", 2},
                                    {"minimize", 3},  {"recording", 5}, {"widget_mode_control", 6},
                                    {"novideo", WinUIWidget::kNoVideoText},   {"sharing_stop", WinUIWidget::kSharingStop},
                                    {"sharing_title", WinUIWidget::kSharingTitle}, {"rdc_stop", WinUIWidget::kRdcStop}};

// Stands in for both coordinates when the page gave no position. 0 or a negative number would not
// do, as those are possible screen coordinates with several monitors.
constexpr int kNoPosition = INT_MAX;

// Gives hex digits without a prefix; the log lines that use it write the 0x themselves.
std::string address(const void* p) {
  std::ostringstream s;
  s << std::hex << reinterpret_cast<std::uintptr_t>(p);
  return s.str();
}

}  // namespace

// The match is exact and case-sensitive: "audio" gives 2, "Audio" gives -1.
int kstpluginslaveAPI::presenterWidgetButtonNumber(const std::string& name) {
  for (const auto& b : kButtons)
    if (name == b.name) return b.number;
  return -1;
}

std::string kstpluginslaveAPI::presenterWidgetButtonName(int number) {
  for (const auto& b : kButtons)
    if (number == b.number) return b.name;
  return "";
}

// Looked up afresh for each call because the widget comes and goes with the tile's window. The
// plug-in object owns it and the lock taken here ends on return, so the pointer must not be
// stored.
WinUIWidget* kstpluginslaveAPI::presenterWidget() {
  auto plugin = plugin_.lock();
  return plugin ? plugin->presenterWidget() : nullptr;
}

// Translates the number back to its page name, so pages see the same names they pass to the
// setters below.
void kstpluginslaveAPI::onPresenterWidgetButton(int button) {
  widgetButtonCallback_.invoke(FB::VariantList{presenterWidgetButtonName(button)});
}

void kstpluginslaveAPI::showPresenterWidget(bool show, std::int32_t x, std::int32_t y, bool positionGiven,
                                            bool showVideo, std::optional<bool> minimized,
                                            std::optional<std::int32_t> width, std::optional<std::int32_t> height) {
  WinUIWidget* widget = presenterWidget();
  if (!widget) return;
  if (!positionGiven) x = y = kNoPosition;
  // The widget is never asked to be smaller than 240 by 135, which is also the default size. A
  // width of 100 becomes 240, while 400 stays 400; each side is limited by itself, so the
  // proportions may change.
  const int w = width ? std::max(*width, 240) : 240;
  const int h = height ? std::max(*height, 135) : 135;
  const int flags = (showVideo ? 0 : WinUIWidget::kNoVideo) | (minimized.value_or(false) ? WinUIWidget::kMinimised : 0);
  widget->showPresenterWidget(show, x, y, w, h, flags);
}

// The mode comes from the page if given. Otherwise it is required when both videos are shown
// unminimised, read back from the widget when minimising, and 0 in the remaining cases. Errors are
// logged and leave the widget as it was; the page gets no exception.
void kstpluginslaveAPI::showMultiViewPresenterWidget(bool show, std::int32_t x, std::int32_t y, bool positionGiven,
                                                     bool showRemote, bool showLocal, std::optional<bool> minimized,
                                                     std::optional<std::int32_t> width,
                                                     std::optional<std::int32_t> height,
                                                     std::optional<std::uint32_t> widgetMode) {
  std::ostringstream text;
  text << "showRemoteVideo:" << showRemote << " showLocalVideo:" << showLocal << " x:" << x << " y:" << y;
  // Comes before the widget lookup, so the feature is switched on even when there is no widget to
  // show.
  if (!multiViewFeatureEnabled_) {
    multiViewFeatureEnabled_ = true;
    LOG(LS_INFO) << "_isMultiViewFeatureEnabled not initialized yet. Setting it to true explicitly";
  }
  WinUIWidget* widget = presenterWidget();
  if (!widget) return;
  if (!positionGiven) x = y = kNoPosition;
  // Both videos give 0, local alone gives kNoRemote, remote alone gives kNoLocal, and neither
  // gives kNoVideo. The minimised flag is added afterwards.
  int flags = showRemote && showLocal ? 0 : showLocal ? WinUIWidget::kNoRemote
                                        : showRemote  ? WinUIWidget::kNoLocal
                                                      : WinUIWidget::kNoVideo;
  if (minimized) {
    text << " minimized: " << *minimized;
    if (*minimized) flags |= WinUIWidget::kMinimised;
  }
  const int w = width ? std::max(*width, 240) : 240;
  const int h = height ? std::max(*height, 135) : 135;
  if (width) text << " width: " << *width;
  if (height) text << " height: " << *height;
  int mode = 0;
  bool positionFailed = false;
  if (widgetMode) {
    text << " widget_mode: " << *widgetMode;
    // Modes 0, 1 and 2 are accepted. The value is unsigned, so one upper bound is enough.
    if (*widgetMode > 2) {
      LOG(LS_ERROR) << "Widget Mode received is invalid!";
      return;
    }
    mode = static_cast<int>(*widgetMode);
  } else if (flags == 0) {
    // Flags are 0 here when both videos are wanted and the widget is not minimised; no mode is
    // assumed for that case.
    LOG(LS_ERROR) << "Widget Mode is not received!";
    return;
  } else if (minimized.value_or(false)) {
    int px, py, pw, ph;
    // Minimising without a mode keeps the one the widget has now. Position and size are fetched
    // because the call returns them together, and are then ignored. A failure is acted on after
    // the request has been logged.
    positionFailed = !widget->getPresenterWidgetPosition(&px, &py, &pw, &ph, &mode);
  }
  LOG(LS_INFO) << "showMultiViewPresenterWidget:: " << text.str();
  if (positionFailed) {
    LOG(LS_ERROR) << "WidgetWindow GetPosition() Failed!";
    return;
  }
  widget->showMultiViewPresenterWidget(show, x, y, w, h, flags, mode);
}

// Without a widget, or when it can't tell its position, the page gets an empty map rather than
// zeros, so it should test for the keys.
FB::VariantMap kstpluginslaveAPI::getPresenterWidgetPosition() {
  FB::VariantMap out;
  WinUIWidget* widget = presenterWidget();
  int x, y, w, h, mode;
  // The variables are uninitialised and may be read only after the call has returned true. The
  // mode is not passed on to the page.
  if (widget && widget->getPresenterWidgetPosition(&x, &y, &w, &h, &mode)) {
    out["x"] = x;
    out["y"] = y;
    out["width"] = w;
    out["height"] = h;
  }
  return out;
}

std::int32_t kstpluginslaveAPI::registerPresenterWidgetButtonCallback(const FB::JSObjectPtr& callback) {
  LOG(LS_INFO) << "kstpluginslaveAPI::registerPresenterWidgetButtonCallback" << ":0x" << address(this);
  widgetButtonCallback_.set(callback);
  return 0;
}

void kstpluginslaveAPI::setPresenterWidgetButtonState(const std::string& button, std::int32_t state) {
  // No button has more than four cells; state 3 is also the dim request.
  if (state < 0 || state > 3) throw FB::invalid_arguments("Button state out of range: " + std::to_string(state));
  // The range check has already run, so a bad state throws even without a widget. A missing widget
  // or an unknown button name is ignored silently instead.
  WinUIWidget* widget = presenterWidget();
  const int number = presenterWidgetButtonNumber(button);
  if (!widget || number < 0) return;
  LOG(LS_INFO) << "UpdateButtonState:: button: " << button << " state: " << state;
  widget->setButtonState(number, state);
}

void kstpluginslaveAPI::setPresenterWidgetButtonVisible(const std::string& button, bool visible) {
  WinUIWidget* widget = presenterWidget();
  const int number = presenterWidgetButtonNumber(button);
  if (widget && number >= 0) widget->setButtonVisible(number, visible);
}

void kstpluginslaveAPI::setPresenterWidgetButtonTooltip(const std::string& button, std::int32_t index,
                                                        const std::string& text) {
  WinUIWidget* widget = presenterWidget();
  const int number = presenterWidgetButtonNumber(button);
  if (widget && number >= 0) widget->setWidgetString(number, index, text);
}

// For example, {"audio": ["Mute", "Unmute"]} sets text 0 of button 2 to "Mute" and text 1 to
// "Unmute". Both accepted forms are first gathered into one map, so the loop that sets the texts
// exists once.
void kstpluginslaveAPI::setPresenterWidgetStrings(const FB::variant& strings) {
  WinUIWidget* widget = presenterWidget();
  if (!widget) return;
  // Button name -> list of texts, from a page object or a plain map.
  std::map<std::string, FB::variant> entries;
  if (strings.is_of_type<FB::JSObjectPtr>()) {
    auto object = strings.convert_cast<FB::JSObjectPtr>();
    if (!object) return;
    // Filtering by name first means that unrelated members of the page object, such as its
    // methods, are not read.
    for (const auto& name : object->getMemberNames())
      if (presenterWidgetButtonNumber(name) >= 0) entries[name] = object->GetProperty(name);
  } else if (strings.is_of_type<FB::VariantMap>()) {
    // Taken over unfiltered; the loop below drops the names that are no buttons.
    for (const auto& [name, value] : strings.convert_cast<FB::VariantMap>()) entries[name] = value;
  } else {
    return;
  }
  for (const auto& [name, value] : entries) {
    const int number = presenterWidgetButtonNumber(name);
    if (number < 0) continue;
    // Stays empty when the value is neither a script object nor a list, and that button then keeps
    // its texts.
    FB::VariantList texts;
    if (value.is_of_type<FB::JSObjectPtr>()) {
      if (auto list = value.convert_cast<FB::JSObjectPtr>()) texts = list->getArray();
    } else if (value.is_of_type<FB::VariantList>()) {
      texts = value.convert_cast<FB::VariantList>();
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
      widget->setWidgetString(number, static_cast<int>(i), texts[i].convert_cast<std::string>());
  }
}

void kstpluginslaveAPI::setPresenterWidgetShowRecordingIndicator(bool on) {
  if (WinUIWidget* widget = presenterWidget()) widget->setShowRecordingIndicator(on);
}

// Without a widget the request is dropped and not remembered, so it has to be made while the
// tile's window is attached.
void kstpluginslaveAPI::listenForScreenShareEvents(bool doListen) {
  LOG(LS_INFO) << "kstpluginslaveAPI::listenForScreenShareEvents" << ":0x" << address(this)
               << "; doListen:" << doListen;
  if (WinUIWidget* widget = presenterWidget()) widget->registerBorderMessage(doListen);
}
