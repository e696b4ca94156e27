// Screen and application ids of screen sharing end in a backslash and a decimal number (the
// monitor or the application). The number counts only when the id holds two backslashes at
// different places.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace KST {

// The text after the last backslash of an id with two backslashes at different places.
inline std::optional<std::string_view> shareSourceNumberText(std::string_view id) {
  const std::size_t first = id.find('\\');
  const std::size_t last = id.rfind('\\');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  return id.substr(last + 1);
}

// The number of an id, read as its leading decimal digits; 0 when there is none.
inline std::uint32_t shareSourceNumber(std::string_view id) {
  const std::optional<std::string_view> text = shareSourceNumberText(id);
  if (!text) return 0;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  return error == std::errc() ? value : 0;
}

}  // namespace KST
