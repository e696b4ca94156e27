#include "Filum/Util/StaticInit.h"

#include <set>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/ThreadLocalStorage.h"
#include "Filum/Util/WinsockHelpers.h"

namespace Filum::Util {
namespace {

// Constant-initialised, so valid before any initialiser of any source file runs. Start-up
// and shut-down run during load and unload, which the loader serialises.
int32_t gCount = 0;
std::set<ErrorCategory*>* gRegistry = nullptr;
ThreadLocal<Error>* gLastError = nullptr;

}  // namespace

void StaticInit::Acquire() {
  if (gCount++ != 0) return;
  gRegistry = new std::set<ErrorCategory*>();
  gLastError = new ThreadLocal<Error>(true);
  SystemError::GetCategory();
  UtilError::GetCategory();
  SocketError::GetCategory();
  AddrInfoError::GetCategory();
  WinsockHelpers::Create();
}

void StaticInit::Release() {
  if (--gCount != 0) return;
  WinsockHelpers::Destroy();
  delete gLastError;
  gLastError = nullptr;
  for (ErrorCategory* category : *gRegistry) delete category;
  delete gRegistry;
  gRegistry = nullptr;
  ThreadLocalSlot::Shutdown();
}

int32_t StaticInit::Count() { return gCount; }

void StaticInit::RegisterCategory(ErrorCategory* category) {
  if (gRegistry != nullptr) gRegistry->insert(category);
}

ThreadLocal<Error>* StaticInit::LastErrorSlot() { return gLastError; }

namespace {
StaticInit gStaticInit("FilumUtil/src/StaticInit", __LINE__);
}

}  // namespace Filum::Util
