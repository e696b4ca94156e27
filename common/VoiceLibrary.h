// The voice-conference library, loaded from the plug-in's own folder at module start.
#pragma once

#include <string>

namespace KST {

// The file name of the voice library beside the plug-in library.
inline constexpr const char* kVoiceLibraryFile = "libovconference_client.so";

// Loads the library from the folder of `pluginPath`; a missing library leaves the handle empty.
void loadVoiceLibrary(const std::string& pluginPath);
void unloadVoiceLibrary();
// The module handle, or null when the library is not loaded.
void* voiceLibraryHandle();

}  // namespace KST
