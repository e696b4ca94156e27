// Base64 with the alphabet and padding of RFC 4648 section 4; the encoders write no
// line breaks. Every failure throws OVC::Exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace OVC::Base64 {

// 4 * ((count + 2) / 3).
size_t EncodedLength(size_t count);
void Encode(const uint8_t* bytes, size_t count, std::string& out);
// A new zero-terminated array; the caller releases it with delete[].
char* EncodeToCString(const uint8_t* bytes, size_t count);
// The encoding of the stream's next `count` bytes, read in pieces of at most 300 bytes,
// as a new zero-terminated array (delete[]). A stream that runs short throws.
char* EncodeStream(std::istream& stream, size_t count);
// Replaces out with the decoded bytes. White space between characters and at the end is
// skipped; anything after a group with padding, or outside the alphabet, throws.
void Decode(std::string_view text, std::string& out);

}  // namespace OVC::Base64
