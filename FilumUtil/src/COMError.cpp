/*
 * Carries HRESULT codes as errors, with an optional reference-counted ErrorInfo as payload that
 * supplies description, source and help data. A thread-local slot passes such an object from the
 * failing call to FromInterface, which moves it into the error. COMErrorData owns one reference
 * per instance, and the category reads the object when it builds messages, details and
 * comparisons. Codes without an object fall back to the system text.
 */
#include <cstdio>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/SystemHelpers.h"

namespace Filum::Util::Win32 {
namespace {

StaticInit gStaticInit("FilumUtil/src/COMError", __LINE__);

// Holds one reference of its own while it is not null.
thread_local ErrorInfo* tThreadErrorInfo = nullptr;

ErrorInfo* InfoOf(const Error& error) {
  const COMErrorData* data = error.Payload().Get<COMErrorData>();
  return data != nullptr ? data->Info() : nullptr;
}

}  // namespace

void SetThreadErrorInfo(ErrorInfo* info) {
  // AddRef comes before Release so that setting the object already in the slot cannot drop its
  // last reference in between.
  if (info != nullptr) info->AddRef();
  if (tThreadErrorInfo != nullptr) tThreadErrorInfo->Release();
  tThreadErrorInfo = info;
}

// Hands the slot's reference to the caller without touching the count; a second call returns null
// until a new object is set.
ErrorInfo* TakeThreadErrorInfo() {
  ErrorInfo* info = tThreadErrorInfo;
  tThreadErrorInfo = nullptr;
  return info;
}

// With addRef false the holder adopts the caller's reference and will release it.
COMErrorData::COMErrorData(ErrorInfo* info, bool addRef) : info_(info) {
  if (info_ != nullptr && addRef) info_->AddRef();
}

COMErrorData::COMErrorData(const COMErrorData& other) : info_(other.info_) {
  if (info_ != nullptr) info_->AddRef();
}

COMErrorData& COMErrorData::operator=(const COMErrorData& other) {
  // Taking the new reference first makes self-assignment work: a count of 1 goes to 2 and back to
  // 1, never to 0.
  if (other.info_ != nullptr) other.info_->AddRef();
  if (info_ != nullptr) info_->Release();
  info_ = other.info_;
  return *this;
}

COMErrorData::~COMErrorData() {
  if (info_ != nullptr) info_->Release();
}

std::string COMError::Category::Message(const Error& error) const {
  std::u16string description;
  ErrorInfo* info = InfoOf(error);
  if (info != nullptr && info->GetDescription(&description)) return WideToUtf8(description);
  std::string system = FormatSystemMessageLine(error.Code());
  if (!system.empty()) return system;
  return "Unknown HRESULT (" + CodeString(error) + ")";
}

// Empty texts, a zero help context and an all-zero GUID are left out, so an object that knows
// nothing adds nothing.
std::string COMError::Category::Detail(const Error& error) const {
  ErrorInfo* info = InfoOf(error);
  if (info == nullptr) return "";
  std::string detail;
  std::u16string text;
  if (info->GetHelpFile(&text) && !text.empty()) detail += " : " + WideToUtf8(text);
  text.clear();
  if (info->GetSource(&text) && !text.empty()) detail += " : " + WideToUtf8(text);
  uint32_t context = 0;
  if (info->GetHelpContext(&context) && context != 0) detail += " : " + std::to_string(context);
  Guid guid;
  if (info->GetGUID(&guid)) {
    bool zero = guid.Data1 == 0 && guid.Data2 == 0 && guid.Data3 == 0;
    for (uint8_t b : guid.Data4) zero = zero && b == 0;
    if (!zero) {
      char buffer[64];
      snprintf(buffer, sizeof buffer, "%08x:%04x:%04x:", guid.Data1, guid.Data2, guid.Data3);
      detail += buffer;
      detail += HexBytes(guid.Data4, sizeof guid.Data4);
    }
  }
  return detail;
}

std::string COMError::Category::CodeName(const Error& error) const {
  // Failure codes are negative as int32_t (E_FAIL is -2147467259), so the cast is needed to match
  // the unsigned labels.
  switch (static_cast<uint32_t>(error.Code())) {
    case 0x00000000u: return "S_OK";
    case 0x80004001u: return "E_NOTIMPL";
    case 0x80004002u: return "E_NOINTERFACE";
    case 0x80004003u: return "E_POINTER";
    case 0x80004004u: return "E_ABORT";
    case 0x80004005u: return "E_FAIL";
    case 0x8000FFFFu: return "E_UNEXPECTED";
    case 0x80070005u: return "E_ACCESSDENIED";
    case 0x80070006u: return "E_HANDLE";
    case 0x8007000Eu: return "E_OUTOFMEMORY";
    case 0x80070057u: return "E_INVALIDARG";
    default: return "";
  }
}

std::string COMError::Category::CodeString(const Error& error) const {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "0x%08x", static_cast<uint32_t>(error.Code()));
  return buffer;
}

// Errors with an object sort before those without, and descriptions sort in descending order: "a"
// against "b" gives 1. A description that cannot be read counts as empty.
int COMError::Category::ComparePayload(const Error& a, const Error& b) const {
  ErrorInfo* infoA = InfoOf(a);
  ErrorInfo* infoB = InfoOf(b);
  if (infoA == nullptr && infoB == nullptr) return 0;
  if (infoA == nullptr) return 1;
  if (infoB == nullptr) return -1;
  std::u16string textA, textB;
  if (!infoA->GetDescription(&textA)) textA.clear();
  if (!infoB->GetDescription(&textB)) textB.clear();
  if (textA == textB) return 0;
  return textA < textB ? 1 : -1;
}

const ErrorCategory* COMError::GetCategory() {
  static Category* category = [] {
    auto* created = new Category();
    ErrorCategory::Register(created);
    return created;
  }();
  return category;
}

Error COMError::Make(int32_t hresult, ErrorInfo* info, bool addRef) {
  // This local holder releases its reference on return; with addRef false that is the one the
  // caller passed in, which the caller must not release again.
  COMErrorData data(info, addRef);
  return Error(GetCategory(), hresult, Any::Of(data));
}

Error COMError::FromInterface(int32_t hresult, SupportErrorInfo* object, const Guid& iid) {
  ErrorInfo* info = nullptr;
  // The slot is emptied only if the object vouches for this interface; otherwise a pending object
  // stays there and the error carries none. Make gets addRef false because the taken reference is
  // already ours.
  if (object != nullptr && object->InterfaceSupportsErrorInfo(iid)) info = TakeThreadErrorInfo();
  return Make(hresult, info, false);
}

bool COMError::GetInfo(const Error& error, int32_t* hresult, ErrorInfo** info) {
  if (error.Category() != GetCategory()) return false;
  const COMErrorData* data = error.Payload().Get<COMErrorData>();
  if (data == nullptr) return false;
  *hresult = error.Code();
  // The pointer is lent without an AddRef, so a caller that keeps it beyond the error's life must
  // add its own reference. When the method returns false, neither output is written.
  if (info != nullptr) *info = data->Info();
  return true;
}

const Error COMError::S_OK = Make(0);
const Error COMError::E_NOTIMPL = Make(static_cast<int32_t>(0x80004001u));
const Error COMError::E_NOINTERFACE = Make(static_cast<int32_t>(0x80004002u));
const Error COMError::E_POINTER = Make(static_cast<int32_t>(0x80004003u));
const Error COMError::E_ABORT = Make(static_cast<int32_t>(0x80004004u));
const Error COMError::E_FAIL = Make(static_cast<int32_t>(0x80004005u));
const Error COMError::E_UNEXPECTED = Make(static_cast<int32_t>(0x8000FFFFu));
const Error COMError::E_ACCESSDENIED = Make(static_cast<int32_t>(0x80070005u));
const Error COMError::E_HANDLE = Make(static_cast<int32_t>(0x80070006u));
const Error COMError::E_OUTOFMEMORY = Make(static_cast<int32_t>(0x8007000Eu));
const Error COMError::E_INVALIDARG = Make(static_cast<int32_t>(0x80070057u));

}  // namespace Filum::Util::Win32
