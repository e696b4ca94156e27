#include "audio/audio_processing/echo_path/apm03_loader.h"

#include <dlfcn.h>

namespace echo_path {

Apm03::Apm03() {
  const std::string path = KST_APM03_LIBRARY;
  library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : path;
    return;
  }
  create = reinterpret_cast<decltype(create)>(dlsym(library, "apm03_aec_create"));
  process = reinterpret_cast<decltype(process)>(dlsym(library, "apm03_aec_process"));
  destroy = reinterpret_cast<decltype(destroy)>(dlsym(library, "apm03_aec_free"));
  create_plain = reinterpret_cast<decltype(create_plain)>(dlsym(library, "apm03_plain_create"));
}

// The library stays loaded for the life of the process: 0.3 keeps static state.
Apm03::~Apm03() = default;

}  // namespace echo_path
