// Stands in for the capture program: opens the objects named on its command line, writes
// KST_WRITER_FRAMES frames (every byte of frame k is k) under the frame mutex, setting the
// first-write event each time, stays while the launcher keeps its frame mapping (at most 20 s)
// when KST_WRITER_WAIT is set, and exits with KST_WRITER_EXIT (default 0). With KST_WRITER_WINDOW
// it owns the program's hidden window (class and title the /p value) and stays until the quit
// message comes, as the real program does.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/AppCaptureContract.h"
#include "platform/named/NamedObjects.h"
#include "platform/window/Window.h"

namespace {

std::string switchValue(int argc, char** argv, char letter) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '/' && argv[i][1] == letter && argv[i][2] == ':') return argv[i] + 3;
  }
  return {};
}

namespace win = kst::platform;

win::UINT quitMessage = 0;

win::LRESULT windowProcedure(win::HWND window, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == quitMessage) {
    win::PostQuitMessage(0);
    return 0;
  }
  return win::DefWindowProc(window, message, wParam, lParam);
}

// Runs the hidden window until the quit message; false when it could not be made.
bool runQuitWindow(const std::string& owner) {
  quitMessage = win::RegisterWindowMessage(kst::appcapture::kQuitMessageName);
  win::WNDCLASS windowClass;
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.lpszClassName = owner;
  if (!quitMessage || !win::RegisterClass(windowClass)) return false;
  if (!win::CreateWindowEx(0, owner, owner, win::WS_POPUP, 0, 0, 1, 1, 0, nullptr)) return false;
  win::MSG message;
  while (win::GetMessage(&message, 0, 0, 0)) win::DispatchMessage(&message);
  return true;
}

int envNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kst::platform;
  NamedObjects& named = namedObjects();
  auto frame = named.openMapping(switchValue(argc, argv, 'n'), MappingAccess::readWrite);
  auto mutex = named.openMutex(switchValue(argc, argv, 'm'));
  auto event = named.openEvent(switchValue(argc, argv, 'e'));
  auto params = named.openMapping(switchValue(argc, argv, 'v'), MappingAccess::readWrite);
  if (!frame || !mutex || !event || !params || params->bytes().size() < 12) return 3;
  const int frames = envNumber("KST_WRITER_FRAMES", 1);
  for (int k = 1; k <= frames; ++k) {
    if (mutex->wait(kWaitInfinite) == WaitResult::failed) return 4;
    std::memset(frame->bytes().data(), k, frame->bytes().size());
    event->set();
    mutex->release();
    ::usleep(20 * 1000);
  }
  if (std::getenv("KST_WRITER_WINDOW") && !runQuitWindow(switchValue(argc, argv, 'p'))) return 5;
  if (std::getenv("KST_WRITER_WAIT")) {
    const std::string name = switchValue(argc, argv, 'n');
    for (int i = 0; i < 1000 && named.openMapping(name, MappingAccess::read); ++i) ::usleep(20 * 1000);
  }
  return envNumber("KST_WRITER_EXIT", 0);
}
