// X events of a plug-in window as window messages: the messages and the specific events they
// become, double clicks from press times, and the rule that a handled message sends no event.
#include <gtest/gtest.h>

#include "platform/window/Window.h"

#include <X11/Xlib.h>

#include <string>
#include <typeinfo>

#include "X11/XEventMessages.h"

namespace {

namespace win = kst::platform;

// The braces zero the fields not set here. Times are in milliseconds, and state holds the
// modifiers and buttons as they were just before the event.
XEvent button(int type, unsigned number, int x, int y, Time time, unsigned state = 0) {
  XEvent e{};
  e.xbutton.type = type;
  e.xbutton.button = number;
  e.xbutton.x = x;
  e.xbutton.y = y;
  e.xbutton.time = time;
  e.xbutton.state = state;
  return e;
}

// "message" or "message+Event" for each translated message.
std::vector<std::string> names(const std::vector<FB::WindowMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // A message without a specific event keeps its bare number, as a dynamic_cast of null gives
    // null.
    std::string text = std::to_string(m.event.uMsg);
    // Double clicks are tested before presses, so an event that is both reads as "+dbl".
    if (dynamic_cast<FB::MouseDoubleClickEvent*>(m.specific.get())) text += "+dbl";
    else if (dynamic_cast<FB::MouseDownEvent*>(m.specific.get())) text += "+down";
    else if (dynamic_cast<FB::MouseUpEvent*>(m.specific.get())) text += "+up";
    else if (dynamic_cast<FB::MouseMoveEvent*>(m.specific.get())) text += "+move";
    else if (dynamic_cast<FB::RefreshEvent*>(m.specific.get())) text += "+refresh";
    out.push_back(text);
  }
  return out;
}

std::string n(unsigned message, const char* event = "") { return std::to_string(message) + event; }

TEST(XEventMessages, PressesReleasesAndDoubleClicks) {
  FB::XEventTranslator translator(42);
  // The rows share one translator and depend on their order, as each press is judged against the
  // one before. The double click sits on the limits: 500 ms after the first press and 4 pixels
  // away on both axes. A press that completed a pair can't begin another, so the one at 1600 is
  // single. The one at 2101 comes 501 ms after that, and the one at x 19 is 5 pixels from 14.
  struct Case {
    XEvent event;
    std::vector<std::string> expected;
    const char* what;
  } cases[] = {
      {button(ButtonPress, 1, 10, 10, 1000), {n(win::WM_LBUTTONDOWN, "+down")}, "first press"},
      {button(ButtonRelease, 1, 10, 10, 1050), {n(win::WM_LBUTTONUP, "+up")}, "release"},
      {button(ButtonPress, 1, 14, 6, 1500), {n(win::WM_LBUTTONDBLCLK, "+dbl")}, "second press in time and place"},
      {button(ButtonPress, 1, 14, 6, 1600), {n(win::WM_LBUTTONDOWN, "+down")}, "a third press starts over"},
      {button(ButtonPress, 1, 14, 6, 2101), {n(win::WM_LBUTTONDOWN, "+down")}, "501 ms later"},
      {button(ButtonPress, 1, 19, 6, 2200), {n(win::WM_LBUTTONDOWN, "+down")}, "5 pixels away"},
      {button(ButtonPress, 3, 19, 6, 2300), {n(win::WM_RBUTTONDOWN, "+down")}, "another button"},
      {button(ButtonPress, 4, 19, 6, 2310), {n(win::WM_MOUSEWHEEL)}, "a wheel step is no press"},
      {button(ButtonRelease, 4, 19, 6, 2320), {}, "nor its release"},
      {button(ButtonPress, 3, 19, 6, 2400), {n(win::WM_RBUTTONDBLCLK, "+dbl")}, "the wheel does not break a pair"},
  };
  for (auto& c : cases) EXPECT_EQ(names(translator.translate(&c.event)), c.expected) << c.what;

  // Alt and Caps Lock are set as well, yet wParam carries only Shift, Control and the left button.
  // The middle button being pressed isn't in it, since the X state predates the press. Alt shows
  // in m_state instead: 1 + 2 + 4 = 7, with nothing for Caps Lock.
  XEvent press = button(ButtonPress, 2, 3, 4, 9000, ShiftMask | ControlMask | Mod1Mask | LockMask | Button1Mask);
  auto messages = translator.translate(&press);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].event.wParam, win::MK_SHIFT | win::MK_CONTROL | win::MK_LBUTTON);
  EXPECT_EQ(messages[0].event.lParam, win::MAKELPARAM(3, 4));
  auto* down = dynamic_cast<FB::MouseDownEvent*>(messages[0].specific.get());
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->m_Btn, FB::MouseButtonEvent::MouseButton_Middle);
  EXPECT_EQ(down->m_state, 7u) << "1 Shift, 2 Control, 4 Alt";
}

TEST(XEventMessages, MovesLeavesAndExposures) {
  FB::XEventTranslator translator(42);
  XEvent e{};
  e.xmotion.type = MotionNotify;
  e.xmotion.x = 5;
  e.xmotion.y = 6;
  auto messages = translator.translate(&e);
  // One motion gives two messages in this order. The cursor message has no specific event, and its
  // wParam is the window number given to the translator.
  EXPECT_EQ(names(messages), (std::vector<std::string>{n(win::WM_SETCURSOR), n(win::WM_MOUSEMOVE, "+move")}));
  EXPECT_EQ(messages[0].event.wParam, 42u);

  struct Leave {
    int mode, detail;
    bool message;
  };
  // Only a normal leave to outside the window counts. NotifyInferior means the pointer went into a
  // child window, and the grab modes report a grab starting or ending, not the pointer moving.
  for (const Leave& l : {Leave{NotifyNormal, NotifyAncestor, true}, {NotifyNormal, NotifyInferior, false},
                         {NotifyGrab, NotifyAncestor, false}, {NotifyUngrab, NotifyAncestor, false}}) {
    XEvent leave{};
    leave.xcrossing.type = LeaveNotify;
    leave.xcrossing.mode = l.mode;
    leave.xcrossing.detail = l.detail;
    EXPECT_EQ(names(translator.translate(&leave)),
              l.message ? std::vector<std::string>{n(win::WM_MOUSELEAVE)} : std::vector<std::string>{})
        << l.mode << " " << l.detail;
  }

  XEvent expose{};
  expose.xexpose.type = Expose;
  // The count tells how many Expose events still follow. At 2 nothing is sent; at 0 the run is
  // complete and gives one erase and one paint.
  expose.xexpose.count = 2;
  EXPECT_TRUE(translator.translate(&expose).empty()) << "more of the run to come";
  expose.xexpose.count = 0;
  EXPECT_EQ(names(translator.translate(&expose)),
            (std::vector<std::string>{n(win::WM_ERASEBKGND), n(win::WM_PAINT, "+refresh")}));
}

// Handles the messages it is given and records every event it sees.
class Sink final : public FB::PluginEventSink {
 public:
  // Messages listed here are answered as handled. The rest return false, which lets their specific
  // event follow.
  std::vector<unsigned> handledMessages;
  std::vector<std::string> seen;
  bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource*) override {
    if (auto* m = dynamic_cast<FB::WindowsEvent*>(event)) {
      seen.push_back(std::to_string(m->uMsg));
      for (unsigned h : handledMessages)
        if (h == m->uMsg) return true;
      return false;
    }
    // Dereferencing gives the event's actual class. Type names differ between compilers, so the
    // test compares with typeid(...).name() and not with fixed text.
    seen.push_back(typeid(*event).name());
    return true;
  }
};

TEST(XEventMessages, AHandledMessageSendsNoSpecificEvent) {
  // A bare source, enough to attach the sink without a real window.
  struct Source final : FB::PluginEventSource {};
  Source source;
  auto sink = std::make_shared<Sink>();
  source.AttachObserver(sink);
  FB::XEventTranslator translator;
  XEvent motion{};
  motion.xmotion.type = MotionNotify;
  auto messages = translator.translate(&motion);
  EXPECT_TRUE(FB::deliverMessages(source, messages));
  // The sink refuses both window messages here, so the move goes on to its specific event.
  EXPECT_EQ(sink->seen, (std::vector<std::string>{n(win::WM_SETCURSOR), n(win::WM_MOUSEMOVE),
                                                  typeid(FB::MouseMoveEvent).name()}));
  sink->seen.clear();
  sink->handledMessages = {win::WM_MOUSEMOVE};
  messages = translator.translate(&motion);
  EXPECT_TRUE(FB::deliverMessages(source, messages));
  // The move message is now handled and its event is held back. The cursor message is still
  // refused, but has no specific event to send.
  EXPECT_EQ(sink->seen, (std::vector<std::string>{n(win::WM_SETCURSOR), n(win::WM_MOUSEMOVE)}));
}

}  // namespace
