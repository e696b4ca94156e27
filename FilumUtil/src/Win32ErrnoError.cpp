/*
 * Maps this platform's errno values to a fixed numbering of its own and back to names and
 * messages. A single table serves both directions: FromErrno searches it by local value, while the
 * category looks up rows by code. An errno value should pass through FromErrno before it reaches
 * Make. Code 0 means no error and is handled outside the table.
 */
#include <cerrno>
#include <cstring>

#include "Filum/Util/ErrorCategories.h"

namespace Filum::Util {
namespace {

struct ErrnoName {
  int32_t value;    // the category's numbering
  const char* name;
  int local;        // this platform's errno of that name, -1 when it has none
};

// Row order matters where two names share a local value, since FromErrno takes the first. On Linux
// EWOULDBLOCK equals EAGAIN, so the result is 11 and not 140. A name the platform lacks needs -1,
// as its macro would not compile.
constexpr ErrnoName kNames[] = {
    {1, "EPERM", EPERM}, {2, "ENOENT", ENOENT}, {3, "ESRCH", ESRCH}, {4, "EINTR", EINTR}, {5, "EIO", EIO},
    {6, "ENXIO", ENXIO}, {7, "E2BIG", E2BIG}, {8, "ENOEXEC", ENOEXEC}, {9, "EBADF", EBADF},
    {10, "ECHILD", ECHILD}, {11, "EAGAIN", EAGAIN}, {12, "ENOMEM", ENOMEM}, {13, "EACCES", EACCES},
    {14, "EFAULT", EFAULT}, {16, "EBUSY", EBUSY}, {17, "EEXIST", EEXIST}, {18, "EXDEV", EXDEV},
    {19, "ENODEV", ENODEV}, {20, "ENOTDIR", ENOTDIR}, {21, "EISDIR", EISDIR}, {22, "EINVAL", EINVAL},
    {23, "ENFILE", ENFILE}, {24, "EMFILE", EMFILE}, {25, "ENOTTY", ENOTTY}, {27, "EFBIG", EFBIG},
    {28, "ENOSPC", ENOSPC}, {29, "ESPIPE", ESPIPE}, {30, "EROFS", EROFS}, {31, "EMLINK", EMLINK},
    {32, "EPIPE", EPIPE}, {33, "EDOM", EDOM}, {34, "ERANGE", ERANGE}, {36, "EDEADLK", EDEADLK},
    {38, "ENAMETOOLONG", ENAMETOOLONG}, {39, "ENOLCK", ENOLCK}, {40, "ENOSYS", ENOSYS},
    {41, "ENOTEMPTY", ENOTEMPTY}, {42, "EILSEQ", EILSEQ}, {100, "EADDRINUSE", EADDRINUSE},
    {101, "EADDRNOTAVAIL", EADDRNOTAVAIL}, {102, "EAFNOSUPPORT", EAFNOSUPPORT}, {103, "EALREADY", EALREADY},
    {104, "EBADMSG", EBADMSG}, {105, "ECANCELED", ECANCELED}, {106, "ECONNABORTED", ECONNABORTED},
    {107, "ECONNREFUSED", ECONNREFUSED}, {108, "ECONNRESET", ECONNRESET}, {109, "EDESTADDRREQ", EDESTADDRREQ},
    {110, "EHOSTUNREACH", EHOSTUNREACH}, {111, "EIDRM", EIDRM}, {112, "EINPROGRESS", EINPROGRESS},
    {113, "EISCONN", EISCONN}, {114, "ELOOP", ELOOP}, {115, "EMSGSIZE", EMSGSIZE}, {116, "ENETDOWN", ENETDOWN},
    {117, "ENETRESET", ENETRESET}, {118, "ENETUNREACH", ENETUNREACH}, {119, "ENOBUFS", ENOBUFS},
    {120, "ENODATA", ENODATA}, {121, "ENOLINK", ENOLINK}, {122, "ENOMSG", ENOMSG},
    {123, "ENOPROTOOPT", ENOPROTOOPT}, {124, "ENOSR", ENOSR}, {125, "ENOSTR", ENOSTR},
    {126, "ENOTCONN", ENOTCONN}, {127, "ENOTRECOVERABLE", ENOTRECOVERABLE}, {128, "ENOTSOCK", ENOTSOCK},
    {129, "ENOTSUP", ENOTSUP}, {130, "EOPNOTSUPP", EOPNOTSUPP}, {131, "EOTHER", -1},
    {132, "EOVERFLOW", EOVERFLOW}, {133, "EOWNERDEAD", EOWNERDEAD}, {134, "EPROTO", EPROTO},
    {135, "EPROTONOSUPPORT", EPROTONOSUPPORT}, {136, "EPROTOTYPE", EPROTOTYPE}, {137, "ETIME", ETIME},
    {138, "ETIMEDOUT", ETIMEDOUT}, {139, "ETXTBSY", ETXTBSY}, {140, "EWOULDBLOCK", EWOULDBLOCK},
};

// Each value occurs once in the table, so the first match is the only one. Gaps such as 15 give
// null.
const ErrnoName* Find(int32_t value) {
  for (const ErrnoName& row : kNames)
    if (row.value == value) return &row;
  return nullptr;
}

}  // namespace

// The text is the local platform's message for the same name: on Linux code 36 is EDEADLK, whose
// local value is 35, so strerror gets 35. The test for a negative value keeps the -1 of EOTHER
// away from strerror.
std::string Win32ErrnoError::Category::Message(const Error& error) const {
  const ErrnoName* row = Find(error.Code());
  if (error.Code() == 0) return strerror(0);
  if (row == nullptr || row->local < 0) return "Unknown error";
  return strerror(row->local);
}

// Needs no local value, so 131 gives EOTHER here although Message calls it unknown. A code without
// a row gives an empty string.
std::string Win32ErrnoError::Category::CodeName(const Error& error) const {
  if (error.Code() == 0) return "NONE";
  const ErrnoName* row = Find(error.Code());
  return row != nullptr ? row->name : "";
}

// Created and registered once, on the first call.
const ErrorCategory* Win32ErrnoError::GetCategory() {
  static Category* category = [] {
    auto* created = new Category();
    ErrorCategory::Register(created);
    return created;
  }();
  return category;
}

// Expects the table's numbering. Code 0 gets no category, so success is not tied to this one.
Error Win32ErrnoError::Make(int32_t code, const char* file, uint32_t line) {
  if (code == 0) return Error(nullptr, 0, Any(), nullptr, file, line);
  return Error(GetCategory(), code, Any(), nullptr, file, line);
}

// On Linux EADDRINUSE is 98 and becomes 100. A value without a row becomes EOTHER, which loses the
// original number.
int32_t Win32ErrnoError::FromErrno(int errnoValue) {
  if (errnoValue == 0) return 0;
  for (const ErrnoName& row : kNames)
    if (row.local == errnoValue) return row.value;
  return 131;  // EOTHER
}

}  // namespace Filum::Util
