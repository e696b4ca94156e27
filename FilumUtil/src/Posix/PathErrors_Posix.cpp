/*
 * Turns the errno of a failed path call into a system code. ENOENT is split in two by testing the
 * parent: file not found if it is a directory, path not found if not.
 */
#include "Filum/Util/Impl/Posix/PathErrors.h"

#include <sys/stat.h>

#include <cerrno>

#include "Filum/Util/Impl/Posix/ErrnoMapping.h"

namespace Filum::Util::Posix {

int32_t PathErrorCode(const std::string& path, int errnoValue) {
  if (errnoValue != ENOENT) return SystemCodeFromErrno(errnoValue);
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return kCodeFileNotFound;
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return kCodeFileNotFound;
  // "a/b/" tests "a/" and "/x" tests "/".
  std::string parent = slash == 0 ? "/" : path.substr(0, slash + 1);
  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kCodePathNotFound;
  return kCodeFileNotFound;
}

}  // namespace Filum::Util::Posix
