// The one HookSharedData instance of this build, as a named mapping per user and display: every
// process of the same user on the same display that maps the library sees the same record. The
// first mapper (no other live mapper holds it) sets the initial values under a file lock, so a
// record left by processes that were killed starts fresh again.
#pragma once

#include <string>

#include "kstAppCapture/dll/HookSharedData.h"

namespace kst::appcapture {

// The record of this process, mapped on first use; null when the mapping cannot be had.
HookSharedData* sharedData();

// "/kstAppCaptureDll64_<uid>_<display>", the display taken from DISPLAY with every character
// other than letters, digits, '.', '-' and '_' replaced by '_'.
std::string sharedSectionName();

}  // namespace kst::appcapture
