// "hold <pid>": sets the main target in the shared record, prints "ready" and keeps the library
// mapped until standard input closes. "dump": prints the shared record as the tests check it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kstAppCapture/dll/KstAppCaptureDll.h"
#include "kstAppCapture/dll/SharedSection.h"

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
