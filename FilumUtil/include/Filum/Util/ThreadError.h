// The calling thread's last error, the static error constants callers compare it with, and
// the standard-error reports of failures that should not happen.
#pragma once

#include <cstdint>

#include "Filum/Util/Error.h"

namespace Filum::Util {

extern const Error kNoError;
extern const Error kErrorInvalidParameter;  // System 87
extern const Error kErrorPathNotFound;      // System 3
extern const Error kErrorTimeout;           // System 1460

bool SetThreadError(const Error& error);
bool SetThreadError(const ErrorCategory* category, int32_t code, const char* file, uint32_t line);
bool GetThreadError(Error& out);

void ReportUnexpectedError(Error error, const char* file, uint32_t line, const char* context);
void ReportUnexpectedSystemError(uint32_t code, const char* file, uint32_t line, const char* callName);

}  // namespace Filum::Util
