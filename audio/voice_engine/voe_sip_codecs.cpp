/*
 * Registers the engine's receive formats with the PJMEDIA codec manager as passthrough codecs.
 * BuildRows turns the formats into table rows and adds the library rows whose payload types are
 * still free, a factory is created from them, and the endpoint's manager receives that factory.
 * One registration can exist at a time, tracked in globals under registrationMutex, and it must be
 * undone before another is made.
 */
#include "audio/voice_engine/include/voe_sip_codecs.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_coding/include/audio_coding.h"
#include "pjmedia/passthrough.h"

namespace webrtc {
namespace {

// The first character lands in the lowest byte: "PCMU" gives 0x554D4350. Shorter names leave the
// upper bytes zero, and characters past the fourth do not count.
constexpr std::uint32_t FourCc(const char* name) {
  std::uint32_t id = 0;
  for (int i = 0; i < 4 && name[i] != '\0'; ++i) id |= std::uint32_t(std::uint8_t(name[i])) << (8 * i);
  return id;
}

// Payload bit rate of one row; the non-audio rows carry no steady stream.
std::uint32_t BitRate(const ReceiveFormat& format) {
  if (format.kind != ReceivePayloadKind::kAudio) return 0;
  CodecInst codec;
  return SendCodecFor(format.payloadType, codec) ? static_cast<std::uint32_t>(codec.rate) : 0;
}

std::vector<PassthroughCodecFormat> BuildRows() {
  std::vector<PassthroughCodecFormat> rows;
  for (const ReceiveFormat& format : ReceiveFormats()) {
    PassthroughCodecFormat row{};
    row.enabled = true;
    row.encoding_name = format.encodingName;
    row.pt = static_cast<std::uint8_t>(format.payloadType);
    row.fmt_id = FourCc(format.encodingName);
    row.clock_rate = static_cast<unsigned>(format.clockRate);
    row.channel_count = static_cast<unsigned>(format.channels);
    // 20 ms per channel: the frame time is samples / channels / clock.
    row.samples_per_frame = row.clock_rate / 50 * row.channel_count;
    row.def_bitrate = row.max_bitrate = BitRate(format);
    row.frm_per_pnt = 1;
    rows.push_back(row);
  }
  unsigned count = 0;
  const PassthroughCodecFormat* passthrough = pjmedia_codec_passthrough_table(&count);
  for (unsigned i = 0; i < count; ++i) {
    // The engine's row wins when payload types clash, and as rows grows in the loop, a payload
    // type repeated in the library's table is added once.
    const bool known = std::any_of(rows.begin(), rows.end(),
                                   [&](const PassthroughCodecFormat& row) { return row.pt == passthrough[i].pt; });
    if (!known) rows.push_back(passthrough[i]);
  }
  return rows;
}

std::mutex registrationMutex;  // guards the three below
std::vector<PassthroughCodecFormat> registeredRows;
std::unique_ptr<pjmedia_codec_factory> registeredFactory;
pjmedia_codec_mgr* registeredWith = nullptr;

}  // namespace

pj_status_t RegisterEngineAudioCodecs(pjmedia_endpt* endpt) {
  std::lock_guard lock(registrationMutex);
  if (registeredWith != nullptr) return PJ_EEXISTS;
  pjmedia_codec_mgr* manager = endpt != nullptr ? pjmedia_endpt_get_codec_mgr(endpt) : nullptr;
  if (manager == nullptr) return PJ_EINVALIDOP;
  registeredRows = BuildRows();
  registeredFactory = pjmedia_codec_passthrough_factory_create(registeredRows);
  const pj_status_t status = manager->register_factory(registeredFactory.get());
  // registeredWith is still null here, so a later attempt can start over.
  if (status != PJ_SUCCESS) {
    registeredFactory.reset();
    return status;
  }
  registeredWith = manager;
  return PJ_SUCCESS;
}

pj_status_t UnregisterEngineAudioCodecs() {
  std::lock_guard lock(registrationMutex);
  if (registeredWith == nullptr) return PJ_EINVALIDOP;
  // The manager has to let go of the factory before it is destroyed, or it could be left with a
  // dangling pointer. The remembered manager is used, so it must still exist at this point.
  registeredWith->unregister_factory(registeredFactory.get());
  registeredWith = nullptr;
  registeredFactory.reset();
  return PJ_SUCCESS;
}

}  // namespace webrtc
