/*
 * Builds socket errors that share one category object, registered on first use, whose message text
 * is looked up from the system by code. The constants below are built through the same Make during
 * static initialisation, so GetCategory must work before this file's own statics are complete.
 */
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/SystemHelpers.h"

namespace Filum::Util {
namespace {
StaticInit gStaticInit("FilumUtil/src/SocketError", __LINE__);
}

std::string SocketError::Category::Message(const Error& error) const { return SystemMessageText(error.Code()); }

const ErrorCategory* SocketError::GetCategory() {
  // A function-local static runs its initialiser once, on the first call, even when threads race
  // or another file's static initialiser calls first.
  static Category* category = [] {
    auto* created = new Category();
    ErrorCategory::Register(created);
    return created;
  }();
  return category;
}

Error SocketError::Make(int32_t code, const char* file, uint32_t line) {
  if (code == 0) return Error(nullptr, 0, Any(), nullptr, file, line);
  return Error(GetCategory(), code, Any(), nullptr, file, line);
}

const Error SocketError::INTR = Make(10004);
const Error SocketError::INPROGRESS = Make(10036);
const Error SocketError::NOTSOCK = Make(10038);
const Error SocketError::INVAL = Make(10022);
const Error SocketError::WOULDBLOCK = Make(10035);
const Error SocketError::AFNOSUPPORT = Make(10047);
const Error SocketError::ADDRINUSE = Make(10048);
const Error SocketError::NETUNREACH = Make(10051);
const Error SocketError::NETRESET = Make(10052);
const Error SocketError::CONNABORTED = Make(10053);
const Error SocketError::CONNRESET = Make(10054);
const Error SocketError::NOTCONN = Make(10057);
const Error SocketError::TIMEDOUT = Make(10060);
const Error SocketError::CONNREFUSED = Make(10061);

}  // namespace Filum::Util
