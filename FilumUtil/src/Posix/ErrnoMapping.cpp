#include "Filum/Util/Impl/Posix/ErrnoMapping.h"

#include <cerrno>

namespace Filum::Util::Posix {

int32_t SystemCodeFromErrno(int errnoValue) {
  switch (errnoValue) {
    case 0: return 0;
    case EPERM: case EACCES: case EISDIR: return 5;        // ERROR_ACCESS_DENIED
    case ENOENT: return 2;                                  // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;                                 // ERROR_PATH_NOT_FOUND
    case EINTR: return 95;                                  // ERROR_INTERRUPT
    case EIO: return 31;                                    // ERROR_GEN_FAILURE
    case ENXIO: case ENODEV: return 20;                     // ERROR_BAD_UNIT
    case EBADF: return 6;                                   // ERROR_INVALID_HANDLE
    case EAGAIN: return 1450;                               // ERROR_NO_SYSTEM_RESOURCES
    case ENOMEM: return 8;                                  // ERROR_NOT_ENOUGH_MEMORY
    case EFAULT: return 998;                                // ERROR_NOACCESS
    case EBUSY: return 170;                                 // ERROR_BUSY
    case EEXIST: return 183;                                // ERROR_ALREADY_EXISTS
    case EXDEV: return 17;                                  // ERROR_NOT_SAME_DEVICE
    case ENFILE: case EMFILE: return 4;                     // ERROR_TOO_MANY_OPEN_FILES
    case ENOSPC: return 112;                                // ERROR_DISK_FULL
    case ESPIPE: return 132;                                // ERROR_SEEK_ON_DEVICE
    case EROFS: return 19;                                  // ERROR_WRITE_PROTECT
    case EPIPE: return 109;                                 // ERROR_BROKEN_PIPE
    case ENAMETOOLONG: return 206;                          // ERROR_FILENAME_EXCED_RANGE
    case ENOSYS: return 120;                                // ERROR_CALL_NOT_IMPLEMENTED
    case ENOTEMPTY: return 145;                             // ERROR_DIR_NOT_EMPTY
    case ETIMEDOUT: return 1460;                            // ERROR_TIMEOUT
    case EDEADLK: return 1131;                              // ERROR_POSSIBLE_DEADLOCK
    case EOPNOTSUPP: return 50;                             // ERROR_NOT_SUPPORTED
    case ECANCELED: return 995;                             // ERROR_OPERATION_ABORTED
    case ELOOP: return 1921;                                // ERROR_CANT_RESOLVE_FILENAME
    case EOVERFLOW: return 122;                             // ERROR_INSUFFICIENT_BUFFER
    default: return 31;                                     // ERROR_GEN_FAILURE
  }
}

}  // namespace Filum::Util::Posix
