/*
 * Opens the library at a path fixed at compile time and looks up its functions by their C names;
 * callers construct an object, check ok(), then call through the pointers.
 */
#include "audio/audio_processing/echo_path/apm03_loader.h"

#include <dlfcn.h>

namespace echo_path {

Apm03::Apm03() {
  const std::string path = KST_APM03_LIBRARY;
  // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails the
  // open instead of a later call. RTLD_LOCAL keeps its symbols from resolving references in
  // libraries loaded afterwards.
  library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Called once and copied, since dlerror() clears its message on reading; a null one must not
    // reach std::string, so the path is used.
    const char* reason = dlerror();
    error = reason != nullptr ? reason : path;
    return;
  }
  // dlsym gives null for a name the library lacks.
  create = reinterpret_cast<decltype(create)>(dlsym(library, "apm03_aec_create"));
  process = reinterpret_cast<decltype(process)>(dlsym(library, "apm03_aec_process"));
  destroy = reinterpret_cast<decltype(destroy)>(dlsym(library, "apm03_aec_free"));
  create_plain = reinterpret_cast<decltype(create_plain)>(dlsym(library, "apm03_plain_create"));
  ns_create = reinterpret_cast<decltype(ns_create)>(dlsym(library, "apm03_ns_create"));
  ns_process = reinterpret_cast<decltype(ns_process)>(dlsym(library, "apm03_ns_process"));
  ns_free = reinterpret_cast<decltype(ns_free)>(dlsym(library, "apm03_ns_free"));
  ns_speech_probability =
      reinterpret_cast<decltype(ns_speech_probability)>(dlsym(library, "apm03_ns_speech_probability"));
  agc_create = reinterpret_cast<decltype(agc_create)>(dlsym(library, "apm03_agc_create"));
  agc_create_analog = reinterpret_cast<decltype(agc_create_analog)>(dlsym(library, "apm03_agc_create_analog"));
  agc_process = reinterpret_cast<decltype(agc_process)>(dlsym(library, "apm03_agc_process"));
  agc_process_analog = reinterpret_cast<decltype(agc_process_analog)>(dlsym(library, "apm03_agc_process_analog"));
  agc_free = reinterpret_cast<decltype(agc_free)>(dlsym(library, "apm03_agc_free"));
}

// The library stays loaded for the life of the process: 0.3 keeps static state.
Apm03::~Apm03() = default;

}  // namespace echo_path
