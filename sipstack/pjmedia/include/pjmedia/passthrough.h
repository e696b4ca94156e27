// Audio formats that pass through the stack untouched (encoded and decoded by the voice
// engine): a factory with a fixed table of "opus" and "OVC-2", both always enabled.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pjmedia/codec.h"
#include "pjmedia/endpoint.h"

struct PassthroughCodecFormat {
  bool enabled;
  const char* encoding_name;
  uint8_t pt;
  uint32_t fmt_id;  // four characters, first in the lowest byte
  unsigned clock_rate;
  unsigned channel_count;
  unsigned samples_per_frame;
  uint32_t def_bitrate;
  uint32_t max_bitrate;
  uint8_t frm_per_pnt;
  uint8_t vad;
  uint8_t plc;
};

struct pjmedia_codec_passthrough_setting {
  std::vector<std::string> fmts;  // walked, but both formats stay enabled whatever it holds
};

// 70015 when already registered, 70013 without a codec manager.
pj_status_t pjmedia_codec_passthrough_init(pjmedia_endpt* endpt,
                                           const pjmedia_codec_passthrough_setting* setting);
pj_status_t pjmedia_codec_passthrough_deinit();
const PassthroughCodecFormat* pjmedia_codec_passthrough_table(unsigned* count);
// A passthrough factory over other rows, kept alive by the caller while it is registered.
std::unique_ptr<pjmedia_codec_factory> pjmedia_codec_passthrough_factory_create(
    std::span<const PassthroughCodecFormat> rows);
