#include "common/VoiceLibrary.h"

#include <dlfcn.h>

#include <atomic>

namespace KST {

namespace {
// Written at module start and stop on the browser thread, before and after any reader runs.
std::atomic<void*> handle{nullptr};
}  // namespace

void loadVoiceLibrary(const std::string& pluginPath) {
  const auto slash = pluginPath.rfind('/');
  if (slash == std::string::npos) return;
  const std::string path = pluginPath.substr(0, slash + 1) + kVoiceLibraryFile;
  handle.store(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

void unloadVoiceLibrary() {
  if (void* h = handle.exchange(nullptr)) dlclose(h);
}

void* voiceLibraryHandle() { return handle.load(); }

}  // namespace KST
