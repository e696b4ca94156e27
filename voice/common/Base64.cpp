/*
 * Converts bytes to padded Base64 text and back. The encoders for a string, a new C string and a
 * stream size their result with EncodedLength and share EncodeInto, which checks no bounds and
 * adds no terminator. Decode looks characters up in a table built at compile time, skips white
 * space and replaces its output only once the whole text has proved valid.
 */
#include "voice/common/Base64.h"

#include <array>
#include <cctype>
#include <memory>

#include "voice/common/Exception.h"

namespace OVC::Base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr int kInvalid = -1;
// Kept apart from kInvalid because an equals sign is legal but has no value; both are negative and
// can't collide with 0 to 63.
constexpr int kPadValue = -2;
// Stream pieces are a multiple of three bytes, so their encodings join without padding.
constexpr size_t kStreamPiece = 300;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (int8_t& value : table) value = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  table[static_cast<uint8_t>(kPad)] = kPadValue;
  return table;
}
constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

// isspace is undefined for negative values, which a plain char above 127 can have.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Writes EncodedLength(count) characters at out.
void EncodeInto(const uint8_t* bytes, size_t count, char* out) {
  // Three bytes become four 6-bit indexes: 4D 61 6E gives 19, 22, 5 and 46, the text TWFu.
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint8_t x = bytes[i], y = bytes[i + 1], z = bytes[i + 2];
    *out++ = kAlphabet[x >> 2];
    *out++ = kAlphabet[((x & 3) << 4) | (y >> 4)];
    *out++ = kAlphabet[((y & 15) << 2) | (z >> 6)];
    *out++ = kAlphabet[z & 63];
  }
  // Missing low bits are filled with zeros: 4D 61 gives TWE= and a lone 4D gives TQ==.
  if (count - i == 2) {
    uint8_t x = bytes[i], y = bytes[i + 1];
    *out++ = kAlphabet[x >> 2];
    *out++ = kAlphabet[((x & 3) << 4) | (y >> 4)];
    *out++ = kAlphabet[(y & 15) << 2];
    *out++ = kPad;
  } else if (count - i == 1) {
    uint8_t x = bytes[i];
    *out++ = kAlphabet[x >> 2];
    *out++ = kAlphabet[(x & 3) << 4];
    *out++ = kPad;
    *out++ = kPad;
  }
}

}  // namespace

// Rounds up to whole groups: 3 bytes need 4 characters, 4 bytes need 8, and none need 0.
size_t EncodedLength(size_t count) { return 4 * ((count + 2) / 3); }

void Encode(const uint8_t* bytes, size_t count, std::string& out) {
  out.resize(EncodedLength(count));
  EncodeInto(bytes, count, out.data());
}

char* EncodeToCString(const uint8_t* bytes, size_t count) {
  size_t length = EncodedLength(count);
  auto text = std::make_unique<char[]>(length + 1);
  EncodeInto(bytes, count, text.get());
  text[length] = '\0';
  // The caller owns the array and must release it with delete[].
  return text.release();
}

// Reads exactly count bytes. A shorter stream throws, and both arrays are freed on the way out.
char* EncodeStream(std::istream& stream, size_t count) {
  size_t length = EncodedLength(count);
  auto text = std::make_unique<char[]>(length + 1);
  auto piece = std::make_unique<uint8_t[]>(kStreamPiece);
  char* out = text.get();
  for (size_t left = count; left > 0;) {
    size_t asked = left < kStreamPiece ? left : kStreamPiece;
    stream.read(reinterpret_cast<char*>(piece.get()), static_cast<std::streamsize>(asked));
    if (static_cast<size_t>(stream.gcount()) != asked)
      throw Exception("Can not get data to Base64 encode from stream.");
    EncodeInto(piece.get(), asked, out);
    // A full piece of 300 bytes fills 400 characters; only the last piece can end in padding.
    out += EncodedLength(asked);
    left -= asked;
  }
  text[length] = '\0';
  return text.release();
}

void Decode(std::string_view text, std::string& out) {
  size_t end = text.size();
  while (end > 0 && IsSpace(text[end - 1])) --end;
  // Left in place, a final newline would start a new group that finds no characters and throws.
  text = text.substr(0, end);

  std::string bytes;
  // An upper bound of three bytes for four characters; white space and padding make the real count
  // smaller.
  bytes.resize(text.size() * 3 / 4);
  size_t produced = 0;
  // Counts down once per equals sign over the whole text: after a padded group no
  // further group may follow.
  int pad = 3;
  size_t pos = 0;
  while (pos < text.size()) {
    // In TQ==TWFu the first group lowers pad to 1, so the second one throws here.
    if (pad != 3) throw Exception("Can not decode base64 encoded string. Invalid character after end of input data.");
    int values[4];
    for (int& value : values) {
      while (pos < text.size() && IsSpace(text[pos])) ++pos;
      // Past the end stands for the text's terminating zero, which is not in the alphabet.
      int decoded = pos < text.size() ? kDecodeTable[static_cast<uint8_t>(text[pos])] : kInvalid;
      ++pos;
      if (decoded == kInvalid)
        throw Exception("Can not decode base64 encoded string. Invalid character in input data.");
      if (decoded == kPadValue) {
        --pad;
        // The place of an equals sign counts as zero bits in the shifts below.
        decoded = 0;
      }
      value = decoded;
    }
    // A group of four equals signs carries no data.
    if (pad == -1) continue;
    // For TQ== the values 19 and 16 give 76 | 1 = 77, the byte 4D.
    bytes[produced++] = static_cast<char>((values[0] << 2) | (values[1] >> 4));
    // One equals sign leaves pad at 2 and yields two bytes; two leave it at 1 and yield just the
    // first.
    if (pad > 1) bytes[produced++] = static_cast<char>(((values[1] << 4) | (values[2] >> 2)) & 0xFF);
    if (pad > 2) bytes[produced++] = static_cast<char>(((values[2] << 6) | values[3]) & 0xFF);
  }
  bytes.resize(produced);
  // Assigned last, so a throw leaves out unchanged, and text may even be a view of out.
  out = std::move(bytes);
}

}  // namespace OVC::Base64
