/*
 * Sets up the error category for general utility failures and the constants that belong to it. The
 * category is created and registered on first use, so constants defined during static
 * initialization can already rely on it. New codes are added to that same category object at run
 * time through Register.
 */
#include <iostream>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {
StaticInit gStaticInit("FilumUtil/src/UtilError", __LINE__);
}

// The static local runs the lambda once, even when several threads arrive together. The object is
// not deleted here, so errors that point to it stay usable during shutdown.
const ErrorCategory* UtilError::GetCategory() {
  static Category* category = [] {
    auto* created = new Category();
    ErrorCategory::Register(created);
    return created;
  }();
  return category;
}

// Doesn't check that the code was registered.
Error UtilError::Make(int32_t code) { return Error(GetCategory(), code); }

// Returns kNoError after a message on cerr if the category can't take new codes, so the result has
// to be checked before it is used as an error.
Error UtilError::Register(int32_t code, const std::string& symbol, const std::string& description) {
  const ErrorCategory* category = GetCategory();
  auto* registered = dynamic_cast<const RegisteredErrorCategoryImpl<UtilError>*>(category);
  if (registered == nullptr) {
    std::cerr << "Trying to register errors with a category: " << category->GetName()
              << " that does not support registration\n\n";
    return kNoError;
  }
  // GetCategory hands out a const pointer, but the object was created non-const, so changing it
  // through the cast is allowed.
  return const_cast<RegisteredErrorCategoryImpl<UtilError>*>(registered)->RegisterCode(code, symbol, description);
}

// Puts a cause beneath a constant and keeps the constant's own file and line. The category is this
// one whatever the constant's was, so only UtilError constants make sense here. Code 0 gets no
// category.
Error UtilError::WithCause(const Error& constant, const Error& cause) {
  return Error(constant.Code() != 0 ? GetCategory() : nullptr, constant.Code(), Any(), &cause, constant.File(),
               constant.Line());
}

// The codes must stay distinct within the category. Constants in this file are initialized from
// top to bottom, but the order relative to other source files is not fixed, so static initializers
// elsewhere can't count on them.
const Error UtilError::UNDEFINED = MakeRegistered(1, "UNDEFINED", "Undefined util error");
const Error UtilError::UNREACHABLE = MakeRegistered(2, "UNREACHABLE", "Execution reached un-expected conditional");
const Error UtilError::NODATA = MakeRegistered(3, "NODATA", "No data available");
const Error UtilError::UNINITIALIZED = MakeRegistered(4, "UNINITIALIZED", "Object not yet initialized");
const Error UtilError::ALREADY_INITIALIZED = MakeRegistered(5, "ALREADY_INITIALIZED", "Object already initialized");
const Error UtilError::ALREADY_DESTROYED = MakeRegistered(6, "ALREADY_DESTROYED", "Object already destroyed");
const Error UtilError::NO_EFFECT = MakeRegistered(7, "NO_EFFECT", "Operation had no effect");
const Error UtilError::DUPLICATE_ENTRY = MakeRegistered(8, "DUPLICATE_ENTRY", "Duplicate entry");
const Error UtilError::NO_ENTRY = MakeRegistered(9, "NO_ENTRY", "No entry");
const Error UtilError::MAX_ENTRIES = MakeRegistered(10, "MAX_ENTRIES", "Maximum entries");
const Error UtilError::INSUFFICIENT_RESOURCES = MakeRegistered(11, "INSUFFICIENT_RESOURCES", "Insufficient resources");
const Error UtilError::RESOURCE_IN_USE = MakeRegistered(12, "RESOURCE_IN_USE", "Resource in use");
// UDPSocket::Wait uses this with the socket's own INTR error as the cause.
const Error UtilError::INTERRUPTED = MakeRegistered(13, "INTERRUPTED", "Interrupted function call");
const Error UtilError::UNSUPPORTED = MakeRegistered(14, "UNSUPPORTED", "Operation not supported");
const Error UtilError::END_OF_FILE = MakeRegistered(15, "END_OF_FILE", "End of file");
const Error UtilError::IS_DIR = MakeRegistered(16, "IS_DIR", "Directory not expected");
const Error UtilError::IS_FILE = MakeRegistered(17, "IS_FILE", "File not expected");
const Error UtilError::NO_DIR = MakeRegistered(18, "NO_DIR", "Directory missing");
const Error UtilError::NO_FILE = MakeRegistered(19, "NO_FILE", "File missing");
const Error UtilError::CANCELED = MakeRegistered(20, "CANCELED", "Operation canceled");
const Error UtilError::INVALID_VALUE = MakeRegistered(21, "INVALID_VALUE", "Invalid argument");
const Error UtilError::BAD_FILE = MakeRegistered(22, "BAD_FILE", "File missing or contains invalid data");
const Error UtilError::STILL_RUNNING =
    MakeRegistered(23, "STILL_RUNNING", "Unable to obtain a result while the operation is still running");
const Error UtilError::ABNORMAL_TERMINATION = MakeRegistered(24, "ABNORMAL_TERMINATION", "Abnormal termination");
const Error UtilError::IS_CHILD = MakeRegistered(25, "IS_CHILD", "Is the child process");
const Error UtilError::PIDFILE = MakeRegistered(26, "PIDFILE", "Daemonization filed to create pidfile");

}  // namespace Filum::Util
