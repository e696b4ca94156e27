/*
 * Finds the 0.3 shared library at run time, opens it and fills a table of function pointers from
 * its exported names. Get and LoadError both go through Instance, whose first call does the
 * loading; later calls read the same stored result. The table is handed out just when every entry
 * was found, so callers need not test single pointers.
 */
#include "audio/audio_processing/apm03_library.h"

#include <dlfcn.h>

#include <filesystem>

namespace webrtc {
namespace {

constexpr char kLibraryName[] = "libkst_apm03.so";

struct Loaded {
  Apm03Library library{};
  bool ok = false;
  std::string error;
};

template <class F>
bool Bind(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  return slot != nullptr;
}

std::string OwnFolder() {
  Dl_info info{};
  // Looks up the module that holds Get's own code, which may be a plug-in and not the executable.
  if (dladdr(reinterpret_cast<void*>(&Apm03Library::Get), &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

Loaded Load() {
  Loaded loaded;
  void* handle = nullptr;
  std::string tried;
  std::string candidates[] = {OwnFolder() + "/" + kLibraryName,
#ifdef KST_APM03_BUILD_PATH
                              KST_APM03_BUILD_PATH
#endif
  };
  for (const std::string& path : candidates) {
    // Absent files leave no text in `tried`, so an empty `tried` later means not found, as opposed
    // to failed to load.
    if (path.empty() || !std::filesystem::exists(path)) continue;
    // RTLD_LOCAL keeps 0.3's names out of the lookup for other modules, which matters as they
    // equal our own; RTLD_NOW makes an unresolved function fail here and not in mid-call.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    const char* reason = dlerror();
    tried += reason != nullptr ? reason : path;
    tried += "; ";
  }
  if (handle == nullptr) {
    loaded.error = tried.empty() ? std::string(kLibraryName) + " not found" : tried;
    return loaded;
  }
  Apm03Library& l = loaded.library;
  loaded.ok = Bind(handle, "apm03_hpf_create", l.hpf_create) && Bind(handle, "apm03_hpf_process", l.hpf_process) &&
              Bind(handle, "apm03_hpf_free", l.hpf_free) && Bind(handle, "apm03_le_create", l.le_create) &&
              Bind(handle, "apm03_le_process", l.le_process) && Bind(handle, "apm03_le_rms", l.le_rms) &&
              Bind(handle, "apm03_le_free", l.le_free) && Bind(handle, "apm03_vad16_create", l.vad_create) &&
              Bind(handle, "apm03_vad16_process", l.vad_process) && Bind(handle, "apm03_vad16_free", l.vad_free) &&
              Bind(handle, "apm03_aecm_create", l.aecm_create) && Bind(handle, "apm03_aecm_render", l.aecm_render) &&
              Bind(handle, "apm03_aecm_capture", l.aecm_capture) &&
              Bind(handle, "apm03_aecm_get_echo_path", l.aecm_get_echo_path) &&
              Bind(handle, "apm03_aecm_free", l.aecm_free) && Bind(handle, "apm03_chain_create", l.chain_create) &&
              Bind(handle, "apm03_chain_configure", l.chain_configure) &&
              Bind(handle, "apm03_chain_render", l.chain_render) &&
              Bind(handle, "apm03_chain_capture", l.chain_capture) && Bind(handle, "apm03_chain_free", l.chain_free);
  if (!loaded.ok) loaded.error = "libkst_apm03.so lacks an apm03_ entry";
  // The library stays loaded for the life of the process: 0.3 keeps static state.
  return loaded;
}

const Loaded& Instance() {
  // Static initialisation runs once even if several threads arrive together, and a failed load is
  // not retried.
  static const Loaded loaded = Load();
  return loaded;
}

}  // namespace

const Apm03Library* Apm03Library::Get() {
  const Loaded& loaded = Instance();
  return loaded.ok ? &loaded.library : nullptr;
}

std::string Apm03Library::LoadError() { return Instance().error; }

}  // namespace webrtc
