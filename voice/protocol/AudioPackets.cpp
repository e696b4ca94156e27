/*
 * Turns coded voice and its side data into packet bytes and back. The AUDIO and AUDIOPOS classes
 * describe their layout once in VisitFields, whose mode selects writing, reading or printing, so
 * the order of the Field calls is the wire order. The two inter-server packets spell out Encode
 * and Decode by hand instead, and each pair must stay in step field by field. Presence bits come
 * ahead of the parts they announce. The codec and angle helpers squeeze values into narrow wire
 * forms and throw InvalidField for a value that has none.
 */
#include "voice/protocol/AudioPackets.h"

#include <cmath>
#include <sstream>

namespace Packet {

namespace {
// The largest length that fits the 6-bit field both inter-server packets use; raising it means
// widening that field on both the writing and the reading side.
constexpr uint32_t kMaxEntryCodedData = 63;

struct SourceCodec {
  uint32_t codec;
  uint8_t code;
};
// Searched in both directions, so numbers and codes must each stay unique. The mapping is not a
// plain minus one: 5 goes to code 5 and 6 to code 4. Code 7 fits in 3 bits but has no row, so
// decoding it throws.
constexpr SourceCodec kSourceCodecs[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 5}, {6, 4}, {7, 6}};

// Fills the printer argument of FieldList for the talker lists and adds no text of its own.
void TalkerText(std::ostream&, const Talker&) {}

// Writes only the map. The caller has already written the presence bit among the entry's leading
// flags, so the two must test the same entry.
template <typename Entry>
void WriteMeta(Packet& packet, const Entry& entry) {
  if (entry.meta) entry.meta->write(packet);
}
}  // namespace

uint8_t EncodeSourceCodec(uint32_t codec) {
  for (const SourceCodec& entry : kSourceCodecs)
    if (entry.codec == codec) return entry.code;
  throw InvalidField("Codec is not supported");
}

uint32_t DecodeSourceCodec(uint8_t code) {
  for (const SourceCodec& entry : kSourceCodecs)
    if (entry.code == code) return entry.codec;
  throw InvalidField("Codec is invalid");
}

// For numbers 1 to 4 this gives the same codes as the table above, for example 4 becomes 3;
// numbers 5 to 7 are refused here.
uint8_t EncodeOvcSourceCodec(uint32_t codec) {
  if (codec < 1 || codec > 4) throw InvalidField("Codec is not supported");
  return static_cast<uint8_t>(codec - 1);
}

uint32_t DecodeOvcSourceCodec(uint8_t code) {
  if (code > 3) throw InvalidField("Codec is invalid");
  return code + 1u;
}

// Each byte step covers 720 / 256 = 2.8125 degrees and the result is rounded down: 90 gives 32,
// 100 gives 35, and the top value 719 gives 255, so the cast cannot overflow.
uint8_t PackAngle(int16_t angle) {
  // A negative angle has no byte either.
  if (angle >= 720 || angle < 0) throw InvalidField("Packing invalid angle");
  return static_cast<uint8_t>(std::floor(static_cast<float>(angle) * 256.0f / 720.0f));
}

// Returns the whole degree at the start of the step, so a round trip can lose a little: 32 gives
// back 90, but 100 packs to 35 and returns as 98. The highest result is 717, from 255.
int16_t UnpackAngle(uint8_t packed) {
  return static_cast<int16_t>(std::floor(static_cast<float>(packed) * 720.0f / 256.0f));
}

// The length goes first because the reader needs it to know how many bytes to take. Decoding keeps
// a pointer rather than a copy, and the printing modes show the length without the audio bytes.
void AudioPacketBase::FieldCodedData(FieldMode mode) {
  switch (mode) {
    case FieldMode::Encode:
      WriteVarLength(coded_data_len);
      AppendBytes(coded_data, coded_data_len);
      break;
    case FieldMode::Decode:
      coded_data_len = ReadVarLength();
      coded_data = ReadView(coded_data_len);
      break;
    default:
      FieldVarLength(mode, "coded_data_len", coded_data_len, false);
  }
}

// The bit is recomputed from the map before encoding or printing, so a value a caller put in
// using_meta has no effect there. When the bit is clear nothing follows it.
void AudioPacketBase::FieldMeta(FieldMode mode) {
  // Written and printed from the map itself; decoding reads it.
  if (mode != FieldMode::Decode) using_meta = static_cast<bool>(meta);
  FieldBit(mode, "using_meta", using_meta, false);
  if (!using_meta) return;
  switch (mode) {
    case FieldMode::Encode: meta->write(*this); break;
    case FieldMode::Decode: meta.emplace().read(*this); break;
    default:
      if (meta) {
        if (std::ostream* o = FieldLabel(mode, "meta", false)) *o << meta->toString({});
      }
  }
}

// Delegating first sets the packet's name and type before the bytes are received. If decoding
// throws, construction fails and the caller gets no partly read packet.
Audio_3::Audio_3(const uint8_t* data, size_t size) : Audio_3() {
  Receive(data, size);
  Decode();
}

Audio_OVC3::Audio_OVC3(const uint8_t* data, size_t size) : Audio_OVC3() {
  Receive(data, size);
  Decode();
}

void Audio_3::VisitFields(FieldMode mode) {
  FieldUInt8(mode, "dictionary_sequence", dictionary_sequence, true);
  FieldBit(mode, "using_talking_flags", using_talking_flags, true);
  FieldBit(mode, "dictionary_revert_request", dictionary_revert_request, true);
  FieldCodedData(mode);
  FieldMeta(mode);
}

void AudioPos::VisitFields(FieldMode mode) {
  FieldCodedData(mode);
  FieldMeta(mode);
}

AudioPos_3::AudioPos_3(const uint8_t* data, size_t size) : AudioPos_3() {
  Receive(data, size);
  Decode();
}

// The shared audio part comes first, then the dictionary part behind its own bit. With no talkers
// and one dictionary change, the encoder sets both bits and writes the sequence, an empty talker
// list and then the change.
void AudioPos_3::VisitFields(FieldMode mode) {
  AudioPos::VisitFields(mode);
  if (mode == FieldMode::Encode) {
    // The flag is only ever raised, never cleared: a caller may set it to send dictionary_sequence
    // with both lists empty. dict_changes, in contrast, always follows the list.
    using_dict_fields = using_dict_fields || !talkers.empty() || !talkerdictchanges.empty();
    dict_changes = !talkerdictchanges.empty();
  }
  FieldBit(mode, "using_dict_fields", using_dict_fields, false);
  if (!using_dict_fields) return;
  FieldBit(mode, "dict_changes", dict_changes, false);
  FieldUInt8(mode, "dictionary_sequence", dictionary_sequence, true);
  FieldList(
      mode, "talkers", talkers, false, [this](Talker& t) { t.Write(*this); }, [this](Talker& t) { t.Read(*this); },
      TalkerText);
  // Its bit was sent before the sequence and the talkers, yet the list it governs comes last; a
  // reader has to carry the flag across them.
  if (!dict_changes) return;
  FieldList(
      mode, "talkerdictchanges", talkerdictchanges, false, [this](TalkerDictChange& t) { t.Write(*this); },
      [this](TalkerDictChange& t) { t.Read(*this); }, TalkerText);
}

AudioPos_5::AudioPos_5(const uint8_t* data, size_t size) : AudioPos_5() {
  Receive(data, size);
  Decode();
}

// Unlike AudioPos_3 there is no packet-wide change bit; each stream entry carries its own for its
// updates. The caller can again force the section on with an empty list.
void AudioPos_5::VisitFields(FieldMode mode) {
  AudioPos::VisitFields(mode);
  if (mode == FieldMode::Encode) using_dict_fields = using_dict_fields || !streams_talking_info.empty();
  FieldBit(mode, "using_dict_fields", using_dict_fields, false);
  if (!using_dict_fields) return;
  FieldUInt8(mode, "dictionary_sequence", dictionary_sequence, true);
  FieldList(
      mode, "streams_talking_info", streams_talking_info, false,
      [this](StreamTalkingInfo& s) {
        WriteUInt8(s.stream_id);
        WriteVarLength(static_cast<uint32_t>(s.talkers.size()));
        for (const Talker& t : s.talkers) t.Write(*this);
        // An entry without updates ends at this bit with no zero count after it, which is why the
        // reader below returns on a clear bit.
        WriteBit(!s.updates.empty());
        if (s.updates.empty()) return;
        WriteVarLength(static_cast<uint32_t>(s.updates.size()));
        for (const TalkerDictChange_5& u : s.updates) u.Write(*this);
      },
      [this](StreamTalkingInfo& s) {
        s.stream_id = ReadUInt8();
        // The count is read once, in the loop's initializer, and then counted down, so a zero
        // count reads no talkers.
        for (uint32_t n = ReadVarLength(); n > 0; --n) s.talkers.emplace_back().Read(*this);
        if (!ReadBit()) return;
        for (uint32_t n = ReadVarLength(); n > 0; --n) s.updates.emplace_back().Read(*this);
      },
      [](std::ostream& o, StreamTalkingInfo& s) {
        o << "\n{\n\tstream_id: ";
        PrintCharField(o, s.stream_id);
        o << "\n\ttalkers: {";
        for (const Talker& t : s.talkers) {
          PrintCharField(o, t.shortId);
          o << ", ";
        }
        o << "}\n\tupdates: {";
        for (const TalkerDictChange_5& u : s.updates) {
          PrintCharField(o, u.shortId);
          o << ", ";
        }
        o << "}\n}";
      });
}

InterserverAudio::InterserverAudio(const uint8_t* data, size_t size) : InterserverAudio() {
  Receive(data, size);
  Decode();
}

// Each entry opens with four flag bits and a 3-bit codec code, followed by the fixed fields and
// then the optional parts in the order audio, metadata, text.
const Bytes& InterserverAudio::Encode() {
  BeginEncode();
  WriteVarLength(static_cast<uint32_t>(entries.size()));
  for (const InterserverAudioEntry& e : entries) {
    // Presence depends on the pointer, not the length: a non-null pointer with length 0 still
    // sends a set bit and a zero length.
    WriteBit(e.coded_data != nullptr);
    WriteBit(static_cast<bool>(e.meta));
    WriteBit(e.extra_flag_1);
    WriteBit(e.extra_flag_2);
    WriteBits(EncodeSourceCodec(e.source_codec), 3);
    WriteLongId(e.client_id);
    WriteUInt8(e.extra_byte);
    WriteUInt8(e.talking_volume);
    if (e.coded_data != nullptr) {
      // Checked before the narrowing cast and the 6-bit write, since 64 needs a seventh bit and
      // the length would no longer match the bytes appended.
      if (e.coded_data_len > kMaxEntryCodedData) throw InvalidField("coded_data_len is too long");
      WriteBits(static_cast<uint8_t>(e.coded_data_len), 6);
      AppendBytes(e.coded_data, e.coded_data_len);
    }
    WriteMeta(*this, e);
    WriteBit(!e.text.empty());
    if (!e.text.empty()) WriteString(e.text);
  }
  return EndEncode();
}

void InterserverAudio::Decode() {
  BeginDecode();
  entries.clear();
  for (uint32_t n = ReadVarLength(); n > 0; --n) {
    InterserverAudioEntry& e = entries.emplace_back();
    // Both bits are held in locals because the parts they announce arrive only after the codec,
    // the id and the two bytes.
    bool hasCoded = ReadBit();
    bool hasMeta = ReadBit();
    e.extra_flag_1 = ReadBit();
    e.extra_flag_2 = ReadBit();
    e.source_codec = DecodeSourceCodec(ReadBits(3));
    e.client_id = ReadLongId();
    e.extra_byte = ReadUInt8();
    e.talking_volume = ReadUInt8();
    if (hasCoded) {
      e.coded_data_len = ReadBits(6);
      e.coded_data = ReadView(e.coded_data_len);
    }
    if (hasMeta) e.meta.emplace().read(*this);
    // The text bit is not among the leading flags; it sits after the metadata, so it can be read
    // only once that has been consumed.
    if (ReadBit()) e.text = ReadString();
  }
  EndDecode();
}

std::string InterserverAudio::Describe() { return "INTERSERVERAUDIO size: " + std::to_string(entries.size()); }

std::string InterserverAudio::Print() {
  std::ostringstream text;
  text << Describe();
  for (const InterserverAudioEntry& e : entries) {
    // The volume is widened to unsigned because a stream would print a uint8_t as a character.
    text << "\n\tINTERSERVERAUDIO client_id: " << e.client_id.ToString()
         << ", talking_volume: " << unsigned{e.talking_volume} << " , source codec: " << e.source_codec;
  }
  return text.str();
}

TranscoderAudio::TranscoderAudio(const uint8_t* data, size_t size) : TranscoderAudio() {
  Receive(data, size);
  Decode();
}

// Here the audio has no presence bit; its 6-bit length is written for each entry, with 0 standing
// for none.
const Bytes& TranscoderAudio::Encode() {
  BeginEncode();
  WriteUInt8(seq_no);
  WriteVarLength(static_cast<uint32_t>(entries.size()));
  for (const TranscoderAudioEntry& e : entries) {
    WriteVarLength(static_cast<uint32_t>(e.dest_ids.size()));
    for (const LongId& id : e.dest_ids) WriteLongId(id);
    WriteVarLength(static_cast<uint32_t>(e.contribids.size()));
    for (const LongId& id : e.contribids) WriteLongId(id);
    WriteBit(static_cast<bool>(e.meta));
    WriteBit(e.extra_flag_1);
    WriteBit(e.extra_flag_2);
    // A null pointer forces the length to 0 whatever coded_data_len holds, so the length sent
    // matches the bytes appended.
    uint32_t length = e.coded_data != nullptr ? e.coded_data_len : 0;
    if (length > kMaxEntryCodedData) throw InvalidField("coded_data_len is too long");
    WriteBits(static_cast<uint8_t>(length), 6);
    AppendBytes(e.coded_data, length);
    WriteMeta(*this, e);
  }
  return EndEncode();
}

// Reads in exactly the order Encode writes: sequence, entry count, then per entry both id lists,
// three flag bits, audio and metadata. Old entries are dropped first, so decoding again does not
// append to them.
void TranscoderAudio::Decode() {
  BeginDecode();
  entries.clear();
  seq_no = ReadUInt8();
  for (uint32_t n = ReadVarLength(); n > 0; --n) {
    TranscoderAudioEntry& e = entries.emplace_back();
    for (uint32_t k = ReadVarLength(); k > 0; --k) e.dest_ids.push_back(ReadLongId());
    for (uint32_t k = ReadVarLength(); k > 0; --k) e.contribids.push_back(ReadLongId());
    bool hasMeta = ReadBit();
    e.extra_flag_1 = ReadBit();
    e.extra_flag_2 = ReadBit();
    e.coded_data_len = ReadBits(6);
    e.coded_data = ReadView(e.coded_data_len);
    if (hasMeta) e.meta.emplace().read(*this);
  }
  EndDecode();
}

std::string TranscoderAudio::Describe() {
  return "TRANSCODERAUDIO seq_no: " + std::to_string(seq_no) + ", size: " + std::to_string(entries.size());
}

std::string TranscoderAudio::Print() {
  std::ostringstream text;
  text << Describe();
  for (const TranscoderAudioEntry& e : entries) {
    text << "\n\tTRANSCODERAUDIO dest_ids: {";
    for (const LongId& id : e.dest_ids) text << ' ' << id.ToString();
    text << "}, contribids: {";
    for (const LongId& id : e.contribids) text << ' ' << id.ToString();
    text << "}";
  }
  return text.str();
}

}  // namespace Packet
