/*
 * Copies XML text from one equals sign to the next and replaces quoted values by three asterisks
 * where the name before the sign contains one of the secret words, so userPassword="x1" id='7'
 * becomes userPassword="***" id='7'.
 */
#include "marrow/clientcore/callmanager/callmanagerbase/xml_log_mask.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

// Matches a word anywhere in the name and in any case: AccessToken counts through "token".
bool isSecretName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 5> kWords = {"password", "passwd", "credential",
                                                             "secret", "token"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.';
}

}  // namespace

// Scans name="value" / name='value' pairs; works on text that is not well-formed too, since
// that is exactly what gets logged when a parse fails.
std::string maskXmlSecrets(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  std::size_t i = 0;
  while (i < xml.size()) {
    const std::size_t eq = xml.find('=', i);
    if (eq == std::string_view::npos) break;
    std::size_t nameEnd = eq;
    while (nameEnd > i && std::isspace(static_cast<unsigned char>(xml[nameEnd - 1]))) --nameEnd;
    // Stops at i, so a name never reaches back into text already copied.
    std::size_t nameStart = nameEnd;
    while (nameStart > i && isNameChar(xml[nameStart - 1])) --nameStart;
    std::size_t q = eq + 1;
    while (q < xml.size() && std::isspace(static_cast<unsigned char>(xml[q]))) ++q;
    // Without a quote this is no attribute value; the text is copied up to the sign and the scan
    // goes on after it.
    if (q >= xml.size() || (xml[q] != '"' && xml[q] != '\'')) {
      out.append(xml.substr(i, eq + 1 - i));
      i = eq + 1;
      continue;
    }
    // Only the same kind of quote closes the value, so "it's" stays whole.
    const std::size_t close = xml.find(xml[q], q + 1);
    const std::size_t valueEnd = close == std::string_view::npos ? xml.size() : close;
    out.append(xml.substr(i, q + 1 - i));
    if (isSecretName(xml.substr(nameStart, nameEnd - nameStart))) {
      out.append("***");
    } else {
      out.append(xml.substr(q + 1, valueEnd - q - 1));
    }
    // An unclosed value runs to the end of the text and is masked or copied as a whole.
    if (close == std::string_view::npos) return out;
    out.push_back(xml[close]);
    i = close + 1;
  }
  out.append(xml.substr(i));
  return out;
}
