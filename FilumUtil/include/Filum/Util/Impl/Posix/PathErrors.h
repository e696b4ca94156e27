// The file layer reports the Windows codes callers compare with. POSIX has one ENOENT where
// Windows tells a missing file (2) from a missing parent directory (3); this restores that.
#pragma once

#include <cstdint>
#include <string>

namespace Filum::Util::Posix {

inline constexpr int32_t kCodeFileNotFound = 2;
inline constexpr int32_t kCodePathNotFound = 3;
inline constexpr int32_t kCodeAccessDenied = 5;
inline constexpr int32_t kCodeNoMoreFiles = 18;
inline constexpr int32_t kCodeFileExists = 80;
inline constexpr int32_t kCodeInvalidParameter = 87;
inline constexpr int32_t kCodeNegativeSeek = 131;
inline constexpr int32_t kCodeAlreadyExists = 183;
inline constexpr int32_t kCodeDirectory = 267;

// errno of a call on path in the Windows numbering; ENOENT becomes 3 when the path's parent
// directory is missing too.
int32_t PathErrorCode(const std::string& path, int errnoValue);

}  // namespace Filum::Util::Posix
