/*
 * Gives address-lookup failures their own error category, with one-line system messages and short
 * code names. The constants at the end are built through Make, which fetches the category and so
 * registers it on first use. WithCause derives a new error from such a constant and attaches the
 * underlying one.
 */
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/SystemHelpers.h"

namespace Filum::Util {
namespace {
StaticInit gStaticInit("FilumUtil/src/AddrInfoError", __LINE__);
}

// One line: the system text with its line breaks dropped.
std::string AddrInfoError::Category::Message(const Error& error) const {
  std::string text = SystemMessageOrEmpty(error.Code());
  // Each break character becomes a blank, so the length stays the same and "\r\n" leaves two
  // blanks.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// FAMILY and ADDRFAMILY share code 10047, so both are named "FAMILY".
std::string AddrInfoError::Category::CodeName(const Error& error) const {
  switch (error.Code()) {
    case 8: return "MEMORY";
    case 10022: return "BADFLAGS";
    case 10044: return "SOCKTYPE";
    case 10047: return "FAMILY";
    case 10109: return "SERVICE";
    case 11001: return "NONAME";
    case 11002: return "AGAIN";
    case 11003: return "FAIL";
    default: return "";
  }
}

const ErrorCategory* AddrInfoError::GetCategory() {
  // A function-local static, because constants may ask for the category during static
  // initialisation, before a namespace-scope object is sure to exist.
  static Category* category = [] {
    auto* created = new Category();
    ErrorCategory::Register(created);
    return created;
  }();
  return category;
}

Error AddrInfoError::Make(int32_t code, const char* file, uint32_t line) {
  if (code == 0) return Error(nullptr, 0, Any(), nullptr, file, line);
  return Error(GetCategory(), code, Any(), nullptr, file, line);
}

Error AddrInfoError::WithCause(const Error& constant, const Error& cause) {
  return Error(constant.Code() != 0 ? GetCategory() : nullptr, constant.Code(), Any(), &cause, constant.File(),
               constant.Line());
}

const Error AddrInfoError::MEMORY = Make(8);
const Error AddrInfoError::BADFLAGS = Make(10022);
const Error AddrInfoError::SOCKTYPE = Make(10044);
const Error AddrInfoError::FAMILY = Make(10047);
const Error AddrInfoError::ADDRFAMILY = Make(10047);
const Error AddrInfoError::SERVICE = Make(10109);
const Error AddrInfoError::NONAME = Make(11001);
const Error AddrInfoError::AGAIN = Make(11002);
const Error AddrInfoError::FAIL = Make(11003);

}  // namespace Filum::Util
