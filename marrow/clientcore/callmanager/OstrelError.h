// The voice library's problems as the service learns them (system_info INFO "ostrel_error").
#pragma once

#include <cstdint>
#include <string>

namespace kst_loft {

enum OstrelError : std::int32_t {
  OSTREL_DLL_NOT_LOADED = 1,
  OSTREL_UNEXPECTED_SDP_RESPONSE = 2,
};

inline const char* ostrelErrorText(std::int32_t code) {
  switch (code) {
    case OSTREL_DLL_NOT_LOADED: return "DllNotLoaded";
    case OSTREL_UNEXPECTED_SDP_RESPONSE: return "UnexpectedSdpResponse";
    default: return "unknownError";
  }
}

// The INFO primitive text: ostrel_error error_code= '2' error_msg='UnexpectedSdpResponse'.
inline std::string ostrelErrorInfoText(std::int32_t code) {
  return std::string("ostrel_error") + " error_code= '" + std::to_string(code) + "'" + " error_msg='" +
         ostrelErrorText(code) + "'";
}

}  // namespace kst_loft
