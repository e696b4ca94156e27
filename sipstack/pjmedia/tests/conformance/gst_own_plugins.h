// GStreamer sees only the plug-ins a test names, with a registry of its own: whatever else
// the machine has installed (and leaks on loading) stays out, and so does the registry shared
// in the home folder. Made once, before gst_init.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

class GstOwnPlugins {
 public:
  GstOwnPlugins(const std::string& tag, std::initializer_list<const char*> plugins)
      : dir_(std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    for (const char* plugin : plugins) {
      std::error_code ec;
      std::filesystem::create_symlink(std::filesystem::path(KST_GST_PLUGINS_DIR) / plugin, dir_ / plugin, ec);
    }
    ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", dir_.c_str(), 1);
    ::setenv("GST_PLUGIN_PATH_1_0", "", 1);
    ::setenv("GST_REGISTRY_1_0", (dir_ / "registry.bin").c_str(), 1);
  }
  ~GstOwnPlugins() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};
