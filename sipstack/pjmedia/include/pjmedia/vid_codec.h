// Video codec framework: codec information rows, parameter records and encode options
// (with this stack's additions), the factory and codec operation tables, and the video
// codec manager that finds a factory for a codec.
#pragma once
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "pjmedia/codec.h"
#include "pjmedia/format.h"
#include "pjmedia/frame.h"
#include "pjmedia/types.h"

// No frame was produced this time (skipped, dropped by rate control, zero timestamp).
constexpr pj_status_t CODEC_STATUS_NO_FRAME = 220088;

// Codec directions, the values of pjmedia_dir.
constexpr unsigned PJMEDIA_VID_CODEC_DIR_ENCODING = 1;
constexpr unsigned PJMEDIA_VID_CODEC_DIR_DECODING = 2;
constexpr unsigned PJMEDIA_VID_CODEC_DIR_BOTH = 3;

enum pjmedia_vid_packing : unsigned {
  PJMEDIA_VID_PACKING_UNKNOWN = 0,
  PJMEDIA_VID_PACKING_PACKETS = 1,
  PJMEDIA_VID_PACKING_WHOLE = 2,
};

constexpr unsigned PJMEDIA_VID_CODEC_MAX_DEC_FMT_CNT = 8;
constexpr unsigned PJMEDIA_VID_CODEC_MAX_FPS_CNT = 16;
// Rows a manager asks each factory for.
constexpr unsigned PJMEDIA_VID_CODEC_MGR_MAX_CODECS = 32;

struct pjmedia_vid_codec_info {
  pjmedia_format_id fmt_id = 0;
  unsigned pt = 0;
  std::string encoding_name;
  std::string encoding_desc;
  unsigned clock_rate = 0;
  unsigned dir = 0;
  unsigned dec_fmt_id_cnt = 0;
  pjmedia_format_id dec_fmt_id[PJMEDIA_VID_CODEC_MAX_DEC_FMT_CNT] = {};
  pjmedia_format_id rx_fmt_id = 0;  // the encoded format this codec's decoder accepts
  unsigned packings = 0;            // pjmedia_vid_packing bits
  unsigned fps_cnt = 0;
  pjmedia_ratio fps[PJMEDIA_VID_CODEC_MAX_FPS_CNT];
};

struct pjmedia_vid_codec_param {
  unsigned dir = 0;
  pjmedia_vid_packing packing = PJMEDIA_VID_PACKING_UNKNOWN;
  pjmedia_format enc_fmt;
  pjmedia_codec_fmtp enc_fmtp;
  unsigned enc_mtu = 0;  // bytes
  pjmedia_format dec_fmt;
  pjmedia_codec_fmtp dec_fmtp;
  pjmedia_format rx_fmt;  // encoded format and size of the received stream
  uint32_t reserved = 0;
  uint32_t reliable_channel = 0;  // non-zero on a reliable media channel
  uint32_t stream_mode = 0;       // 1 video (camera), 2 presentation (screen)
  uint8_t min_qp = 0;
  uint8_t max_qp = 0;
  uint8_t rdc_min_qp = 0;
  uint8_t rdc_max_qp = 0;
  uint32_t qp_threshold_kbps = 0;
};

// Requests the video stream hands to the encoder with a frame; a flag field asks for the
// change and the following fields carry it.
struct pjmedia_vid_encode_opt {
  uint32_t force_keyframe;
  uint32_t bitrate_changed;
  uint32_t bitrate;  // bit/s
  uint32_t layers_changed;
  uint32_t layer_count;
  uint32_t rdc_changed;
  uint32_t rdc_active;
  uint32_t stream_value;
  uint32_t pli_received;
  uint32_t rpsi_received;
  uint32_t sli_received;
  uint32_t rpsi_picture_id;
  uint32_t sli_picture_id;  // low 6 bits
  uint32_t sli_first_mb;
  uint32_t sli_mb_count;
  uint32_t size_changed;
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  uint32_t restart_encoder;
  uint32_t resolution_step;  // 1 one ladder row down, 2 one row up
  uint32_t step_direction;
};
static_assert(sizeof(pjmedia_vid_encode_opt) == 88);

// Bit of an input frame's bit_info: deliver the picture rotated.
constexpr uint32_t PJMEDIA_VID_FRM_ROTATE = 1u << 1;
// Bits of an encoded payload's bit_info.
constexpr uint32_t PJMEDIA_VID_FRM_KEYFRAME = 1u << 0;
constexpr uint32_t PJMEDIA_VID_FRM_REFERENCE = 1u << 2;
// Bit of a received packet's bit_info: the frame it belongs to is incomplete.
constexpr uint32_t PJMEDIA_VID_FRM_INCOMPLETE = 1u << 3;

struct pjmedia_vid_codec;
struct pjmedia_vid_codec_factory;
class pjmedia_vid_codec_mgr;

struct pjmedia_vid_codec_op {
  pj_status_t (*init)(pjmedia_vid_codec* codec);
  pj_status_t (*open)(pjmedia_vid_codec* codec, pjmedia_vid_codec_param* param);
  pj_status_t (*close)(pjmedia_vid_codec* codec);
  pj_status_t (*modify)(pjmedia_vid_codec* codec, const pjmedia_vid_codec_param* param);
  pj_status_t (*get_param)(pjmedia_vid_codec* codec, pjmedia_vid_codec_param* param);
  pj_status_t (*encode_begin)(pjmedia_vid_codec* codec, const pjmedia_vid_encode_opt* opt, const pjmedia_frame* input,
                              unsigned out_size, pjmedia_frame* output, pj_bool_t* has_more,
                              unsigned* packet_estimate);
  pj_status_t (*encode_more)(pjmedia_vid_codec* codec, unsigned out_size, pjmedia_frame* output, pj_bool_t* has_more);
  pj_status_t (*decode)(pjmedia_vid_codec* codec, pj_size_t count, pjmedia_frame packets[], unsigned out_size,
                        pjmedia_frame* output);
};

struct pjmedia_vid_codec {
  const pjmedia_vid_codec_op* op = nullptr;
  pjmedia_vid_codec_factory* factory = nullptr;
  void* codec_data = nullptr;
};

struct pjmedia_vid_codec_factory_op {
  pj_status_t (*test_alloc)(pjmedia_vid_codec_factory* factory, const pjmedia_vid_codec_info* info);
  pj_status_t (*default_attr)(pjmedia_vid_codec_factory* factory, const pjmedia_vid_codec_info* info,
                              pjmedia_vid_codec_param* attr);
  // count: the room in codecs on entry, the rows written on return.
  pj_status_t (*enum_info)(pjmedia_vid_codec_factory* factory, unsigned* count, pjmedia_vid_codec_info codecs[]);
  pj_status_t (*alloc_codec)(pjmedia_vid_codec_factory* factory, const pjmedia_vid_codec_info* info,
                             pjmedia_vid_codec** codec);
  pj_status_t (*dealloc_codec)(pjmedia_vid_codec_factory* factory, pjmedia_vid_codec* codec);
};

struct pjmedia_vid_codec_factory {
  const pjmedia_vid_codec_factory_op* op = nullptr;
  pjmedia_vid_codec_mgr* mgr = nullptr;  // set while registered
  void* factory_data = nullptr;
};

class pjmedia_vid_codec_mgr {
 public:
  pj_status_t register_factory(pjmedia_vid_codec_factory* factory);
  pj_status_t unregister_factory(pjmedia_vid_codec_factory* factory);
  // Every factory's rows, in registration order; *count: room in, rows out.
  pj_status_t enum_codecs(unsigned* count, pjmedia_vid_codec_info info[]);
  // Every row with its priority (128 unless set), highest first; 0 means disabled.
  pj_status_t enum_codecs_by_priority(unsigned* count, pjmedia_vid_codec_info info[], unsigned prio[]);
  pj_status_t set_codec_priority(unsigned pt, unsigned prio);
  // The first row of the given payload type.
  pj_status_t get_codec_info(unsigned pt, pjmedia_vid_codec_info* info);
  pj_status_t get_default_param(const pjmedia_vid_codec_info* info, pjmedia_vid_codec_param* param);
  // Asks the first factory that accepts the row for a codec.
  pj_status_t alloc_codec(const pjmedia_vid_codec_info* info, pjmedia_vid_codec** codec);
  pj_status_t dealloc_codec(pjmedia_vid_codec* codec);

 private:
  std::vector<pjmedia_vid_codec_info> rows();
  pjmedia_vid_codec_factory* factoryFor(const pjmedia_vid_codec_info& info);

  std::mutex mutex_;  // guards factories_
  std::vector<pjmedia_vid_codec_factory*> factories_;
  std::vector<std::pair<unsigned, unsigned>> priorities_;  // payload type, priority
};

// The process's video codec manager: none until created.
pj_status_t pjmedia_vid_codec_mgr_create(pjmedia_vid_codec_mgr** mgr);
void pjmedia_vid_codec_mgr_destroy(pjmedia_vid_codec_mgr* mgr);
pjmedia_vid_codec_mgr* pjmedia_vid_codec_mgr_instance();
pj_status_t pjmedia_vid_codec_mgr_register_factory(pjmedia_vid_codec_mgr* mgr, pjmedia_vid_codec_factory* factory);
pj_status_t pjmedia_vid_codec_mgr_unregister_factory(pjmedia_vid_codec_mgr* mgr, pjmedia_vid_codec_factory* factory);
