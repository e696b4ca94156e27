// Fixed beginnings of the names of the library's temporary files. Each ends in a full stop so
// the rest of the name reads as a kind ("global.", "statedump.") followed by six random letters.
#pragma once

namespace OVCL {

// Log files and state-dump entry files in the temporary directory, e.g. "ovcl.global.abcdef";
// earlier runs' global logs are found again by this prefix.
inline constexpr const char LogFilePrefix[] = "ovcl.";

// Zip archives of a state dump being written in the temporary directory.
inline constexpr const char StateDumpArchivePrefix[] = "ovcl_dump.";

}  // namespace OVCL
