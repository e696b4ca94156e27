// Text form of the key-value store file: one value per line, "key<TAB>name<TAB>value",
// with backslash, tab, line feed and carriage return escaped as \\ \t \n \r. Keys are
// registry-style paths, so a key's own backslashes appear doubled in the file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kst::platform {

using KeyValueMap = std::map<std::pair<std::string, std::string>, std::string>;

struct KeyValueParseResult {
  KeyValueMap values;
  int badLines = 0;  // lines skipped because they are not three well-formed fields
};

KeyValueParseResult parseKeyValueFile(std::string_view text);
std::string formatKeyValueFile(const KeyValueMap& values);

}  // namespace kst::platform
