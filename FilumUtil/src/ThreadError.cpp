/*
 * Keeps a last error for each thread and writes reports of unexpected errors to standard error.
 * The slot behind it belongs to StaticInit and is null before start-up and after the last release,
 * so the setters and the getter return false then. Callers that need an error in hand use
 * FromThreadError, which substitutes one when nothing can be read.
 */
#include "Filum/Util/ThreadError.h"

#include <iostream>
#include <sstream>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/SystemHelpers.h"
#include "Filum/Util/ThreadLocalStorage.h"

namespace Filum::Util {

// Constant-initialised, so initialisers in other source files can compare against it in any order.
constinit const Error kNoError;

bool SetThreadError(const Error& error) {
  ThreadLocal<Error>* slot = StaticInit::LastErrorSlot();
  if (slot == nullptr) return false;
  return slot->Set(error);
}

bool SetThreadError(const ErrorCategory* category, int32_t code, const char* file, uint32_t line) {
  return SetThreadError(Error(category, code, Any(), nullptr, file, line));
}

bool GetThreadError(Error& out) {
  ThreadLocal<Error>* slot = StaticInit::LastErrorSlot();
  if (slot == nullptr) return false;
  return slot->Get(out);
}

Error Error::FromThreadError() {
  // Without a slot the result carries code 1 rather than 0, though no category.
  if (StaticInit::LastErrorSlot() == nullptr) return Error(nullptr, 1);
  Error error;
  if (GetThreadError(error)) return error;
  return kErrorInvalidParameter;
}

void ReportUnexpectedError(Error error, const char* file, uint32_t line, const char* context) {
  std::ostringstream text;
  text << "Unexpected error: " << error.ToString();
  if (context != nullptr) text << "\n" << context;
  if (file != nullptr) text << "\n" << file;
  if (line != 0) text << "\n" << line;
  std::cerr << text.str() << std::endl;
}

void ReportUnexpectedSystemError(uint32_t code, const char* file, uint32_t line, const char* callName) {
  std::ostringstream text;
  text << "Unexpected system error: " << code << " : "
       << SystemMessageText(static_cast<int32_t>(code));
  if (callName != nullptr) text << "\n" << callName;
  if (file != nullptr) text << "\n" << file;
  if (line != 0) text << "\n" << line;
  std::cerr << text.str() << std::endl;
}

}  // namespace Filum::Util
