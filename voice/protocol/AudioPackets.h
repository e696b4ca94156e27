// The packets that carry coded voice: AUDIO_3 / AUDIO_OVC3 (client to server),
// AUDIOPOS_3 / AUDIOPOS_5 (server to client, with the talker dictionary's fields),
// INTERSERVERAUDIO and TRANSCODERAUDIO (between servers). Decoded coded data is a view
// into the packet's own buffer, valid while the packet lives unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "voice/client/MetaData.h"
#include "voice/protocol/Packet.h"
#include "voice/protocol/TalkerRecords.h"

namespace Packet {

// An owned, optional metadata map that copies deeply: a map is never shared.
class OwnedMeta {
 public:
  OwnedMeta() = default;
  OwnedMeta(const OwnedMeta& other)
      : map_(other.map_ ? std::make_unique<OVCLPrivate::MetaData>(*other.map_) : nullptr) {}
  OwnedMeta& operator=(const OwnedMeta& other) {
    if (this != &other) map_ = other.map_ ? std::make_unique<OVCLPrivate::MetaData>(*other.map_) : nullptr;
    return *this;
  }
  OwnedMeta(OwnedMeta&&) noexcept = default;
  OwnedMeta& operator=(OwnedMeta&&) noexcept = default;

  explicit operator bool() const { return map_ != nullptr; }
  OVCLPrivate::MetaData* get() const { return map_.get(); }
  OVCLPrivate::MetaData& operator*() const { return *map_; }
  OVCLPrivate::MetaData* operator->() const { return map_.get(); }
  // The map, made empty when there is none yet.
  OVCLPrivate::MetaData& emplace() {
    if (!map_) map_ = std::make_unique<OVCLPrivate::MetaData>();
    return *map_;
  }
  void reset() { map_.reset(); }

 private:
  std::unique_ptr<OVCLPrivate::MetaData> map_;
};

// Fields shared by every audio packet's visitor: coded data with its VarLength, and the
// metadata presence Bit with the map behind it.
class AudioPacketBase : public Packet {
 protected:
  using Packet::Packet;
  void FieldCodedData(FieldMode mode);
  void FieldMeta(FieldMode mode);

 public:
  uint32_t coded_data_len = 0;
  const uint8_t* coded_data = nullptr;
  bool using_meta = false;
  OwnedMeta meta;
};

class Audio_3 : public AudioPacketBase {
 public:
  static constexpr uint8_t kType = 62;
  Audio_3() : AudioPacketBase("AUDIO_3", kType) {}
  Audio_3(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;

  uint8_t dictionary_sequence = 0;
  bool using_talking_flags = false;
  bool dictionary_revert_request = false;

 protected:
  Audio_3(const char* packetName, uint8_t packetType) : AudioPacketBase(packetName, packetType) {}
};

// The same fields as AUDIO_3 under type 82.
class Audio_OVC3 : public Audio_3 {
 public:
  static constexpr uint8_t kType = 82;
  Audio_OVC3() : Audio_3("AUDIO_OVC3", kType) {}
  Audio_OVC3(const uint8_t* data, size_t size);
};

// The common first part of types 63 and 64; no type of its own.
class AudioPos : public AudioPacketBase {
 public:
  void VisitFields(FieldMode mode) override;

  bool using_dict_fields = false;
  uint8_t dictionary_sequence = 0;

 protected:
  AudioPos(const char* packetName, uint8_t packetType) : AudioPacketBase(packetName, packetType) {}
};

class AudioPos_3 : public AudioPos {
 public:
  static constexpr uint8_t kType = 63;
  AudioPos_3() : AudioPos("AUDIOPOS_3", kType) {}
  AudioPos_3(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;

  bool dict_changes = false;
  std::vector<Talker> talkers;
  std::vector<TalkerDictChange> talkerdictchanges;
};

struct StreamTalkingInfo {
  uint8_t stream_id = 0;
  std::vector<Talker> talkers;
  std::vector<TalkerDictChange_5> updates;
};

class AudioPos_5 : public AudioPos {
 public:
  static constexpr uint8_t kType = 64;
  AudioPos_5() : AudioPos("AUDIOPOS_5", kType) {}
  AudioPos_5(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;

  std::vector<StreamTalkingInfo> streams_talking_info;
};

struct InterserverAudioEntry {
  const uint8_t* coded_data = nullptr;  // present when set
  uint32_t coded_data_len = 0;          // at most 63
  OwnedMeta meta;
  bool extra_flag_1 = false;
  bool extra_flag_2 = false;
  uint32_t source_codec = 0;  // a client codec number, 1 to 7 on the wire
  LongId client_id = LongId::AllOnes();
  uint8_t extra_byte = 0;
  uint8_t talking_volume = 0;
  std::string text;
};

class InterserverAudio : public Packet {
 public:
  static constexpr uint8_t kType = 42;
  InterserverAudio() : Packet("INTERSERVERAUDIO", kType) {}
  InterserverAudio(const uint8_t* data, size_t size);
  const Bytes& Encode() override;
  void Decode() override;
  std::string Describe() override;
  std::string Print() override;

  std::vector<InterserverAudioEntry> entries;
};

struct TranscoderAudioEntry {
  std::vector<LongId> dest_ids;
  std::vector<LongId> contribids;
  OwnedMeta meta;
  bool extra_flag_1 = false;
  bool extra_flag_2 = false;
  const uint8_t* coded_data = nullptr;
  uint32_t coded_data_len = 0;  // at most 63
};

class TranscoderAudio : public Packet {
 public:
  static constexpr uint8_t kType = 96;
  TranscoderAudio() : Packet("TRANSCODERAUDIO", kType) {}
  TranscoderAudio(const uint8_t* data, size_t size);
  const Bytes& Encode() override;
  void Decode() override;
  std::string Describe() override;
  std::string Print() override;

  uint8_t seq_no = 0;
  std::vector<TranscoderAudioEntry> entries;
};

// Codec numbers 1 to 7 and their 3-bit wire codes (mu-law 4, A-law 5).
uint8_t EncodeSourceCodec(uint32_t codec);
uint32_t DecodeSourceCodec(uint8_t code);
// The narrower pair: the engine's own codecs only (numbers 1 to 4, codes 0 to 3).
uint8_t EncodeOvcSourceCodec(uint32_t codec);
uint32_t DecodeOvcSourceCodec(uint8_t code);

// Angles in degrees (0 to 719) packed into one byte and back.
uint8_t PackAngle(int16_t angle);
int16_t UnpackAngle(uint8_t packed);

}  // namespace Packet
