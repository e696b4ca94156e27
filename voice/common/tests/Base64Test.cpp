/*
 * Tests Base64 encoding and decoding against known vectors, all byte values, white space,
 * malformed text and streams. Small helpers wrap the calls and start with a filled output string,
 * so that each use also shows what happens to earlier content. The stream test watches the size of
 * each read through its own buffer class.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "voice/common/Base64.h"
#include "voice/common/Exception.h"

namespace OVC {
namespace {

const std::string kInvalidCharacter = "Can not decode base64 encoded string. Invalid character in input data.";
const std::string kAfterEnd = "Can not decode base64 encoded string. Invalid character after end of input data.";

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Encoded(const std::string& bytes) {
  // The old content must vanish; an encoder that appended would leave "stale" in front.
  std::string out = "stale";
  Base64::Encode(Bytes(bytes), bytes.size(), out);
  return out;
}

std::string Decoded(const std::string& text) {
  std::string out = "stale";
  Base64::Decode(text, out);
  return out;
}

// Returns the error message, or "no error" when decoding succeeds, so a missing throw shows up as
// a text mismatch in the caller.
std::string DecodeError(const std::string& text) {
  std::string out = "kept";
  try {
    Base64::Decode(text, out);
  } catch (const Exception& caught) {
    EXPECT_EQ(out, "kept") << "a failed decode must leave the output alone";
    return caught.GetMessage();
  }
  return "no error";
}

// RFC 4648 section 10.
TEST(OvcBase64, RfcVectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(Encoded(bytes), text);
    // EncodedLength leaves out the terminating zero that EncodeToCString adds.
    EXPECT_EQ(Base64::EncodedLength(bytes.size()), text.size());
    std::unique_ptr<char[]> c(Base64::EncodeToCString(Bytes(bytes), bytes.size()));
    EXPECT_EQ(std::string(c.get()), text);
    EXPECT_EQ(Decoded(text), bytes);
  }
}

TEST(OvcBase64, EveryByteValueRoundTripsAndUsesTheStandardAlphabet) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string text = Encoded(all);
  EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
  // 256 bytes are 85 groups of three and one byte over: FC FD FE gives "/P3+", and the lone FF
  // gives "/w==". Both non-alphanumeric characters of the alphabet are thus covered.
  EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
  EXPECT_EQ(Decoded(text), all);
}

TEST(OvcBase64, DecodingSkipsWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"YWJj\n  ", "abc"},
      {" Y W\tJ\r\nj", "abc"},
      {"Zm9v\nYmFy\n", "foobar"},
      {" \t\r\n ", ""},
      {"", ""},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(Decoded(text), bytes) << text;
}

TEST(OvcBase64, PaddingAndInvalidInput) {
  // One equals sign: two bytes; two or three: one byte; its place in the group is not checked.
  EXPECT_EQ(Decoded("Zm8="), "fo");
  EXPECT_EQ(Decoded("Zg=="), "f");
  // Z stands for 25, or 011001 in bits; shifted up by two, with zeros filled in, it makes the byte
  // 0x64.
  EXPECT_EQ(Decoded("Z==="), std::string(1, static_cast<char>(0x64)));
  EXPECT_EQ(Decoded("===="), "");

  // Covers data after a padded group, incomplete last groups and foreign characters, among them
  // the '-' and '_' of the URL alphabet. The explicit length of 4 keeps the zero byte inside the
  // string instead of ending it there.
  const std::pair<std::string, std::string> errors[] = {
      {"Zg==Zm9v", kAfterEnd},   {"Zm8=Zg==", kAfterEnd}, {"Zg== Zm9v", kAfterEnd},
      {"YWJ", kInvalidCharacter}, {"YW*j", kInvalidCharacter}, {"Zm9vY", kInvalidCharacter},
      {std::string("YW\0j", 4), kInvalidCharacter}, {"YWJj-_==", kInvalidCharacter},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(DecodeError(text), message) << text;
}

TEST(OvcBase64, StreamEncodingReadsPiecesAndFailsWhenShort) {
  std::string data(700, '\0');
  // The step of 7 runs through all 256 byte values before repeating, so the pieces at 0, 300 and
  // 600 begin differently and a swapped or repeated piece would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);

  // Counts the pieces the encoder asks for.
  struct CountingBuffer : std::stringbuf {
    using std::stringbuf::stringbuf;
    std::vector<std::streamsize> asks;
    // istream::read arrives here through sgetn, so each entry is the size of one request.
    std::streamsize xsgetn(char* s, std::streamsize n) override {
      asks.push_back(n);
      return std::stringbuf::xsgetn(s, n);
    }
  };
  CountingBuffer buffer(data);
  std::istream stream(&buffer);
  std::unique_ptr<char[]> text(Base64::EncodeStream(stream, 700));
  EXPECT_EQ(std::string(text.get()), Encoded(data));
  // 300 is a multiple of 3, so no padding arises between pieces; the last request is cut to the
  // 100 bytes left.
  EXPECT_EQ(buffer.asks, (std::vector<std::streamsize>{300, 300, 100}));

  std::istringstream tail(data.substr(0, 4) + "rest");
  // Moves past the first four bytes, to show that encoding starts at the stream's current
  // position.
  tail.ignore(4);
  std::unique_ptr<char[]> rest(Base64::EncodeStream(tail, 4));
  EXPECT_EQ(std::string(rest.get()), Encoded("rest"));

  std::istringstream shortStream(data);
  try {
    // One byte more than the stream holds. delete[] frees the array if the call returns after all.
    delete[] Base64::EncodeStream(shortStream, 701);
    ADD_FAILURE() << "a short stream must throw";
  } catch (const Exception& caught) {
    EXPECT_EQ(caught.GetMessage(), "Can not get data to Base64 encode from stream.");
  }
}

}  // namespace
}  // namespace OVC
