/*
 * Turns a key-value map into escaped text and back. Formatting escapes each field before adding
 * the separators, so parsing can split on raw line feeds and tabs first and unescape each field
 * afterwards. A malformed line is counted and skipped, and the rest still loads.
 */
#include "platform/KeyValueFile.h"

#include <optional>
#include <vector>

namespace kst::platform {
namespace {

void appendEscaped(std::string& out, std::string_view field) {
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

std::optional<std::string> unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A lone backslash at the end has nothing to escape, so the field is rejected; without this
    // check the next read would run past the view.
    if (i + 1 >= field.size()) return std::nullopt;
    switch (field[++i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

KeyValueParseResult parseKeyValueFile(std::string_view text) {
  KeyValueParseResult result;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, which would yield the same text
    // again and loop forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      fields.push_back(
          line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // Empty fields count too: "a<TAB><TAB>" gives "a", "" and "", which is a valid entry with an
    // empty name and value.
    if (fields.size() != 3) {
      ++result.badLines;
      continue;
    }
    auto key = unescape(fields[0]);
    auto name = unescape(fields[1]);
    auto value = unescape(fields[2]);
    if (!key || !name || !value || key->empty()) {
      ++result.badLines;
      continue;
    }
    // When a key and name pair repeats, the last line wins.
    result.values[{std::move(*key), std::move(*name)}] = std::move(*value);
  }
  return result;
}

std::string formatKeyValueFile(const KeyValueMap& values) {
  std::string out;
  for (const auto& [keyName, value] : values) {
    appendEscaped(out, keyName.first);
    out += '\t';
    appendEscaped(out, keyName.second);
    out += '\t';
    appendEscaped(out, value);
    out += '\n';
  }
  return out;
}

}  // namespace kst::platform
