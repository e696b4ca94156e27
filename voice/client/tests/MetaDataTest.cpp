// Typed metadata maps: the wire form of every type, reading with its failures and the
// nesting bound, the text lines, deep copies and the path operations.
#include <gtest/gtest.h>

#include "voice/client/MetaData.h"
#include "voice/protocol/Packet.h"
#include "voice/protocol/tests/TestBytes.h"

namespace OVCLPrivate {
namespace {

using packet_test::Hex;

// Checks typed metadata maps against literal wire bytes and literal text. Load fills a packet's
// receive side from a hex string, while Written serialises a map into a fresh packet and returns
// the bytes. Writing and reading are each compared with the same fixed expectations, so a mistake
// made alike in both directions still shows. The later tests build maps in code or generate their
// bytes.
class Buffer : public Packet::Packet {
 public:
  void Load(const std::vector<uint8_t>& bytes) { Receive(bytes.data(), bytes.size()); }
};

std::vector<uint8_t> Written(const MetaData& map) {
  Buffer b;
  map.write(b);
  return b.GetBuffer();
}

TEST(MetaData, WireFormOfEveryType) {
  struct Case {
    const char* what;
    std::function<void(MetaData&)> fill;
    // Layout: entry count, then for each entry the key length, key, type id and value. For a = 5
    // that is 01, 01, 61, 06 and the big-endian 00 00 00 05. Unsigned int and unsigned long long
    // use seven bits per byte, high group first, with the top bit set while more follow: 82 2C is
    // 2 * 128 + 44 = 300.
    const char* bytes;
    const char* text;
  } cases[] = {
      {"empty", [](MetaData&) {}, "00", ""},
      {"int", [](MetaData& m) { m.put("a", 5); }, "01 01 61 06 00 00 00 05", "a : <int>5\n"},
      {"bool", [](MetaData& m) { m.put("a", true); }, "01 01 61 01 80", "a : <bool>1\n"},
      {"char", [](MetaData& m) { m.put("a", char(-1)); }, "01 01 61 02 FF", "a : <char>-1\n"},
      {"unsigned char", [](MetaData& m) { m.put("a", (unsigned char)255); }, "01 01 61 03 FF",
       "a : <unsigned char>255\n"},
      {"short", [](MetaData& m) { m.put("a", short(-2)); }, "01 01 61 04 FF FE", "a : <short>-2\n"},
      {"unsigned short", [](MetaData& m) { m.put("a", (unsigned short)258); }, "01 01 61 05 01 02",
       "a : <unsigned short>258\n"},
      {"unsigned int", [](MetaData& m) { m.put("a", 300u); }, "01 01 61 07 82 2C", "a : <unsigned int>300\n"},
      {"unsigned long long", [](MetaData& m) { m.put("a", 128ull); }, "01 01 61 09 81 00",
       "a : <unsigned long long>128\n"},
      {"string", [](MetaData& m) { m.put("a", std::string("hi")); }, "01 01 61 0A 02 68 69", "a : <std::string>hi\n"},
      {"float", [](MetaData& m) { m.put("a", 1.5f); }, "01 01 61 0B 3F C0 00 00", "a : <float>1.5\n"},
      {"nested",
       [](MetaData& m) {
         m.put("a", 5);
         // The nested map has type id 00 followed by a complete map of its own: one entry, key c,
         // type 01, value 80. In the text its keys carry the path, as in b.c.
         m.child("b").put("c", true);
       },
       "02 01 61 06 00 00 00 05 01 62 00 01 01 63 01 80", "a : <int>5\nb : <MetaData>\nb.c : <bool>1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MetaData map;
    c.fill(map);
    EXPECT_EQ(Written(map), Hex(c.bytes));
    EXPECT_EQ(map.toString({}), c.text);
    Buffer in;
    in.Load(Hex(c.bytes));
    MetaData back;
    back.put("stale", 1);  // reading replaces everything
    back.read(in);
    EXPECT_EQ(back.toString({}), c.text);
    // Reading must consume exactly the map's bytes, because other fields may follow it in a
    // packet.
    EXPECT_EQ(in.Remaining(), 0u);
  }
}

TEST(MetaData, ReadFailures) {
  struct Case {
    const char* bytes;
    const char* message;
    const char* detail;
    size_t kept;  // entries stored before the error
  } cases[] = {
      {"01 01 61 08", "Invalid field", "type_id", 0},
      {"01 01 61 0C", "Invalid field", "type_id", 0},
      {"01 01 61 8F FF FF FF 7F", "Invalid field", "type_id", 0},
      {"02 01 61 03 01 01 62 06 00", "End of data", "", 1},
      {"01 05 61", "End of data", "", 0},
  };
  // Entries are stored as they are decoded and a throw does not roll them back. In the fourth row
  // a is complete, but b announces a four-byte int with only one byte left, so one entry stays.
  // The third row's type id decodes to 32 set bits, which must be refused like any other unknown
  // id.
  for (const Case& c : cases) {
    Buffer in;
    in.Load(Hex(c.bytes));
    MetaData map;
    try {
      map.read(in);
      ADD_FAILURE() << c.bytes;
    } catch (const Packet::Exception& e) {
      EXPECT_EQ(e.Message(), c.message) << c.bytes;
      EXPECT_EQ(e.Detail(), c.detail) << c.bytes;
    }
    EXPECT_EQ(map.size(), c.kept) << c.bytes;
  }
  // A repeated key keeps its last value.
  Buffer twice;
  twice.Load(Hex("02 01 61 03 01 01 61 03 02"));
  MetaData map;
  map.read(twice);
  EXPECT_EQ(map.toString({}), "a : <unsigned char>2\n");
}

TEST(MetaData, NestingIsBounded) {
  // Each 01 01 6B 00 opens a map whose single entry, k, is another map; the final 00 is the
  // innermost, empty one. The outermost map counts too: depth 1 is just 00, and depth 3 is two
  // prefixes and 00.
  auto nested = [](int depth) {
    std::vector<uint8_t> bytes;
    for (int i = 1; i < depth; ++i) bytes.insert(bytes.end(), {0x01, 0x01, 0x6B, 0x00});
    bytes.push_back(0x00);
    return bytes;
  };
  Buffer ok;
  ok.Load(nested(MetaData::kMaxDepth));
  MetaData map;
  EXPECT_NO_THROW(map.read(ok));
  Buffer deep;
  deep.Load(nested(MetaData::kMaxDepth + 1));
  EXPECT_THROW(map.read(deep), Packet::InvalidField);
  // The bound is per read, not left behind by the failure.
  Buffer okAgain;
  okAgain.Load(nested(MetaData::kMaxDepth));
  MetaData again;
  EXPECT_NO_THROW(again.read(okAgain));
}

TEST(MetaData, CopiesAreDeepAndPathsWalkNestedMaps) {
  MetaData map;
  map.child("x").put("y", 1);
  MetaData copy = map;
  copy.child("x").put("y", 2);
  EXPECT_EQ(map.toString({}), "x : <MetaData>\nx.y : <int>1\n");
  const MetaData& same = copy;
  // An assignment that cleared its target before copying would lose everything here, as both names
  // mean one map.
  copy = same;  // self-assignment keeps the content
  EXPECT_EQ(copy.toString("p"), "p.x : <MetaData>\np.x.y : <int>2\n");

  map.put("n", 3);
  // The key n holds an int, so child throws, whereas findChild answers null both for a wrong type
  // and for a missing key.
  EXPECT_THROW(map.child("n"), std::exception);
  EXPECT_EQ(map.findChild("n"), nullptr);
  EXPECT_EQ(map.findChild("missing"), nullptr);

  // Empty parts are kept at the front and in the middle, but a trailing dot adds none.
  EXPECT_EQ(MetaData::splitPath("a..b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(MetaData::splitPath("a."), (std::vector<std::string>{"a"}));
  EXPECT_EQ(MetaData::splitPath(".a"), (std::vector<std::string>{"", "a"}));
  MetaData leaf;
  leaf.put("z", true);
  // Neither p nor q exists yet; both are created on the way to r.
  map.setMetaDataAt("p.q", "r", leaf);
  EXPECT_TRUE(map.hasPath({"p", "q", "r"}));
  EXPECT_FALSE(map.hasPath({"p", "nope", "r"}));
  ASSERT_NE(map.findPath({"p", "q", "r"}), nullptr);
  EXPECT_EQ(map.findPath({"p", "q", "r"})->toString({}), "z : <bool>1\n");
  // Id 8 has no value type, which is why the reader rejects it above; 11 is the 0B of the float
  // row.
  EXPECT_EQ(MetaDataImpl::createValue(8), nullptr);
  EXPECT_EQ(MetaDataImpl::createValue(11)->typeId, 11);
}

}  // namespace
}  // namespace OVCLPrivate
