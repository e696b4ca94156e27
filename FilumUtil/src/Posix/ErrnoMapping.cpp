/*
 * Translates errno values into two separate sets of numbers, one for system errors and one for
 * socket errors, so that callers can build SystemError and SocketError values from POSIX failures.
 * Both functions are plain lookups without state, and 0 stays 0 in each. The same errno usually
 * gets different numbers, ETIMEDOUT for instance 1460 and 10060, so the function must fit the
 * category of error being built.
 */
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"

#include <cerrno>

namespace Filum::Util::Posix {

// The mapping cannot be reversed: EPERM, EACCES and EISDIR all become 5. The argument need not
// come from errno itself; pthread functions return such a value directly.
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
    // Here EAGAIN stands for a lack of resources, whereas the socket table treats it as a call
    // that would block. On Linux EWOULDBLOCK has the same value, so a second case label for it
    // would not compile.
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
    // EIO gives 31 as well, so this code alone does not show whether the errno was known.
    default: return 31;                                     // ERROR_GEN_FAILURE
  }
}

// Falls back to 10022, the code for EINVAL, so an unlisted errno still comes out as a failure and
// not as 0.
int32_t SocketCodeFromErrno(int errnoValue) {
  switch (errnoValue) {
    case 0: return 0;
    // ReadOutcome in the threaded select back-end recognises an interrupted poll by comparing with
    // SocketError::INTR, so the two must keep the same number.
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    // Both kinds of memory shortage share one code here, while the system table gives ENOMEM its
    // own.
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10022;
  }
}

}  // namespace Filum::Util::Posix
