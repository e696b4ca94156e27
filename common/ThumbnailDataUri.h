// Thumbnails for the page: 32-bit pixels as a PNG data address. The plug-in's desktop utilities
// and the call manager's screen and application lists both make them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// "data:image/png;base64," and the PNG of 32-bit BGRA pixels (top-down rows, no padding);
// empty text when the pixels do not fill width x height or encoding fails.
std::string windowThumbnailToDataUri(std::span<const std::uint8_t> bgra, std::int32_t width,
                                     std::int32_t height);
// Base64 of the bytes: standard alphabet, "=" padding, no line breaks.
std::string base64_encode(const std::uint8_t* bytes, std::size_t length);
