// Small helpers on byte strings: splitting, case mapping, hexadecimal text and dumps, the
// last component of a path, and the library's version with its compatibility test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Filum::Util {

// Always at least one element: "" gives [""], "a.b." at '.' gives ["a", "b", ""].
std::vector<std::string> Split(const std::string& text, char separator);
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);

// 0..15 for 0-9, a-f, A-F; -1 for anything else.
int HexDigitValue(char c);
std::string HexEncode(const std::string& bytes, bool upperCase);
// Empty for odd lengths and for any character that is not a hexadecimal digit.
std::string HexDecode(const std::string& text);
// Ten bytes a line: "41 00 7a : A.z\n".
std::string HexDump(const std::string& bytes, bool upperCase);
// Reads HexDump's text back; empty when the text does not follow that format.
std::string HexDumpDecode(const std::string& text);

// The last component of a '/'-separated path; "." for null or empty. A path ending in '/'
// is copied into a per-thread buffer without that '/' and the result stays valid until the
// thread's next call; a copy that would not fit the buffer is refused with "" and
// kErrorInvalidParameter as the thread's last error.
const char* BaseName(const char* path);
inline constexpr size_t kBaseNameBufferSize = 261;

// "18.0.0".
const char* GetVersion();
// Dot-separated: the three version numbers, the source revision (40 hexadecimal digits),
// the build number, flavour and configuration, an empty field, then the source tree's path.
const char* GetBuildVersion();
// Both texts have at least four dot-separated fields and their first four are equal.
bool VersionMatches(const std::string& a, const std::string& b);
bool IsCompatibleVersion(const std::string& version);

}  // namespace Filum::Util
