// The other process of the named-object and process tests. Usage:
//   ProcessPeer exit <code>                       returns <code>
//   ProcessPeer descriptors                       0 when only standard streams are open
//   ProcessPeer write3 <mapping> <mutex> <event>  writes the mapping under the mutex, sets the event 3 times
//   ProcessPeer crash <mutex> <event>             takes the mutex, sets the event, dies by SIGSEGV
//   ProcessPeer sleep                             waits until killed
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/named/NamedObjects.h"

using namespace kst::platform;

namespace {

int openDescriptorsBeyondStandard() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 100;
  int others = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != ::dirfd(dir)) ++others;
  }
  ::closedir(dir);
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) others += 10;
  return others;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 3;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "descriptors") return openDescriptorsBeyondStandard();
  if (mode == "sleep") {
    for (;;) ::pause();
  }
  if (mode == "write3" && argc == 5) {
    auto mapping = namedObjects().openMapping(argv[2], MappingAccess::readWrite);
    auto mutex = namedObjects().openMutex(argv[3]);
    auto event = namedObjects().openEvent(argv[4]);
    if (!mapping || !mutex || !event) return 4;
    for (int frame = 1; frame <= 3; ++frame) {
      if (mutex->wait(500) != WaitResult::signaled) return 5;
      std::memset(mapping->bytes().data(), frame, mapping->bytes().size());
      event->set();
      mutex->release();
    }
    return 0;
  }
  if (mode == "crash" && argc == 4) {
    auto mutex = namedObjects().openMutex(argv[2]);
    auto event = namedObjects().openEvent(argv[3]);
    if (!mutex || !event || mutex->wait(500) != WaitResult::signaled) return 4;
    event->set();
    // The default action, not a sanitizer's report, and no core file.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  return 3;
}
