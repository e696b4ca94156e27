// Windows and messages in the shape of Win32, over X11, so that window procedures are written as
// on Windows. Each thread that touches windows gets its own X connection and message loop: its
// windows' procedures run only on it, posted messages and input wait in its queue, sent messages
// from other threads are run inside its GetMessage, PeekMessage and its own sends, and its timers
// run on the injectable clock (platform/Clock.h). A window handle is the X window id, so handles
// name the same window in every process on the display. Messages carry Win32's numbers; between
// processes wParam, lParam and results carry their low 32 bits. Failures set lastError().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kst::platform {

using HWND = std::uintptr_t;
using UINT = unsigned;
using DWORD = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

constexpr UINT WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_MOVE = 0x0003, WM_SIZE = 0x0005,
               WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008, WM_PAINT = 0x000F, WM_CLOSE = 0x0010,
               WM_QUIT = 0x0012, WM_ERASEBKGND = 0x0014, WM_SHOWWINDOW = 0x0018, WM_DISPLAYCHANGE = 0x007E,
               WM_NCCREATE = 0x0081, WM_NCDESTROY = 0x0082, WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101,
               WM_SYSKEYDOWN = 0x0104, WM_SYSKEYUP = 0x0105, WM_TIMER = 0x0113, WM_MOUSEMOVE = 0x0200,
               WM_LBUTTONDOWN = 0x0201, WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203, WM_RBUTTONDOWN = 0x0204,
               WM_RBUTTONUP = 0x0205, WM_RBUTTONDBLCLK = 0x0206, WM_MBUTTONDOWN = 0x0207, WM_MBUTTONUP = 0x0208,
               WM_MBUTTONDBLCLK = 0x0209, WM_MOUSEWHEEL = 0x020A, WM_XBUTTONDOWN = 0x020B, WM_XBUTTONUP = 0x020C,
               WM_XBUTTONDBLCLK = 0x020D, WM_MOUSEHWHEEL = 0x020E, WM_USER = 0x0400, WM_APP = 0x8000,
               WM_SETCURSOR = 0x0020, WM_WINDOWPOSCHANGING = 0x0046, WM_NCHITTEST = 0x0084,
               WM_NCLBUTTONDOWN = 0x00A1, WM_SIZING = 0x0214, WM_CAPTURECHANGED = 0x0215, WM_MOVING = 0x0216,
               WM_ENTERSIZEMOVE = 0x0231, WM_EXITSIZEMOVE = 0x0232, WM_MOUSELEAVE = 0x02A3;

// WM_NCHITTEST's answers. A press on the caption or a border starts the move/size loop.
constexpr LRESULT HTTRANSPARENT = -1, HTNOWHERE = 0, HTCLIENT = 1, HTCAPTION = 2, HTLEFT = 10, HTRIGHT = 11,
                  HTTOP = 12, HTTOPLEFT = 13, HTTOPRIGHT = 14, HTBOTTOM = 15, HTBOTTOMLEFT = 16, HTBOTTOMRIGHT = 17;
// WM_SIZING's wParam: the edge being dragged.
constexpr WPARAM WMSZ_LEFT = 1, WMSZ_RIGHT = 2, WMSZ_TOP = 3, WMSZ_TOPLEFT = 4, WMSZ_TOPRIGHT = 5, WMSZ_BOTTOM = 6,
                 WMSZ_BOTTOMLEFT = 7, WMSZ_BOTTOMRIGHT = 8;

// Key-state bits of mouse messages' wParam.
constexpr WPARAM MK_LBUTTON = 0x0001, MK_RBUTTON = 0x0002, MK_SHIFT = 0x0004, MK_CONTROL = 0x0008,
                 MK_MBUTTON = 0x0010, MK_XBUTTON1 = 0x0020, MK_XBUTTON2 = 0x0040;
constexpr int WHEEL_DELTA = 120;
constexpr WPARAM SIZE_RESTORED = 0;

constexpr DWORD WS_POPUP = 0x80000000, WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000, WS_CLIPCHILDREN = 0x02000000,
                WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr DWORD WS_EX_TOPMOST = 0x00000008, WS_EX_TRANSPARENT = 0x00000020, WS_EX_TOOLWINDOW = 0x00000080,
                WS_EX_LAYERED = 0x00080000, WS_EX_NOACTIVATE = 0x08000000;
constexpr UINT CS_VREDRAW = 0x0001, CS_HREDRAW = 0x0002, CS_DBLCLKS = 0x0008;

constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWNOACTIVATE = 4, SW_SHOW = 5;
constexpr UINT SWP_NOSIZE = 0x0001, SWP_NOMOVE = 0x0002, SWP_NOZORDER = 0x0004, SWP_NOACTIVATE = 0x0010,
               SWP_SHOWWINDOW = 0x0040, SWP_HIDEWINDOW = 0x0080;
constexpr HWND HWND_TOP = 0, HWND_TOPMOST = static_cast<HWND>(-1), HWND_NOTOPMOST = static_cast<HWND>(-2);
constexpr DWORD LWA_COLORKEY = 0x1, LWA_ALPHA = 0x2;

using COLORREF = std::uint32_t;  // 0x00BBGGRR
using HCURSOR = std::uintptr_t;
// Standard cursors for LoadCursor.
constexpr int IDC_ARROW = 32512, IDC_IBEAM = 32513, IDC_WAIT = 32514, IDC_CROSS = 32515, IDC_UPARROW = 32516,
              IDC_SIZENWSE = 32642, IDC_SIZENESW = 32643, IDC_SIZEWE = 32644, IDC_SIZENS = 32645,
              IDC_SIZEALL = 32646, IDC_NO = 32648, IDC_HAND = 32649, IDC_APPSTARTING = 32650, IDC_HELP = 32651;

constexpr int GWLP_WNDPROC = -4, GWL_STYLE = -16, GWL_EXSTYLE = -20, GWLP_USERDATA = -21;
constexpr UINT PM_NOREMOVE = 0x0000, PM_REMOVE = 0x0001;
constexpr UINT SMTO_NORMAL = 0x0000, SMTO_BLOCK = 0x0001, SMTO_ABORTIFHUNG = 0x0002;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD INFINITE = 0xFFFFFFFF;

struct POINT {
  int x = 0, y = 0;
};
struct RECT {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const RECT&) const = default;
};

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;  // ms on the monotonic clock
  POINT pt;
};

struct WNDCLASS {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  std::string lpszClassName;
};

// lParam of WM_NCCREATE and WM_CREATE.
struct CREATESTRUCT {
  void* lpCreateParams = nullptr;
  HWND hwndParent = 0;
  int cy = 0, cx = 0, y = 0, x = 0;
  DWORD style = 0;
  std::string lpszName;
  std::string lpszClass;
  DWORD dwExStyle = 0;
};

// lParam of WM_WINDOWPOSCHANGING: the handler may change the position and size.
struct WINDOWPOS {
  HWND hwnd = 0;
  HWND hwndInsertAfter = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  UINT flags = 0;
};

// A window shape: a rectangle, with RoundRect's corners when the ellipse is not empty.
struct Region {
  RECT bounds;
  int ellipseWidth = 0, ellipseHeight = 0;
};
using HRGN = Region*;

struct PAINTSTRUCT {
  RECT rcPaint;
  bool fErase = false;
};

// Two presses of one button this close in time and place (pixels each way) make a double click.
constexpr int kDoubleClickMs = 500;
constexpr int kDoubleClickDistance = 4;
// The MK_ bits of an X event's state field, and the virtual key of an X key symbol (0 for none).
WPARAM keyStateOfX(unsigned state);
unsigned virtualKeyOfKeySym(unsigned long symbol);

inline LPARAM MAKELPARAM(int low, int high) {
  return static_cast<LPARAM>(static_cast<std::uint32_t>((low & 0xFFFF) | ((high & 0xFFFF) << 16)));
}
inline int GET_X_LPARAM(LPARAM l) {
  return static_cast<std::int16_t>(l & 0xFFFF);
}
inline int GET_Y_LPARAM(LPARAM l) {
  return static_cast<std::int16_t>((l >> 16) & 0xFFFF);
}
inline UINT LOWORD(std::uintptr_t v) {
  return static_cast<UINT>(v & 0xFFFF);
}
inline UINT HIWORD(std::uintptr_t v) {
  return static_cast<UINT>((v >> 16) & 0xFFFF);
}

// Classes are process-wide; 0 when the name is taken (kErrorClassAlreadyExists) or empty.
std::uint16_t RegisterClass(const WNDCLASS& windowClass);
bool UnregisterClass(const std::string& className);

// A top-level window when parent is 0 (or WS_CHILD is not set), else a child of parent.
// WM_NCCREATE and WM_CREATE reach the procedure before it returns; -1 from WM_CREATE (or 0 from
// WM_NCCREATE) destroys the window and answers 0. WS_VISIBLE maps it.
HWND CreateWindowEx(DWORD exStyle, const std::string& className, const std::string& title, DWORD style, int x, int y,
                    int width, int height, HWND parent, void* param);
// Sends WM_DESTROY and WM_NCDESTROY and destroys the window and its children. Only the owning
// thread can destroy a window.
bool DestroyWindow(HWND window);
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProc(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Whether any window of the display, ours or another process's, exists.
bool IsWindow(HWND window);
bool IsWindowVisible(HWND window);
bool ShowWindow(HWND window, int command);
bool SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags);
bool MoveWindow(HWND window, int x, int y, int width, int height, bool repaint);
// The window in screen coordinates, and its client area (0, 0, width, height).
bool GetWindowRect(HWND window, RECT* rect);
bool GetClientRect(HWND window, RECT* rect);
HWND GetParent(HWND window);
LONG_PTR GetWindowLongPtr(HWND window, int index);
LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value);
bool SetWindowText(HWND window, const std::string& text);
// Title and class name of any window of the display; empty when it has none or is gone.
std::string GetWindowText(HWND window);
std::string GetClassName(HWND window);

// The thread's queue. GetMessage answers false for WM_QUIT; a non-zero window or range limits
// which posted messages are taken.
bool GetMessage(MSG* message, HWND window, UINT first, UINT last);
bool PeekMessage(MSG* message, HWND window, UINT first, UINT last, UINT remove);
bool TranslateMessage(const MSG* message);
LRESULT DispatchMessage(const MSG* message);
// The screen point of the message this thread dispatches or dispatched last, as MAKELPARAM(x, y):
// where the pointer was when the message was made, whatever moved since.
DWORD GetMessagePos();
void PostQuitMessage(int exitCode);
// Waits until the queue has something, one of the descriptors is readable or timeoutMs passed:
// the index of the first readable descriptor, fds.size() for queue input, or WAIT_TIMEOUT.
DWORD MsgWaitForMultipleObjects(std::span<const int> fds, DWORD timeoutMs);

// For a thread whose loop is another program's (a browser's main thread): while the object
// lives, a watcher thread calls wake once whenever the thread's window messages want a turn (X
// input, a post or send from another thread, a due timer, and at least every 100 ms for input
// Xlib read in meanwhile), and again only after the turn began. wake must get pump run on the
// thread that made the object; pump dispatches what there is. Made and ended on that thread.
class HostedMessagePump {
 public:
  explicit HostedMessagePump(std::function<void()> wake);
  ~HostedMessagePump();
  HostedMessagePump(const HostedMessagePump&) = delete;
  HostedMessagePump& operator=(const HostedMessagePump&) = delete;
  void pump();
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Another connection (or any descriptor) served by the calling thread's loop: pump runs on every
// pass of GetMessage, PeekMessage and the waits, and the descriptor wakes the waits. The pump
// reads whatever is there without blocking. One source per descriptor.
bool AddLoopSource(int fd, std::function<void()> pump);
bool RemoveLoopSource(int fd);

// Posting never waits; a post to a window that is gone is dropped and answers false.
bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A window of this process made without this layer (the browser's window of a plug-in) whose
// reader takes what is posted to it, as a subclassed window does: PostMessage hands it the message
// on the posting thread and answers what the receiver answers; IsWindow knows the window. An empty
// receiver ends it; a post already under way may still reach the old receiver.
using PostedMessageReceiver = std::function<bool(const MSG&)>;
void SetPostedMessageReceiver(HWND window, PostedMessageReceiver receiver);
bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Runs the procedure on the window's thread and waits for its result, running messages sent
// to this thread meanwhile, so two threads sending to each other both complete.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The same with a limit in ms on the injectable clock; non-zero on success, 0 on failure or
// time-out (lastError kErrorTimeout). Works for windows of other processes.
LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                           std::uintptr_t* result);

// WM_TIMER every elapseMs on the injectable clock, or the procedure when one is given.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC procedure);
bool KillTimer(HWND window, UINT_PTR id);

// A window of another client gets an exposure from the server instead.
bool InvalidateRect(HWND window, const RECT* rect, bool erase);
bool ValidateRect(HWND window, const RECT* rect);
// Sends WM_PAINT at once when part of the window is invalid.
bool UpdateWindow(HWND window);
// The invalid part, made valid; there is no device context.
bool BeginPaint(HWND window, PAINTSTRUCT* paint);
bool EndPaint(HWND window, const PAINTSTRUCT* paint);

// One number per name for every process on the display, from 0xC000; 0 on failure.
UINT RegisterWindowMessage(const std::string& name);

// Top-level windows of the display by class and title; nullptr matches any.
HWND FindWindow(const char* className, const char* title);
HWND FindWindowEx(HWND parent, HWND childAfter, const char* className, const char* title);
// Top-level windows of the display, topmost first, until the callback answers false.
bool EnumWindows(const std::function<bool(HWND)>& callback);
// The owning thread (0 for another process's window) and process of any window of the display.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

// The window shape (SHAPE extension); the window owns the region from then on, null restores
// the rectangle. Non-zero on success.
HRGN CreateRectRgn(int left, int top, int right, int bottom);
HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int ellipseWidth, int ellipseHeight);
bool DeleteObject(HRGN region);
int SetWindowRgn(HWND window, HRGN region, bool redraw);
// Opacity (LWA_ALPHA) of a layered window, for a compositing manager; a colour key has no
// counterpart and is accepted without effect.
bool SetLayeredWindowAttributes(HWND window, COLORREF key, std::uint8_t alpha, DWORD flags);
// Windows with WS_EX_LAYERED and WS_EX_TRANSPARENT take no input: clicks reach the window
// beneath. WS_EX_TOPMOST windows are raised again whenever another window covers them.

// WM_MOUSELEAVE once when the pointer leaves the window (at once when it is not in it).
constexpr DWORD TME_LEAVE = 0x00000002, TME_CANCEL = 0x80000000;
struct TRACKMOUSEEVENT {
  DWORD dwFlags = 0;
  HWND hwndTrack = 0;
};
bool TrackMouseEvent(TRACKMOUSEEVENT* track);

// Invalidates (RDW_INVALIDATE) and paints at once (RDW_UPDATENOW); the region is not used.
constexpr UINT RDW_INVALIDATE = 0x0001, RDW_ERASE = 0x0004, RDW_UPDATENOW = 0x0100;
bool RedrawWindow(HWND window, const RECT* rect, HRGN region, UINT flags);
// Every descendant of the window, of any process, parents before their children, until the
// callback answers false.
bool EnumChildWindows(HWND parent, const std::function<bool(HWND)>& callback);
// GA_PARENT: the parent (0 for a top-level window); GA_ROOT and GA_ROOTOWNER: the top-level
// window it lies in.
constexpr UINT GA_PARENT = 1, GA_ROOT = 2, GA_ROOTOWNER = 3;
HWND GetAncestor(HWND window, UINT flags);

// Pointer capture: the window gets all pointer input until ReleaseCapture; the one losing it
// gets WM_CAPTURECHANGED.
HWND SetCapture(HWND window);
bool ReleaseCapture();
HWND GetCapture();
// Cursors by IDC_ number (0 for an unknown one); SetCursor shows it over the window the pointer
// is in and answers the one before. WM_SETCURSOR comes before each pointer move.
HCURSOR LoadCursor(int cursorId);
HCURSOR SetCursor(HCURSOR cursor);
// Whether the window, of any process, is in its move/size loop (between WM_ENTERSIZEMOVE and
// WM_EXITSIZEMOVE).
bool IsWindowInSizeMove(HWND window);

// The pointer in screen coordinates.
bool GetCursorPos(POINT* point);
// The size of the whole screen (all monitors' frame buffer); 0 for other indexes.
constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1;
int GetSystemMetrics(int index);

HWND GetForegroundWindow();
bool SetForegroundWindow(HWND window);

}  // namespace kst::platform
