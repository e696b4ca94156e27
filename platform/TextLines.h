// Walks a text line by line without copying; the last line need not end with '\n'.
#pragma once

#include <string_view>

namespace kst::platform {

template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace kst::platform
