/*
 * Builds errors from system codes, attaching one category that is created and registered on first
 * use and turns a code into its message or name.
 */
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/SystemHelpers.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {
// Stands above the kError constants so that it is initialised before them: their Make calls
// already register the category.
StaticInit gStaticInit("FilumUtil/src/SystemError", __LINE__);
}

std::string SystemError::Category::Message(const Error& error) const { return SystemMessageText(error.Code()); }

std::string SystemError::Category::CodeName(const Error& error) const {
  if (error.Code() == 0) return "NONE";
  return TableName(error.Code());
}

const ErrorCategory* SystemError::GetCategory() {
  static Category* category = [] {
    auto* created = new Category();
    ErrorCategory::Register(created);
    return created;
  }();
  return category;
}

Error SystemError::Make(int32_t code, const char* file, uint32_t line) {
  // Code 0 means no error and gets no category.
  if (code == 0) return Error(nullptr, 0, Any(), nullptr, file, line);
  return Error(GetCategory(), code, Any(), nullptr, file, line);
}

const Error kErrorInvalidParameter = SystemError::Make(87);
const Error kErrorPathNotFound = SystemError::Make(3);
const Error kErrorTimeout = SystemError::Make(1460);

}  // namespace Filum::Util
