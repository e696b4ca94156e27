// The calling thread's last error number, in the Windows numbering the rest of the system keeps:
// platform calls that fail set it, and callers log it as the Parts log GetLastError.
#pragma once

namespace kst::platform {

// Error numbers the platform layer reports.
enum SystemError : unsigned {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorInvalidParameter = 87,
  kErrorInvalidName = 123,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorNotOwner = 288,
  kErrorInvalidWindowHandle = 1400,
  kErrorClassAlreadyExists = 1410,
  kErrorClassDoesNotExist = 1411,
  kErrorTimeout = 1460,
};

unsigned lastError();
void setLastError(unsigned error);
// The error number for an errno value.
unsigned errorFromErrno(int errnoValue);

}  // namespace kst::platform
