// The library's error category families: System (Windows error numbering), Util (the
// library's own conditions), Socket (WSA numbering), AddrInfo (name resolution),
// Win32Errno (C runtime errno numbering) and COM (HRESULTs with their error-info object).
#pragma once

#include <cstdint>
#include <string>

#include "Filum/Util/Error.h"

namespace Filum::Util {

struct SystemError {
  class Category : public ErrorCategoryImpl<SystemError> {
   public:
    Category() : ErrorCategoryImpl("System", false) {}
    std::string Message(const Error& error) const override;
    std::string CodeName(const Error& error) const override;
  };
  static const ErrorCategory* GetCategory();
  // Code 0 gives the success value (keeping the location).
  static Error Make(int32_t code, const char* file = nullptr, uint32_t line = 0);
  // The System table's name of a code, "" when it has none (0 included).
  static std::string TableName(int32_t code);
};

struct UtilError {
  class Category : public RegisteredErrorCategoryImpl<UtilError> {
   public:
    Category() : RegisteredErrorCategoryImpl("Util", false) {}
  };
  static const ErrorCategory* GetCategory();
  static Error Make(int32_t code);
  static Error Register(int32_t code, const std::string& symbol, const std::string& description);
  static Error MakeRegistered(int32_t code, const std::string& symbol, const std::string& description) {
    return Register(code, symbol, description);
  }
  // The constant's code, file and line with the cause attached.
  static Error WithCause(const Error& constant, const Error& cause);

  static const Error UNDEFINED, UNREACHABLE, NODATA, UNINITIALIZED, ALREADY_INITIALIZED, ALREADY_DESTROYED,
      NO_EFFECT, DUPLICATE_ENTRY, NO_ENTRY, MAX_ENTRIES, INSUFFICIENT_RESOURCES, RESOURCE_IN_USE, INTERRUPTED,
      UNSUPPORTED, END_OF_FILE, IS_DIR, IS_FILE, NO_DIR, NO_FILE, CANCELED, INVALID_VALUE, BAD_FILE,
      STILL_RUNNING, ABNORMAL_TERMINATION, IS_CHILD, PIDFILE;
};

struct SocketError {
  class Category : public ErrorCategoryImpl<SocketError> {
   public:
    Category() : ErrorCategoryImpl("Socket", false) {}
    std::string Message(const Error& error) const override;
    std::string CodeName(const Error& error) const override { return ""; }
  };
  static const ErrorCategory* GetCategory();
  static Error Make(int32_t code, const char* file = nullptr, uint32_t line = 0);

  static const Error INTR, INPROGRESS, NOTSOCK, INVAL, WOULDBLOCK, AFNOSUPPORT, ADDRINUSE, NETUNREACH, NETRESET,
      CONNABORTED, CONNRESET, NOTCONN, TIMEDOUT, CONNREFUSED;
};

struct AddrInfoError {
  class Category : public ErrorCategoryImpl<AddrInfoError> {
   public:
    Category() : ErrorCategoryImpl("AddrInfo", false) {}
    std::string Message(const Error& error) const override;
    std::string CodeName(const Error& error) const override;
  };
  static const ErrorCategory* GetCategory();
  static Error Make(int32_t code, const char* file = nullptr, uint32_t line = 0);
  static Error WithCause(const Error& constant, const Error& cause);

  static const Error MEMORY, BADFLAGS, SOCKTYPE, FAMILY, ADDRFAMILY, SERVICE, NONAME, AGAIN, FAIL;
};

// Carries C runtime errno values in the Windows C runtime's numbering.
struct Win32ErrnoError {
  class Category : public ErrorCategoryImpl<Win32ErrnoError> {
   public:
    Category() : ErrorCategoryImpl("Win32Errno", false) {}
    std::string Message(const Error& error) const override;
    std::string CodeName(const Error& error) const override;
  };
  static const ErrorCategory* GetCategory();
  static Error Make(int32_t code, const char* file = nullptr, uint32_t line = 0);
  // This platform's errno value in the category's numbering (0 when it has no counterpart
  // other than "EOTHER", which is then used).
  static int32_t FromErrno(int errnoValue);
};

namespace Win32 {

struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
};

// The error-info object that may accompany an HRESULT: a counted reference whose parts
// may each fail to be read.
class ErrorInfo {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  virtual bool GetDescription(std::u16string* out) = 0;
  virtual bool GetHelpFile(std::u16string* out) = 0;
  virtual bool GetSource(std::u16string* out) = 0;
  virtual bool GetHelpContext(uint32_t* out) = 0;
  virtual bool GetGUID(Guid* out) = 0;

 protected:
  virtual ~ErrorInfo() = default;
};

// Implemented by objects that say for which interfaces they leave error information.
class SupportErrorInfo {
 public:
  virtual bool InterfaceSupportsErrorInfo(const Guid& iid) = 0;

 protected:
  virtual ~SupportErrorInfo() = default;
};

// The calling thread's pending error-info object. Set adds a reference; Take hands the
// thread's reference to the caller and clears it.
void SetThreadErrorInfo(ErrorInfo* info);
ErrorInfo* TakeThreadErrorInfo();

class COMErrorData {
 public:
  explicit COMErrorData(ErrorInfo* info, bool addRef);
  COMErrorData(const COMErrorData& other);
  COMErrorData& operator=(const COMErrorData& other);
  ~COMErrorData();
  ErrorInfo* Info() const { return info_; }

 private:
  ErrorInfo* info_;
};

struct COMError {
  class Category : public ErrorCategoryImpl<COMError> {
   public:
    Category() : ErrorCategoryImpl("COM", true) {}
    std::string Message(const Error& error) const override;
    std::string Detail(const Error& error) const override;
    std::string CodeName(const Error& error) const override;
    std::string CodeString(const Error& error) const override;
    int ComparePayload(const Error& a, const Error& b) const override;
  };
  static const ErrorCategory* GetCategory();
  // Code 0 stays a COM error. With addRef false the error takes over the caller's reference.
  static Error Make(int32_t hresult, ErrorInfo* info = nullptr, bool addRef = false);
  static Error FromInterface(int32_t hresult, SupportErrorInfo* object, const Guid& iid);
  static bool GetInfo(const Error& error, int32_t* hresult, ErrorInfo** info = nullptr);

  static const Error S_OK, E_NOTIMPL, E_NOINTERFACE, E_POINTER, E_ABORT, E_FAIL, E_UNEXPECTED, E_ACCESSDENIED,
      E_HANDLE, E_OUTOFMEMORY, E_INVALIDARG;
};

}  // namespace Win32
}  // namespace Filum::Util
