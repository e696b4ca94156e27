// System code texts come from the table file tables/SystemErrorCodes.tsv, turned into rows
// at build time.
#include <unordered_map>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/SystemHelpers.h"

namespace Filum::Util {
namespace {

struct CodeRow {
  int32_t code;
  const char* name;
  const char* text;
};

constexpr CodeRow kRows[] = {
#include "SystemErrorCodes.inc"
};

// The index is built on the first call, and the language makes that initialisation safe between
// threads. Its pointers lead into kRows, which lives as long as the program. If a code appears
// twice, emplace keeps the first row.
const CodeRow* FindRow(int32_t code) {
  static const std::unordered_map<int32_t, const CodeRow*> index = [] {
    std::unordered_map<int32_t, const CodeRow*> map;
    for (const CodeRow& row : kRows) map.emplace(row.code, &row);
    return map;
  }();
  auto it = index.find(code);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace

// A code without a row, or whose text is empty, is shown through HexBytes and gets no line ending.
std::string FormatSystemMessage(int32_t code) {
  const CodeRow* row = FindRow(code);
  if (row != nullptr && row->text[0] != '\0') return std::string(row->text) + "\r\n";
  return HexBytes(&code, sizeof code);
}

std::string FormatSystemMessageLine(int32_t code) {
  const CodeRow* row = FindRow(code);
  if (row != nullptr && row->text[0] != '\0') return row->text;
  return HexBytes(&code, sizeof code);
}

// Also strips line ends that the table text itself has.
std::string SystemMessageText(int32_t code) {
  std::string text = FormatSystemMessage(code);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

// Unlike the formatters, gives an empty string for an unknown code.
std::string SystemMessageOrEmpty(int32_t code) {
  const CodeRow* row = FindRow(code);
  return row != nullptr ? row->text : "";
}

std::string SystemError::TableName(int32_t code) {
  // Zero has no name here, even if the table has a row for it.
  if (code == 0) return "";
  const CodeRow* row = FindRow(code);
  return row != nullptr ? row->name : "";
}

bool CoInitializeChecked() { return true; }

}  // namespace Filum::Util
