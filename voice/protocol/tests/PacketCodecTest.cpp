// The field codec: golden bytes of the primitives and of whole packets, the bit-byte
// sharing, the reader bounds and the error family, and the texts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "TestBytes.h"
#include "voice/protocol/AudioPackets.h"
#include "voice/protocol/NatPackets.h"
#include "voice/protocol/Packet.h"

namespace Packet {
namespace {

using packet_test::Hex;
using packet_test::ToHex;

// A packet whose field list is a function, to drive the primitives through the base.
class ScratchPacket : public Packet {
 public:
  // With the defaults there are no fields, no name and type 0, which is enough for tests that call
  // the Write and Read primitives directly.
  explicit ScratchPacket(std::function<void(ScratchPacket&, FieldMode)> fields = {}, const char* packetName = nullptr,
                         uint8_t packetType = 0)
      : Packet(packetName, packetType), fields_(std::move(fields)) {}
  void VisitFields(FieldMode mode) override {
    if (fields_) fields_(*this, mode);
  }
  // Receives without decoding, so no type byte is taken off and the first read starts at the first
  // byte.
  void Load(const std::vector<uint8_t>& bytes) { Receive(bytes.data(), bytes.size()); }
  using Packet::FieldBit;
  using Packet::FieldList;
  using Packet::FieldUInt16;
  using Packet::FieldUInt64;
  using Packet::FieldUInt8;

 private:
  std::function<void(ScratchPacket&, FieldMode)> fields_;
};

// The NAME_UPDATE_REQUEST of the talker manager: a list of UInt64 named "ids".
struct NameUpdateRequestFields {
  std::vector<uint64_t> ids;
  // std::function keeps a copy of this object, so a packet holds the ids as they were when it was
  // built.
  void operator()(ScratchPacket& p, FieldMode mode) {
    p.FieldList(
        mode, "ids", ids, true, [&](uint64_t& v) { p.WriteUInt64(v); }, [&](uint64_t& v) { v = p.ReadUInt64(); },
        [](std::ostream& o, uint64_t& v) { o << v; });
  }
};

TEST(PacketCodec, GoldenBytesEncodeAndDecode) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Packet>()> make;       // filled, ready to encode
    // Null for the cases that check encoding alone.
    std::function<std::unique_ptr<Packet>(const std::vector<uint8_t>&)> parse;  // decodes
    const char* bytes;
  };
  // coded_data is a bare pointer, so these bytes must still exist when the packet is encoded,
  // after make() has returned.
  static const uint8_t kAudio3[] = {0xAA, 0xBB, 0xCC}, kPos3[] = {0x11, 0x22}, kPos5[] = {0x33},
                       kInter[] = {0xAB, 0xCD}, kTrans[] = {0xEE};
  auto nameUpdateRequest = std::make_shared<NameUpdateRequestFields>();
  nameUpdateRequest->ids = {1, 300};
  // Integers are big-endian. In the first case type 241 is F1, the list count is 02, and the ids
  // take eight bytes each, 300 ending in 01 2C.
  Case cases[] = {
      {"NAME_UPDATE_REQUEST",
       [&] { return std::make_unique<ScratchPacket>(*nameUpdateRequest, "NAME_UPDATE_REQUEST", 241); },
       nullptr, "F1 02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 01 2C"},
      {"CLIENT_TELEMETRY written with the primitives",
       [] {
         auto p = std::make_unique<ScratchPacket>(nullptr, "CLIENT_TELEMETRY", 60);
         p->BeginEncode();
         p->WriteUInt8(7);
         for (uint16_t v : {10, 40, 200, 3, 1}) p->WriteUInt16(v);
         // A lone bit takes the top of a new byte, so true comes out as 80.
         p->WriteBit(true);
         p->WriteUInt8(5);
         return p;
       },
       nullptr, "3C 07 00 0A 00 28 00 C8 00 03 00 01 80 05"},
      {"AUDIO_3",
       [&] {
         auto p = std::make_unique<Audio_3>();
         p->dictionary_sequence = 5;
         // Again the first bit of its packet: it gives the 80 between the sequence 05 and the
         // length 03.
         p->using_talking_flags = true;
         p->coded_data = kAudio3;
         p->coded_data_len = 3;
         return p;
       },
       [](const std::vector<uint8_t>& b) { return std::make_unique<Audio_3>(b.data(), b.size()); },
       "3E 05 80 03 AA BB CC"},
      {"AUDIOPOS_3",
       [&] {
         auto p = std::make_unique<AudioPos_3>();
         p->coded_data = kPos3;
         p->coded_data_len = 2;
         p->talkers = {Talker(0x81, 200)};
         // The id's kind bit goes into the flag byte 60 that is already open, so the id adds just
         // 89 52 here: 9 * 128 + 82 = 1234.
         p->talkerdictchanges = {TalkerDictChange(0x81, LongId(0, 1234), 200)};
         p->dictionary_sequence = 7;
         return p;
       },
       [](const std::vector<uint8_t>& b) { return std::make_unique<AudioPos_3>(b.data(), b.size()); },
       "3F 02 11 22 60 07 01 81 C8 01 81 89 52 C8"},
      {"AUDIOPOS_5",
       [&] {
         auto p = std::make_unique<AudioPos_5>();
         p->coded_data = kPos5;
         p->coded_data_len = 1;
         p->dictionary_sequence = 9;
         // The lists nest: 01 entry, its number 02, then 01 talker as 03 96 and 01 change as 04,
         // the string 03 62 6F 62 and the level B4.
         p->streams_talking_info = {{2, {Talker(3, 150)}, {TalkerDictChange_5(4, "bob", 180)}}};
         return p;
       },
       [](const std::vector<uint8_t>& b) { return std::make_unique<AudioPos_5>(b.data(), b.size()); },
       "40 01 33 60 09 01 02 01 03 96 01 04 03 62 6F 62 B4"},
      {"INTERSERVERAUDIO",
       [&] {
         auto p = std::make_unique<InterserverAudio>();
         InterserverAudioEntry e;
         e.coded_data = kInter;
         e.coded_data_len = 2;
         e.source_codec = 4;
         e.client_id = LongId(0, 9);
         e.talking_volume = 100;
         p->entries.push_back(e);
         return p;
       },
       [](const std::vector<uint8_t>& b) { return std::make_unique<InterserverAudio>(b.data(), b.size()); },
       "2A 01 86 09 00 64 08 AB CD"},
      {"TRANSCODERAUDIO",
       [&] {
         auto p = std::make_unique<TranscoderAudio>();
         p->seq_no = 1;
         TranscoderAudioEntry e;
         e.dest_ids = {LongId(0, 2)};
         e.contribids = {LongId(0, 3), LongId(0, 4)};
         e.extra_flag_2 = true;
         e.coded_data = kTrans;
         e.coded_data_len = 1;
         p->entries.push_back(e);
         return p;
       },
       [](const std::vector<uint8_t>& b) { return std::make_unique<TranscoderAudio>(b.data(), b.size()); },
       "60 01 01 01 04 02 02 03 04 10 EE"},
      {"NAT",
       [] {
         auto p = std::make_unique<Nat>();
         p->id = LongId(0, 5);
         // No checksum is set here; encoding works it out and appends it as the last two bytes, 96
         // 9E.
         p->codec_prefer = 4;
         return p;
       },
       [](const std::vector<uint8_t>& b) { return std::make_unique<Nat>(b.data(), b.size()); }, "1D 00 05 16 96 9E"},
      {"NATREPLY",
       [] {
         auto p = std::make_unique<NatReply>();
         p->id = LongId(0, 5);
         return p;
       },
       [](const std::vector<uint8_t>& b) { return std::make_unique<NatReply>(b.data(), b.size()); },
       "1E 00 05 00 00 FD 98"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Packet> packet = c.make();
    // The telemetry case was written field by field already.
    const Bytes& encoded = packet->GetBuffer().empty() ? packet->Encode() : packet->EndEncode();
    EXPECT_EQ(ToHex(encoded), c.bytes);
    // The first two cases have no decoder and end here.
    if (!c.parse) continue;
    std::unique_ptr<Packet> decoded = c.parse(Hex(c.bytes));
    // Decoded fields re-encode to the same bytes: nothing was lost on the way in.
    EXPECT_EQ(ToHex(decoded->Encode()), c.bytes);
  }
}

TEST(PacketCodec, DecodedFieldsOfTheGoldenPackets) {
  std::vector<uint8_t> bytes = Hex("3F 02 11 22 60 07 01 81 C8 01 81 89 52 C8");
  AudioPos_3 pos(bytes.data(), bytes.size());
  ASSERT_EQ(pos.coded_data_len, 2u);
  EXPECT_EQ(pos.coded_data[1], 0x22);
  // The 2 skips the type byte and the one-byte length. The pointer lasts no longer than the packet
  // that holds the buffer.
  EXPECT_EQ(pos.coded_data, pos.GetBuffer().data() + 2);  // a view, not a copy
  EXPECT_EQ(pos.dictionary_sequence, 7);
  ASSERT_EQ(pos.talkerdictchanges.size(), 1u);
  EXPECT_EQ(pos.talkerdictchanges[0].longId, LongId(0, 1234));

  bytes = Hex("2A 01 86 09 00 64 08 AB CD");
  InterserverAudio inter(bytes.data(), bytes.size());
  ASSERT_EQ(inter.entries.size(), 1u);
  EXPECT_EQ(inter.entries[0].source_codec, 4u);
  EXPECT_EQ(inter.entries[0].client_id.ToString(), "0.9");
  EXPECT_EQ(inter.entries[0].coded_data_len, 2u);

  bytes = Hex("1D 00 05 16 96 9E");
  Nat nat(bytes.data(), bytes.size());
  EXPECT_EQ(nat.checksum, 0x969E);
  // Nat prints on one line and leaves the checksum out, unlike the tabbed field list of
  // ScratchPacket.
  EXPECT_EQ(nat.Print(), "NAT id: 0.5, codec_prefer: 4");
}

// Seven bits go in each byte, highest group first, and the top bit is set on each byte but the
// last: 300 is 2 * 128 + 44, so 82 2C. A full 32-bit value needs five bytes, with four bits left
// for the first, hence 8F; a 64-bit one needs ten, with a single bit in the first.
TEST(PacketCodec, VariableLengthIntegers) {
  struct Case {
    uint64_t value;
    bool wide;
    const char* bytes;
  } cases[] = {
      {0, false, "00"},
      {127, false, "7F"},
      {128, false, "81 00"},
      {300, false, "82 2C"},
      {16384, false, "81 80 00"},
      {4294967295u, false, "8F FF FF FF 7F"},
      {uint64_t{1} << 63, true, "81 80 80 80 80 80 80 80 80 00"},
      {UINT64_MAX, true, "81 FF FF FF FF FF FF FF FF 7F"},
  };
  for (const Case& c : cases) {
    ScratchPacket p;
    if (c.wide) {
      p.WriteVarUInt64(c.value);
    } else {
      p.WriteVarLength(static_cast<uint32_t>(c.value));
    }
    EXPECT_EQ(ToHex(p.GetBuffer()), c.bytes) << c.value;
    ScratchPacket r;
    r.Load(Hex(c.bytes));
    EXPECT_EQ(c.wide ? r.ReadVarUInt64() : r.ReadVarLength(), c.value);
    // The reader must stop at the byte whose top bit is clear, leaving nothing behind.
    EXPECT_EQ(r.Remaining(), 0u);
  }
  // Six groups: accepted, only the low 32 bits kept.
  ScratchPacket r;
  // The leading group stands at bit 35, above the 32 bits kept, so its 1 is lost and the 5
  // remains.
  r.Load(Hex("81 80 80 80 80 05"));
  EXPECT_EQ(r.ReadVarLength(), 5u);
  // A continuation byte at the end.
  ScratchPacket cut;
  cut.Load(Hex("81 80"));
  EXPECT_THROW(cut.ReadVarLength(), EndOfData);
}

TEST(PacketCodec, BitsShareBytesWhereTheFirstIsWritten) {
  ScratchPacket p;
  // Bits fill a byte from the top: 10101010 is AA, and the ninth, a 1, opens the next byte as 80.
  for (int i = 0; i < 9; ++i) p.WriteBit(i % 2 == 0);  // nine bits take two bytes
  EXPECT_EQ(ToHex(p.GetBuffer()), "AA 80");

  // The first bit byte stays open while whole bytes are appended behind it. The bits 1, 101 and
  // 1111 make it DF, and the remaining 11 open C0 after 22 33.
  ScratchPacket q;
  q.WriteBit(true);
  q.WriteUInt8(0x11);
  q.WriteBits(0x5, 3);  // still in the first bit byte
  q.WriteUInt16(0x2233);
  q.WriteBits(0x3F, 6);  // four fit, the last two open a new byte
  EXPECT_EQ(ToHex(q.GetBuffer()), "DF 11 22 33 C0");

  // Reading has to repeat the same kinds and widths in the same order, because the reader also
  // takes a new bit byte at the point where it runs out of bits.
  ScratchPacket r;
  r.Load(q.GetBuffer());
  EXPECT_TRUE(r.ReadBit());
  EXPECT_EQ(r.ReadUInt8(), 0x11);
  EXPECT_EQ(r.ReadBits(3), 5);
  EXPECT_EQ(r.ReadUInt16(), 0x2233);
  EXPECT_EQ(r.ReadBits(6), 0x3F);
  EXPECT_EQ(r.Remaining(), 0u);

  struct BadCount {
    uint32_t count;
    const char* detail;
  } bad[] = {{0, "Count is 0"}, {9, "Count is greater than sizeof char"}};
  for (const BadCount& b : bad) {
    // Caught by hand because EXPECT_THROW would not show the message and the detail. One call
    // moves 1 to 8 bits.
    try {
      p.WriteBits(1, b.count);
      ADD_FAILURE() << b.count;
    } catch (const InvalidField& e) {
      EXPECT_EQ(e.Message(), "Invalid field");
      EXPECT_EQ(e.Detail(), b.detail);
    }
    EXPECT_THROW(r.ReadBits(b.count), InvalidField);
  }
}

TEST(PacketCodec, FixedKindsAndReaderBounds) {
  ScratchPacket p;
  p.WriteInt16(-2);
  p.WriteInt32(-3);
  p.WriteUInt64(0x0102030405060708ull);
  p.WriteFloat(1.5f);
  p.WriteString("hi");
  p.WriteLongId(LongId(3, 300));  // only the low bit of the kind travels
  // In order: FF FE, FF FF FF FD, the eight bytes, 1.5 as 3F C0 00 00, the string as 02 68 69, and
  // the id as 80 for its kind bit, then 82 2C for 300. Kind 3 is odd, so it comes back as 1 below.
  EXPECT_EQ(ToHex(p.GetBuffer()), "FF FE FF FF FF FD 01 02 03 04 05 06 07 08 3F C0 00 00 02 68 69 80 82 2C");
  ScratchPacket r;
  r.Load(p.GetBuffer());
  // The value is read unsigned and the cast brings the sign back: FF FE is -2.
  EXPECT_EQ(static_cast<int16_t>(r.ReadUInt16()), -2);
  EXPECT_EQ(static_cast<int32_t>(r.ReadUInt32()), -3);
  EXPECT_EQ(r.ReadUInt64(), 0x0102030405060708ull);
  EXPECT_EQ(r.ReadFloat(), 1.5f);
  EXPECT_EQ(r.ReadString(), "hi");
  EXPECT_EQ(r.ReadLongId(), LongId(1, 300));
  // All bytes are used up by now, so an empty view at the very end is allowed and is null.
  EXPECT_EQ(r.ReadView(0), nullptr);

  // Every fixed reader checks for its whole size first; a failed read consumes nothing.
  struct Short {
    const char* bytes;
    // In the last case 80 is taken as the byte holding the kind bit, and the number that should
    // follow is missing.
    std::function<void(ScratchPacket&)> read;
  } shorts[] = {
      {"", [](ScratchPacket& s) { s.ReadUInt8(); }},
      {"", [](ScratchPacket& s) { s.ReadBit(); }},
      {"01", [](ScratchPacket& s) { s.ReadUInt16(); }},
      {"01 02 03", [](ScratchPacket& s) { s.ReadUInt32(); }},
      {"01 02 03 04 05 06 07", [](ScratchPacket& s) { s.ReadUInt64(); }},
      {"03 61 62", [](ScratchPacket& s) { s.ReadString(); }},
      {"01 02", [](ScratchPacket& s) { s.ReadView(3); }},
      {"80", [](ScratchPacket& s) { s.ReadLongId(); }},
  };
  for (const Short& s : shorts) {
    ScratchPacket q;
    q.Load(Hex(s.bytes));
    EXPECT_THROW(s.read(q), EndOfData) << s.bytes;
  }
  ScratchPacket str;
  str.Load(Hex("03 61 62"));
  EXPECT_THROW(str.ReadString(), EndOfData);
  EXPECT_EQ(str.Remaining(), 2u);  // the count was read, the string was not
  ScratchPacket view;
  view.Load(Hex("01 02"));
  // Even the largest count is measured against the two bytes left and refused.
  EXPECT_THROW(view.ReadView(UINT32_MAX), EndOfData);
}

TEST(PacketCodec, DecodeEdgesAndFirstByte) {
  EXPECT_EQ(FirstByte(nullptr, 0), 255);
  EXPECT_EQ(FirstByte(Hex("3E 01")), 0x3E);

  auto decode = [](const char* bytes, std::function<void(ScratchPacket&, FieldMode)> fields) {
    ScratchPacket p(std::move(fields));
    p.Load(Hex(bytes));
    // Takes the type byte, runs the field list and then demands that nothing is left.
    p.Decode();
    return p.GetType();
  };
  auto oneByte = [](ScratchPacket& p, FieldMode m) {
    uint8_t v = 0;
    p.FieldUInt8(m, "v", v, true);
  };
  // A packet without fields still needs its type byte.
  EXPECT_THROW(decode("", nullptr), EndOfData);
  EXPECT_EQ(decode("07", nullptr), 7);  // type byte only, no fields
  EXPECT_THROW(decode("07", oneByte), EndOfData);
  EXPECT_THROW(decode("07 01 02", oneByte), ExtraData);
  // The type byte read replaces the class's type.
  std::vector<uint8_t> bytes = Hex("3F 05 80 00");
  // The 3F is accepted although Audio_3 encodes as 3E, so picking the class by the first byte is
  // up to the caller.
  Audio_3 audio(bytes.data(), bytes.size());
  EXPECT_EQ(audio.GetType(), 0x3F);
  EXPECT_EQ(audio.dictionary_sequence, 5);
}

TEST(PacketCodec, ErrorFamilyTexts) {
  struct Case {
    // Held by value as the base, so the derived errors are sliced when the table is filled. Their
    // message must therefore be stored in Exception and not come from an override.
    Exception error;
    const char* message;
  } cases[] = {
      {Exception("d"), "General Exception"}, {EndOfData(), "End of data"},   {InvalidField(), "Invalid field"},
      {ExtraData(), "Extra data"},           {UnsupportedVersion(), "Unsupported version"},
      {ChecksumFailed(), "Invalid field"},
  };
  // The constructor argument is the detail and leaves the message alone. ChecksumFailed has the
  // same message as InvalidField, so the text cannot tell the two apart.
  for (const Case& c : cases) EXPECT_EQ(c.error.Message(), c.message);
  EXPECT_EQ(EndOfData("Protocol").Detail(), "Protocol");
}

TEST(PacketCodec, HeaderAndFieldTexts) {
  NameUpdateRequestFields ids;
  ids.ids = {1, 300};
  ScratchPacket named(ids, "NAME_UPDATE_REQUEST", 241);
  EXPECT_EQ(named.Print(), "NAME_UPDATE_REQUEST\n\tids: (size 2) 1 300");

  auto fields = [](ScratchPacket& p, FieldMode m) {
    // A printable value is shown as a character and a number, 'A' 65, while 0 is shown as the
    // number alone.
    uint8_t letter = 65, zero = 0;
    bool flag = true;
    uint16_t hidden = 9;
    p.FieldUInt8(m, "letter", letter, true);
    p.FieldUInt8(m, "zero", zero, true);
    p.FieldBit(m, "flag", flag, true);
    p.FieldUInt16(m, "hidden", hidden, false);
  };
  ScratchPacket unnamed(fields, nullptr, 0);
  EXPECT_EQ(unnamed.Print(), "PACKET TYPE 0 (No packet type name)\n\tletter: 'A' 65\n\tzero: 0\n\tflag: 1\n\thidden: 9");
  // Describe leaves out exactly the fields that are not summary fields.
  EXPECT_EQ(unnamed.Describe(), "PACKET TYPE 0 (No packet type name)\n\tletter: 'A' 65\n\tzero: 0\n\tflag: 1");
  // The header follows the same rule, 63 being '?'. The type appears because there is no name; the
  // named packet above prints without it.
  ScratchPacket typed(nullptr, nullptr, 63);
  EXPECT_EQ(typed.Print(), "PACKET TYPE '?' 63 (No packet type name)");
}

TEST(PacketChecksum, CheckValues) {
  // The lengths 0, 1, 3, 4 and 9 take in the empty input, which gives 0, and both odd and even
  // counts.
  struct Case {
    std::string bytes;
    uint16_t sum;
  } cases[] = {
      {"", 0x0000},      {"a", 0x61F6}, {"abc", 0xBCEC}, {"abcd", 0xBC82}, {"123456789", 0x05D4},
      {"\x12\x34", 0x1234},  // any two bytes give themselves
  };
  for (const Case& c : cases)
    EXPECT_EQ(OVCL::packetChecksum(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.sum)
        << c.bytes;
}

}  // namespace
}  // namespace Packet
