// "hold <pid>": sets the main target in the shared record, prints "ready" and keeps the library
// mapped until standard input closes. "dump": prints the shared record as the tests check it.
// "hookonly": the hook-only copy of the program in global-hook mode: installs its hooks, prints
// "ready" and runs its loop (and with it the hooks) while reading commands, one a line:
// "opened" (the state block's mapping this process opened, after reading what the display sent
// so far), "lock" / "unlock" (holds the state block's mutex), each answered by one line.
#include <X11/Xlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kstAppCapture/dll/HookDisplay.h"
#include "kstAppCapture/dll/StateBlock.h"
#include "platform/named/NamedObjects.h"
#include "platform/window/Window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kstAppCapture/dll/KstAppCaptureDll.h"
#include "kstAppCapture/dll/SharedSection.h"

namespace {

std::string narrow(const char16_t* name) {
  std::string text;
  for (; *name; ++name) text.push_back(static_cast<char>(*name));
  return text;
}

int hookOnly() {
  using namespace kst;
  using namespace kst::appcapture;
  IKstAppCaptureDll* dll = getKStAppCaptureHandle();
  dll->setGlobalHookMode(true);
  if (!dll->installHooks()) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  std::unique_ptr<platform::SharedMutex> held;
  std::string buffer;
  const int input[] = {0};
  for (;;) {
    platform::MSG message;
    while (platform::PeekMessage(&message, 0, 0, 0, platform::PM_REMOVE)) platform::DispatchMessage(&message);
    if (platform::MsgWaitForMultipleObjects(input, platform::INFINITE) != 0) continue;
    char chunk[128];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      const std::string command = buffer.substr(0, end);
      if (command == "opened") {
        XSync(hookDisplay().display(), False);
        hookDisplay().pump();
        std::printf("opened %s\n", stateBlock().openedMappingName().c_str());
      } else if (command == "lock") {
        held = platform::namedObjects().openMutex(narrow(sharedData()->stateMutexName));
        const bool locked = held && held->wait(platform::kWaitInfinite) == platform::WaitResult::signaled;
        std::printf("locked %d\n", locked ? 1 : 0);
      } else if (command == "unlock") {
        std::printf("unlocked %d\n", held && held->release() ? 1 : 0);
        held.reset();
      }
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kst::appcapture;
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    getKStAppCaptureHandle()->setTargetProcessId(
        static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "hookonly") == 0) return hookOnly();
  if (argc == 2 && std::strcmp(argv[1], "dump") == 0) {
    HookSharedData* data = sharedData();
    if (!data) return 1;
    HookSharedData rest;
    std::memcpy(&rest, data, sizeof rest);
    rest.pingAcknowledged = 0;
    rest.targetPids[0] = 0;
    rest.targetPidCount = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&rest);
    bool otherZero = true;
    for (std::size_t i = 0; i < sizeof rest; ++i) otherZero = otherZero && bytes[i] == 0;
    std::printf("ack=%u pid=%u count=%u otherZero=%d\n", data->pingAcknowledged, data->targetPids[0],
                data->targetPidCount, otherZero ? 1 : 0);
    return 0;
  }
  return 2;
}
