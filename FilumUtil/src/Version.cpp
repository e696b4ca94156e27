/*
 * Returns the version alone or joined with the build details, both as fixed strings put together
 * at compile time.
 */
#include "Filum/Util/TextHelpers.h"

// Filled in by the build (FilumUtil/CMakeLists.txt); the defaults keep a plain compile working.
#ifndef FILUM_SOURCE_REVISION
#define FILUM_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif
#ifndef FILUM_BUILD_NUMBER
#define FILUM_BUILD_NUMBER "0"
#endif
#ifndef FILUM_BUILD_FLAVOUR
#define FILUM_BUILD_FLAVOUR "linux"
#endif
#ifndef FILUM_BUILD_CONFIGURATION
#define FILUM_BUILD_CONFIGURATION "Debug"
#endif
#ifndef FILUM_SOURCE_TREE
#define FILUM_SOURCE_TREE ""
#endif

namespace Filum::Util {

#define FILUM_VERSION "18.0.0"

const char* GetVersion() { return FILUM_VERSION; }

// The compiler joins neighbouring literals, so each macro must expand to a quoted string; a bare
// 42 as build number would not compile.
const char* GetBuildVersion() {
  return FILUM_VERSION "." FILUM_SOURCE_REVISION "." FILUM_BUILD_NUMBER "." FILUM_BUILD_FLAVOUR
                       "." FILUM_BUILD_CONFIGURATION ".." FILUM_SOURCE_TREE;
}

}  // namespace Filum::Util
