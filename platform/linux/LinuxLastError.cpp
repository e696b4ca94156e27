/*
 * Keeps a last-error number for each thread, so threads do not overwrite one another's, and maps
 * errno values to the same numbering.
 */
#include <cerrno>

#include "platform/LastError.h"

namespace kst::platform {
namespace {
thread_local unsigned tlsLastError = kErrorSuccess;
}

unsigned lastError() {
  return tlsLastError;
}
void setLastError(unsigned error) {
  tlsLastError = error;
}

unsigned errorFromErrno(int errnoValue) {
  switch (errnoValue) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorAlreadyExists;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ETIMEDOUT: return kErrorTimeout;
    // Catches the errno values not listed above, such as EIO, so this result does not identify the
    // cause.
    default: return kErrorInvalidParameter;
  }
}

}  // namespace kst::platform
