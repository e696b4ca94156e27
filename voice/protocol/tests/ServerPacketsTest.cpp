// Control packets, the version list, NAT packets and the audio packets' edge cases.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "TestBytes.h"
#include "voice/protocol/AudioPackets.h"
#include "voice/protocol/ControlPackets.h"
#include "voice/protocol/NatPackets.h"
#include "voice/protocol/SupportedVersions.h"

namespace Packet {
namespace {

using packet_test::Hex;
using packet_test::ToHex;

TEST(SupportedVersions, ListTextAndParsing) {
  // The default list runs from the highest version down. With no choice made yet, ChosenToString
  // gives an empty text and not a number.
  SupportedVersions ours;
  EXPECT_EQ(ours.ToString(), "6,5,4,3");
  EXPECT_EQ(SupportedVersions(std::vector<int>{}).ToString(), "");
  EXPECT_EQ(ours.ChosenToString(), "");

  // The highest supported version wins wherever it stands, so "3,4," chooses 4. One trailing comma
  // is accepted, but a leading zero, a space, an empty entry or an eleventh digit spoils the list.
  // "9,2" is well formed without a match: it parses, yet chosen is -1, so callers must look at
  // both results.
  struct Case {
    const char* text;
    bool parsed;
    int chosen;
  } cases[] = {
      {"6,5,4,3", true, 6}, {"4", true, 4},    {"9,2", true, -1},  {"3,4,", true, 4},   {"5,5,3", true, 5},
      {"03", false, -1},    {"4;5", false, -1}, {"4, 5", false, -1}, {"12345678901", false, -1},
      {",4", false, -1},    {"4,,5", false, -1}, {"4a", false, -1},
      {"1234567890,3", true, 3},  // ten digits are still a number
  };
  for (const Case& c : cases) {
    SupportedVersions v(5);  // a previous choice that a malformed list clears
    EXPECT_EQ(v.Parse(c.text), c.parsed) << c.text;
    EXPECT_EQ(v.chosen(), c.chosen) << c.text;
  }
  SupportedVersions empty(5);
  EXPECT_FALSE(empty.Parse(""));
  EXPECT_FALSE(empty.Parse(nullptr));
  EXPECT_EQ(empty.chosen(), 5);  // an empty text leaves the choice alone
  EXPECT_EQ(empty.ChosenToString(), "5");
  // Returns the version itself when it is supported and 0 otherwise, so 0 can never be a valid
  // version.
  for (int v : {2, 7, 0, -1}) EXPECT_EQ(SupportedVersions::ValidateVersion(v), 0) << v;
  for (int v : {3, 4, 5, 6}) EXPECT_EQ(SupportedVersions::ValidateVersion(v), v);
}

TEST(ControlPackets, FieldMapsOnTheWire) {
  Handshake hello;
  EXPECT_EQ(ToHex(hello.Encode()), "BF 00");  // an empty map
  // On the wire this key is 12, its length of 18, and then its letters. The value follows in the
  // same way, as 07 and "6,5,4,3".
  hello.fields[kSupportedProtocolsField] = SupportedVersions().ToString();
  hello.fields["A"] = "x";
  // Key order: "A" before "SupportedProtocols".
  EXPECT_EQ(ToHex(hello.Encode()),
            "BF 02 01 41 01 78 12 53 75 70 70 6F 72 74 65 64 50 72 6F 74 6F 63 6F 6C 73 07 36 2C 35 2C 34 2C 33");
  Handshake back(hello.GetBuffer().data(), hello.GetBuffer().size());
  EXPECT_EQ(back.fields, hello.fields);
  EXPECT_EQ(back.Print(), "HANDSHAKE\n\tfields: (size 2) A: x SupportedProtocols: 6,5,4,3");
  EXPECT_EQ(back.Describe(), back.Print());

  // A repeated key keeps its first value.
  std::vector<uint8_t> twice = Hex("BE 02 01 6B 01 31 01 6B 01 32");
  // BE is the type and 02 the entry count. Both entries have the key "k", first with "1" and then
  // with "2".
  HandshakeResponse response(twice.data(), twice.size());
  EXPECT_EQ(response.fields.at("k"), "1");

  NameUpdate names;
  // The two zeros are the count of names and the length of the audio packet, both written even
  // when empty.
  EXPECT_EQ(ToHex(names.Encode()), "F2 00 00");
  names.names = {{7, "ann"}};
  names.audiopacket = "\x3E";
  const Bytes& namesBytes = names.Encode();
  NameUpdate namesBack(namesBytes.data(), namesBytes.size());
  EXPECT_EQ(namesBack.names, names.names);
  EXPECT_EQ(namesBack.Print(), "NAME_UPDATE\n\tnames: (size 1) (7, ann)\n\taudiopacket: \x3E");
}

TEST(ControlPackets, HandshakeResponseReadingOrderAndErrors) {
  // Read takes Protocol, ExternalID and InternalID in that order and stops at the first error, so
  // the third case reports the missing Protocol although its other two fields are bad as well. A
  // missing field is "End of data" with the field's name, and a present but unusable one is
  // "Invalid field". InternalID skips leading space and ignores text after the digits, so " 17abc"
  // is 17, but a sign, no digits or a value beyond 64 bits is refused.
  struct Case {
    FieldMap fields;
    const char* message;  // null: reads
    const char* detail;
    int protocol;
    uint64_t internalId;
  } cases[] = {
      {{{"Protocol", "5,4"}, {"ExternalID", "ext"}, {"InternalID", "42"}}, nullptr, "", 5, 42},
      {{{"Protocol", "4"}, {"ExternalID", "e"}, {"InternalID", " 17abc"}}, nullptr, "", 4, 17},
      {{{"ExternalID", ""}, {"InternalID", "x"}}, "End of data", "Protocol", 0, 0},
      {{{"Protocol", ""}}, "Invalid field", "Protocol", 0, 0},
      {{{"Protocol", "4;3"}}, "Invalid field", "4;3", 0, 0},
      {{{"Protocol", "9,2"}}, "Unsupported version", "9,2", 0, 0},
      {{{"Protocol", "6"}, {"ExternalID", ""}}, "Invalid field", "ExternalID", 0, 0},
      {{{"Protocol", "6"}, {"ExternalID", "e"}}, "End of data", "InternalID", 0, 0},
      {{{"Protocol", "6"}, {"ExternalID", "e"}, {"InternalID", "abc1"}}, "Invalid field", "InternalID", 0, 0},
      {{{"Protocol", "6"}, {"ExternalID", "e"}, {"InternalID", "-1"}}, "Invalid field", "InternalID", 0, 0},
      {{{"Protocol", "6"}, {"ExternalID", "e"}, {"InternalID", "99999999999999999999"}}, "Invalid field",
       "InternalID", 0, 0},
  };
  for (const Case& c : cases) {
    HandshakeResponse r;
    r.fields = c.fields;
    try {
      HandshakeResponseRecord record = r.Read();
      EXPECT_EQ(c.message, nullptr) << "read although " << c.detail;
      // The record points back to the packet it was read from and does not hold a copy, so the
      // packet must outlive it.
      EXPECT_EQ(record.packet, &r);
      EXPECT_EQ(record.protocol, c.protocol);
      EXPECT_EQ(record.internalId, c.internalId);
    } catch (const Exception& e) {
      // Has to stop the test here: comparing a string with a null message below would be undefined
      // behaviour.
      ASSERT_NE(c.message, nullptr) << e.Message() << ":" << e.Detail();
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Detail(), c.detail);
    }
  }
}

TEST(ControlPackets, RequestCommand) {
  struct Case {
    // nullopt leaves the field out of the map, which differs from an empty value: the first is
    // "End of data" with the field's name, the second "Invalid field" with the value itself as
    // detail. The comparison is case-sensitive.
    std::optional<std::string> value;
    const char* message;
    const char* detail;
  } cases[] = {
      {"NEGOTIATE_PROTOCOL", nullptr, ""},
      {std::nullopt, "End of data", "REQUEST_COMMAND"},
      {"negotiate_protocol", "Invalid field", "negotiate_protocol"},
      {"", "Invalid field", ""},
  };
  for (const Case& c : cases) {
    Request r;
    if (c.value) r.fields[kRequestCommandField] = *c.value;
    try {
      EXPECT_EQ(r.Command(), "NEGOTIATE_PROTOCOL");
      EXPECT_EQ(c.message, nullptr);
    } catch (const Exception& e) {
      ASSERT_NE(c.message, nullptr);
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Detail(), c.detail);
    }
  }
}

TEST(NatPackets, CodecNumbersRoundTripAndUnknownOnesAreRefused) {
  for (uint32_t codec = 1; codec <= 8; ++codec) {
    Nat nat;
    nat.id = LongId(0, 77);
    nat.codec_prefer = codec;
    const Bytes& bytes = nat.Encode();
    Nat back(bytes.data(), bytes.size());
    EXPECT_EQ(back.codec_prefer, codec);
    EXPECT_EQ(back.id, LongId(0, 77));
  }
  for (uint32_t codec : {0u, 9u}) {
    Nat nat;
    nat.codec_prefer = codec;
    const Bytes& bytes = nat.Encode();
    // Encoding does not refuse an unknown codec but writes FF for it, in the last byte before the
    // two checksum bytes. The error appears when the packet is decoded.
    EXPECT_EQ(bytes[bytes.size() - 3], 0xFF);
    try {
      Nat back(bytes.data(), bytes.size());
      ADD_FAILURE() << codec;
    } catch (const InvalidField& e) {
      EXPECT_EQ(e.Detail(), "Invalid codec_prefer");
    }
  }
}

TEST(NatPackets, ChecksumAndFieldErrorOrder) {
  // Handlers are tried in order, so the checksum case stands before the general one to get a text
  // of its own.
  auto decode = [](std::vector<uint8_t> bytes) -> std::string {
    try {
      Nat nat(bytes.data(), bytes.size());
      return "ok";
    } catch (const ChecksumFailed&) {
      return "checksum";
    } catch (const Exception& e) {
      return e.Message() + ":" + e.Detail();
    }
  };
  // Type byte 1D, 00 05 for the id, 16 for the codec, then two checksum bytes. The checksum covers
  // the type byte too, and because fields are decoded before it is compared, a damaged codec byte
  // is reported as a bad codec.
  const std::vector<uint8_t> good = Hex("1D 00 05 16 96 9E");
  struct Case {
    size_t index;
    uint8_t value;
    const char* outcome;
  } cases[] = {
      {0, 0x1E, "checksum"},                           // type byte
      {4, 0x97, "checksum"},                           // checksum high byte
      {5, 0x9F, "checksum"},                           // checksum low byte
      {3, 0x17, "Invalid field:Invalid codec_prefer"},  // field error before the checksum
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    bytes[c.index] = c.value;
    EXPECT_EQ(decode(bytes), c.outcome) << c.index;
  }
  EXPECT_EQ(decode(good), "ok");
  // Shorter than type byte and checksum.
  EXPECT_EQ(decode(Hex("1D 00")), "End of data:");
  EXPECT_EQ(decode(Hex("1D")), "End of data:");
  EXPECT_EQ(decode({}), "End of data:");

  // One byte more than the fields with a checksum over it: the checksum passes, then
  // the leftover byte is reported.
  Nat nat;
  nat.id = LongId(0, 5);
  // Encodes by hand to slip in a byte that Nat's own Encode would not write. BeginEncode puts down
  // the type byte, and the qualified EndEncode appends the checksum over all of it.
  nat.BeginEncode();
  nat.WriteLongId(nat.id);
  nat.WriteUInt8(0x16);
  nat.WriteUInt8(0x00);
  std::vector<uint8_t> extra = nat.ChecksumPacket::EndEncode();
  EXPECT_EQ(decode(extra), "Extra data:");

  // NATREPLY's two middle bytes are read and ignored.
  NatReply reply;
  reply.BeginEncode();
  reply.WriteLongId(LongId(1, 5));
  reply.WriteUInt8(7);
  reply.WriteUInt8(9);
  std::vector<uint8_t> odd = reply.ChecksumPacket::EndEncode();
  NatReply back(odd.data(), odd.size());
  // The 7 and 9 leave no trace in the text, and the id prints as its two parts joined by a dot.
  EXPECT_EQ(back.Print(), "NATREPLY id: 1.5");
}

TEST(AudioPackets, ConditionalFieldsOnTheWire) {
  struct Case {
    const char* what;
    // The lambdas below spell out their return type because a plain one would return a copy, and
    // this function type would then hand out a reference to a dead temporary.
    std::function<const Bytes&()> encode;
    const char* bytes;
  };
  AudioPos_3 plain, forced;
  // Sets bit 40 of the flags byte, after which the sequence and a change count follow even with
  // nothing to report: 3F 00 40 04 00 against 3F 00 00.
  forced.using_dict_fields = true;
  forced.dictionary_sequence = 4;
  Audio_3 empty;
  Audio_OVC3 ovc;
  ovc.dictionary_sequence = 5;
  AudioPos_5 noUpdates;
  // Stream 1 without talkers or updates. Its talker count is written as 00, but no update count
  // follows, because the flags byte is 40 and lacks the 20 that announces updates.
  noUpdates.streams_talking_info = {{1, {}, {}}};
  Case cases[] = {
      {"AUDIO_3 without coded data", [&]() -> const Bytes& { return empty.Encode(); }, "3E 00 00 00"},
      {"AUDIO_OVC3 differs only in its type", [&]() -> const Bytes& { return ovc.Encode(); }, "52 05 00 00"},
      {"AUDIOPOS_3 without dictionary fields", [&]() -> const Bytes& { return plain.Encode(); }, "3F 00 00"},
      {"AUDIOPOS_3 forced dictionary fields", [&]() -> const Bytes& { return forced.Encode(); }, "3F 00 40 04 00"},
      {"AUDIOPOS_5 stream without updates", [&]() -> const Bytes& { return noUpdates.Encode(); },
       "40 00 40 00 01 01 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToHex(c.encode()), c.bytes) << c.what;

  // dict_changes 0: the change list stays empty and further bytes are extra.
  std::vector<uint8_t> bytes = Hex("3F 00 40 04 00");
  AudioPos_3 back(bytes.data(), bytes.size());
  EXPECT_TRUE(back.using_dict_fields);
  EXPECT_TRUE(back.talkerdictchanges.empty());
  bytes.push_back(0x01);
  EXPECT_THROW(AudioPos_3(bytes.data(), bytes.size()), ExtraData);
  // The length byte promises two bytes of coded data and one is there.
  std::vector<uint8_t> cut = Hex("3F 02 11");
  EXPECT_THROW(AudioPos_3(cut.data(), cut.size()), EndOfData);
}

TEST(AudioPackets, Texts) {
  // After two bytes of coded data the flags byte 60 combines 40, dictionary fields, with 20,
  // changes present. Then come sequence 7, one talker and one change.
  std::vector<uint8_t> bytes = Hex("3F 02 11 22 60 07 01 81 C8 01 81 89 52 C8");
  AudioPos_3 pos(bytes.data(), bytes.size());
  EXPECT_EQ(pos.Print(),
            "AUDIOPOS_3\n\tcoded_data_len: 2\n\tusing_meta: 0\n\tusing_dict_fields: 1\n\tdict_changes: 1"
            "\n\tdictionary_sequence: '\x07' 7\n\ttalkers: (size 1) \n\ttalkerdictchanges: (size 1) ");
  EXPECT_EQ(pos.Describe(), "AUDIOPOS_3\n\tdictionary_sequence: '\x07' 7");

  // Same flags byte, 60: sequence 9, then stream 2 with talker 3 and an update for 4, whose name
  // is "bob".
  bytes = Hex("40 01 33 60 09 01 02 01 03 96 01 04 03 62 6F 62 B4");
  AudioPos_5 pos5(bytes.data(), bytes.size());
  EXPECT_EQ(pos5.Print(),
            "AUDIOPOS_5\n\tcoded_data_len: 1\n\tusing_meta: 0\n\tusing_dict_fields: 1\n\tdictionary_sequence: '\t' 9"
            "\n\tstreams_talking_info: (size 1) \n{\n\tstream_id: '\x02' 2\n\ttalkers: {'\x03' 3, }"
            "\n\tupdates: {'\x04' 4, }\n}");

  Audio_3 audio;
  audio.dictionary_sequence = 65;
  // Filling meta is enough: using_meta prints as 1 although nothing here sets it.
  audio.meta.emplace().put("a", 5);
  EXPECT_EQ(audio.Print(),
            "AUDIO_3\n\tdictionary_sequence: 'A' 65\n\tusing_talking_flags: 0\n\tdictionary_revert_request: 0"
            "\n\tcoded_data_len: 0\n\tusing_meta: 1\n\tmeta: a : <int>5\n");
  // Describe stops before the coded data and the metadata, which Print adds.
  EXPECT_EQ(audio.Describe(),
            "AUDIO_3\n\tdictionary_sequence: 'A' 65\n\tusing_talking_flags: 0\n\tdictionary_revert_request: 0");

  // The source codec sits in bits 1 to 3 of 86: they hold 3, the code for codec 4.
  bytes = Hex("2A 01 86 09 00 64 08 AB CD");
  EXPECT_EQ(InterserverAudio(bytes.data(), bytes.size()).Print(),
            "INTERSERVERAUDIO size: 1\n\tINTERSERVERAUDIO client_id: 0.9, talking_volume: 100 , source codec: 4");
  bytes = Hex("60 01 01 01 04 02 02 03 04 10 EE");
  TranscoderAudio trans(bytes.data(), bytes.size());
  EXPECT_EQ(trans.Describe(), "TRANSCODERAUDIO seq_no: 1, size: 1");
  EXPECT_EQ(trans.Print(), "TRANSCODERAUDIO seq_no: 1, size: 1\n\tTRANSCODERAUDIO dest_ids: { 0.2}, contribids: { 0.3 0.4}");
}

TEST(AudioPackets, MetadataTravelsAndIsOwnedPerEntry) {
  Audio_3 audio;
  audio.meta.emplace().put("a", 5);
  std::vector<uint8_t> bytes = audio.Encode();
  // The 20 in the third byte announces the metadata. 01 61 is the key's length and the key, and 06
  // marks an int, written with its high byte first.
  EXPECT_EQ(ToHex(bytes), "3E 00 20 00 01 01 61 06 00 00 00 05");
  Audio_3 back(bytes.data(), bytes.size());
  ASSERT_TRUE(back.meta);
  EXPECT_TRUE(back.using_meta);
  EXPECT_EQ(back.meta->toString({}), "a : <int>5\n");

  InterserverAudio inter;
  InterserverAudioEntry e;
  e.source_codec = 6;
  e.meta.emplace().put("k", std::string("v"));
  e.text = "t";
  // The list copies e twice, and copying an entry copies its metadata map as well.
  inter.entries = {e, e};
  const Bytes& interBytes = inter.Encode();
  InterserverAudio interBack(interBytes.data(), interBytes.size());
  ASSERT_EQ(interBack.entries.size(), 2u);
  EXPECT_NE(interBack.entries[0].meta.get(), interBack.entries[1].meta.get());
  EXPECT_EQ(interBack.entries[1].meta->toString({}), "k : <std::string>v\n");
  EXPECT_EQ(interBack.entries[1].text, "t");
  // An entry sent without coded data comes back with a null pointer, so readers must check it or
  // the length.
  EXPECT_EQ(interBack.entries[0].coded_data, nullptr);
  InterserverAudioEntry copy = interBack.entries[0];
  EXPECT_NE(copy.meta.get(), interBack.entries[0].meta.get());  // a copy has its own map
}

TEST(AudioPackets, CodecsLengthsAndAngles) {
  // Codes are not simply the codec minus one: 5 and 6 trade places, as 5 goes out as 5 and 6 as 4.
  struct CodecCase {
    uint32_t codec;
    uint8_t code;
  } codecs[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 5}, {6, 4}, {7, 6}};
  for (const CodecCase& c : codecs) {
    EXPECT_EQ(EncodeSourceCodec(c.codec), c.code);
    EXPECT_EQ(DecodeSourceCodec(c.code), c.codec);
  }
  // Gives the detail of an InvalidField, or "none" when nothing is thrown. The explicit
  // std::string is needed because both returns must deduce the same type.
  auto detail = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const InvalidField& e) {
      return e.Detail();
    }
    return std::string("none");
  };
  EXPECT_EQ(detail([] { EncodeSourceCodec(8); }), "Codec is not supported");
  EXPECT_EQ(detail([] { DecodeSourceCodec(7); }), "Codec is invalid");
  // The OVC variant stops at codec 4, so codec 5 and code 4, both good in the general table, are
  // refused here.
  EXPECT_EQ(detail([] { EncodeOvcSourceCodec(5); }), "Codec is not supported");
  EXPECT_EQ(detail([] { DecodeOvcSourceCodec(4); }), "Codec is invalid");
  EXPECT_EQ(EncodeOvcSourceCodec(4), 3);

  // Code 7 on the wire.
  std::vector<uint8_t> bytes = Hex("2A 01 0E 09 00 64 00");
  EXPECT_EQ(detail([&] { InterserverAudio(bytes.data(), bytes.size()); }), "Codec is invalid");

  static const uint8_t data[64] = {};
  // The length shares its byte with other bits and has six of its own, so 63 is the largest that
  // fits. The limit is enforced in Encode and not when the field is set.
  for (uint32_t length : {63u, 64u}) {
    InterserverAudio inter;
    InterserverAudioEntry e;
    e.source_codec = 1;
    e.coded_data = data;
    e.coded_data_len = length;
    inter.entries.push_back(e);
    TranscoderAudio trans;
    TranscoderAudioEntry t;
    t.coded_data = data;
    t.coded_data_len = length;
    trans.entries.push_back(t);
    std::string expected = length == 63 ? "none" : "coded_data_len is too long";
    EXPECT_EQ(detail([&] { inter.Encode(); }), expected);
    EXPECT_EQ(detail([&] { trans.Encode(); }), expected);
  }

  // The range 0 to 719 is scaled to one byte and cut down: 45 * 256 / 720 is 16, and 719 gives
  // 255.6, so 255.
  struct AngleCase {
    int16_t angle;
    int packed;  // -1: refused
  } angles[] = {{0, 0}, {45, 16}, {719, 255}, {720, -1}, {-1, -1}};
  for (const AngleCase& a : angles) {
    if (a.packed < 0) {
      EXPECT_EQ(detail([&] { PackAngle(a.angle); }), "Packing invalid angle");
    } else {
      EXPECT_EQ(PackAngle(a.angle), a.packed);
    }
  }
  EXPECT_EQ(UnpackAngle(16), 45);
  // 255 * 720 / 256 is 717.2, cut to 717, so packing loses up to a few units: 719 comes back as
  // 717, while 45 survives exactly.
  EXPECT_EQ(UnpackAngle(255), 717);
}

}  // namespace
}  // namespace Packet
