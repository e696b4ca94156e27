// The other process of the cross-process window tests: an unmapped window whose class and title
// are "4242", answering the quit message with 77. Usage:
//   WindowPeer <ready event> <posted event>
// sets <ready event> once the window exists, <posted event> when WM_APP + 7 arrives with
// wParam 7 and lParam -3, and ends on WM_APP + 8.
#include <memory>

#include "platform/named/NamedObjects.h"
#include "platform/window/Window.h"

using namespace kst::platform;

namespace {

UINT quitMessage = 0;
std::unique_ptr<SharedEvent> posted;

LRESULT procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == quitMessage) return 77;
  if (message == WM_APP + 7 && wParam == 7 && lParam == -3) posted->set();
  if (message == WM_APP + 8) PostQuitMessage(0);
  return DefWindowProc(window, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 3;
  auto ready = namedObjects().openEvent(argv[1]);
  posted = namedObjects().openEvent(argv[2]);
  if (!ready || !posted) return 4;
  quitMessage = RegisterWindowMessage("134505AC-74D9-479B-8636-E3AF6EBDFE5B");
  WNDCLASS windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.lpszClassName = "4242";
  if (!quitMessage || !RegisterClass(windowClass)) return 5;
  if (!CreateWindowEx(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST, "4242", "4242", WS_POPUP | WS_CLIPCHILDREN, 0,
                      0, 640, 480, 0, nullptr))
    return 6;
  ready->set();
  MSG message;
  while (GetMessage(&message, 0, 0, 0)) {
    TranslateMessage(&message);
    DispatchMessage(&message);
  }
  return static_cast<int>(message.wParam);
}
