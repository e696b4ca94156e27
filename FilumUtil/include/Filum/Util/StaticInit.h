// Reference-counted start-up of the library's process-wide objects: the category registry,
// the last-error slot and the socket start-up object. Every source file that builds error
// constants at load time defines an instance before them.
#pragma once

#include <cstdint>

namespace Filum::Util {

class ErrorCategory;
class Error;
template <typename T>
class ThreadLocal;

class StaticInit {
 public:
  StaticInit(const char* file, uint32_t line) : file_(file), line_(line) { Acquire(); }
  ~StaticInit() { Release(); }
  StaticInit(const StaticInit&) = delete;
  StaticInit& operator=(const StaticInit&) = delete;

  static void Acquire();
  static void Release();
  static int32_t Count();

  // Hands a category to the registry; kept for deletion at the last release.
  static void RegisterCategory(ErrorCategory* category);
  // Null while the library is not initialised.
  static ThreadLocal<Error>* LastErrorSlot();

 private:
  const char* file_;
  uint32_t line_;
};

}  // namespace Filum::Util
