/*
 * Registers one codec factory with a PJMEDIA codec manager and serves H.264, VP8 and RGBA screen
 * coding through it. The manager calls in through two tables: the factory table lists formats,
 * fills default parameters and allocates codecs, and the codec table opens, runs and closes one of
 * them. Allocation attaches only an empty data block; the encoder and decoder objects are made in
 * open, so encode and decode calls answer PJ_EINVAL before it and after close. The settings copied
 * in at creation drive the listing, the defaults and the encoder set-up alike.
 */
#include "video/VideoCodecFactory.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "pj/log.h"
#include "video/h264qs_utils.h"
#include "video/h264qsdecoder.h"
#include "video/h264qsencoder.h"
#include "video/kscrdecoder.h"
#include "video/kscrencoder.h"
#include "video/vp8decoder.h"
#include "video/vp8encoder.h"

namespace {

const char* const kSender = "VideoCodecFactory";

bool isOurRow(const pjmedia_vid_codec_info* info) {
  return info->packings == PJMEDIA_VID_PACKING_PACKETS &&
         (info->fmt_id == PJMEDIA_FORMAT_H264 || info->fmt_id == PJMEDIA_FORMAT_VP8 ||
          info->fmt_id == PJMEDIA_FORMAT_RGBA);
}

// The hardware H.264 session test: a Media SDK session of API 1.3 or later.
bool hardwareH264Available() { return checkQuickSyncSupport(); }

// Codec objects by format.
std::unique_ptr<basevideodecoder> makeDecoder(pjmedia_format_id id, pjmedia_vid_codec* codec) {
  if (id == PJMEDIA_FORMAT_VP8) return std::make_unique<vp8decoder>(codec);
  if (id == PJMEDIA_FORMAT_H264) return std::make_unique<h264qsdecoder>(codec);
  if (id == PJMEDIA_FORMAT_RGBA) return std::make_unique<kscrdecoder>(codec);
  return nullptr;
}

std::unique_ptr<basevideoencoder> makeEncoder(pjmedia_format_id id, pjmedia_vid_codec* codec) {
  if (id == PJMEDIA_FORMAT_VP8) return std::make_unique<vp8encoder>(codec);
  if (id == PJMEDIA_FORMAT_H264) return std::make_unique<h264qsencoder>(codec);
  if (id == PJMEDIA_FORMAT_RGBA) return std::make_unique<kscrencoder>(codec);
  return nullptr;
}

VideoCodecData* dataOf(pjmedia_vid_codec* codec) {
  return codec ? static_cast<VideoCodecData*>(codec->codec_data) : nullptr;
}

pj_status_t videoCodec_init(pjmedia_vid_codec*) { return PJ_SUCCESS; }

// Builds the decoder first, and one that fails to open ends the call before an encoder exists. The
// settings go into the encoder ahead of enc.open(), which gets the caller's param with any QP
// limits already written in.
pj_status_t videoCodec_open(pjmedia_vid_codec* codec, pjmedia_vid_codec_param* param) {
  if (!codec || !codec->factory) return PJ_EUNKNOWN;
  VideoCodecData* data = dataOf(codec);
  if (!data || !param) return PJ_EINVAL;
  const auto& s = reinterpret_cast<VideoCodecFactory*>(codec->factory)->settings;
  data->param = *param;

  data->decoder = makeDecoder(param->rx_fmt.id, codec);
  pj_status_t st = PJ_SUCCESS;
  if (data->decoder) {
    st = data->decoder->open(param);
    if (st != PJ_SUCCESS) return st;
  } else if (param->rx_fmt.id == PJMEDIA_FORMAT_H264 || param->rx_fmt.id == PJMEDIA_FORMAT_RGBA) {
    return PJMEDIA_CODEC_EUNSUP;
  }

  const auto& vid = param->enc_fmt.det.vid;
  // Each side is capped on its own: a 1920x1080 request under a 1280x720 limit gives 1280x720,
  // while 640x360 passes unchanged.
  const int encWidth = std::min(int(vid.size.w), s.encMaxWidth);
  const int encHeight = std::min(int(vid.size.h), s.encMaxHeight);
  data->encoder = makeEncoder(param->enc_fmt.id, codec);
  if (!data->encoder) {
    if (param->enc_fmt.id == PJMEDIA_FORMAT_H264 || param->enc_fmt.id == PJMEDIA_FORMAT_RGBA)
      return PJMEDIA_CODEC_EUNSUP;
    // An encode format without an encoder still opens the codec, since st is PJ_SUCCESS by now;
    // encodeBegin then answers PJ_EINVAL.
    return st;
  }
  basevideoencoder& enc = *data->encoder;
  if (param->enc_fmt.id == PJMEDIA_FORMAT_H264) {
    enc.configure(encWidth, encHeight, s.encFps, s.encMaxWidth, s.encMaxHeight);
    enc.setProfile(1);
    enc.setResolutionHysteresis(s.bwmgr2Enabled);
  } else if (param->enc_fmt.id == PJMEDIA_FORMAT_RGBA) {
    // The downcast holds because makeEncoder returns a kscrencoder for exactly this format id, so
    // the two must change together.
    static_cast<kscrencoder&>(enc).setCodingOptions(s.screenBitsPerComponent, s.screenEncodingSchemes,
                                                    s.screenJpegQuality);
  } else if (param->stream_mode == 2) {
    // H.264 and RGBA are taken by the branches above, so this one is reached with VP8. It keeps
    // the requested size instead of the capped one, and uses the numerator alone as the frame
    // rate, which fits a denominator of 1 such as videoCodecFactory_defaultAttr sets.
    enc.configure(int(vid.size.w), int(vid.size.h), vid.fps.num, int(vid.size.w), int(vid.size.h));
    enc.setScreenShareStaticMode(s.staticModeEnabled);
    // The casts keep the low eight bits, so these QP settings have to lie within 0 to 255.
    param->min_qp = uint8_t(s.presentationMinQp);
    param->max_qp = uint8_t(s.presentationMaxQp);
    param->rdc_min_qp = uint8_t(s.rdcMinQp);
    param->rdc_max_qp = uint8_t(s.rdcMaxQp);
  } else {
    enc.configure(encWidth, encHeight, s.encFps, s.encMaxWidth, s.encMaxHeight);
    enc.enableFormatChangeEvents(s.cameraRestartEnabled);
    param->min_qp = uint8_t(s.videoMinQp);
    param->max_qp = uint8_t(s.videoMaxQp);
    param->qp_threshold_kbps = uint32_t(s.videoQpThresholdKbps);
    enc.setResolutionHysteresis(s.bwmgr2Enabled);
    enc.setImprovedTemporalScalability(s.improvedTemporalScalability);
    enc.setReducedTemporalScalabilityCpu(s.reducedTemporalScalabilityCpu);
    enc.setScaleFilter(s.i420ScaleBoxFilter);
  }
  return enc.open(param);
}

// Drops both objects but keeps the data block and its stored param, so getParam still answers and
// the codec can be opened again until it is deallocated.
pj_status_t videoCodec_close(pjmedia_vid_codec* codec) {
  VideoCodecData* data = dataOf(codec);
  if (!data) return PJ_EINVAL;
  data->encoder.reset();
  data->decoder.reset();
  return PJ_SUCCESS;
}

// Replaces only the copy that getParam hands back; the running encoder and decoder are not told.
pj_status_t videoCodec_modify(pjmedia_vid_codec* codec, const pjmedia_vid_codec_param* param) {
  VideoCodecData* data = dataOf(codec);
  if (!data || !param) return PJ_EINVAL;
  data->param = *param;
  return PJ_SUCCESS;
}

pj_status_t videoCodec_getParam(pjmedia_vid_codec* codec, pjmedia_vid_codec_param* param) {
  VideoCodecData* data = dataOf(codec);
  if (!data || !param) return PJ_EINVAL;
  *param = data->param;
  return PJ_SUCCESS;
}

pj_status_t videoCodec_encodeBegin(pjmedia_vid_codec* codec, const pjmedia_vid_encode_opt* opt,
                                   const pjmedia_frame* input, unsigned outSize, pjmedia_frame* output,
                                   pj_bool_t* hasMore, unsigned* packetEstimate) {
  VideoCodecData* data = dataOf(codec);
  if (!data || !data->encoder) return PJ_EINVAL;
  return data->encoder->encode(opt, input, outSize, output, hasMore, packetEstimate);
}

pj_status_t videoCodec_encodeMore(pjmedia_vid_codec* codec, unsigned outSize, pjmedia_frame* output,
                                  pj_bool_t* hasMore) {
  VideoCodecData* data = dataOf(codec);
  if (!data || !data->encoder) return PJ_EINVAL;
  return data->encoder->getPacket(outSize, output, hasMore);
}

pj_status_t videoCodec_decode(pjmedia_vid_codec* codec, pj_size_t count, pjmedia_frame packets[], unsigned outSize,
                              pjmedia_frame* output) {
  VideoCodecData* data = dataOf(codec);
  if (!data || !data->decoder) return PJ_EINVAL;
  return data->decoder->decode(count, packets, outSize, output);
}

const pjmedia_vid_codec_op kCodecOp = {videoCodec_init,     videoCodec_open,        videoCodec_close,
                                       videoCodec_modify,   videoCodec_getParam,    videoCodec_encodeBegin,
                                       videoCodec_encodeMore, videoCodec_decode};

const pjmedia_vid_codec_factory_op kFactoryOp = {videoCodecFactory_testAlloc, videoCodecFactory_defaultAttr,
                                                 videoCodecFactory_enumInfo, videoCodecFactory_allocCodec,
                                                 videoCodecFactory_deallocCodec};

// The manager is given the address of base, so this cast relies on base sitting at the very start
// of VideoCodecFactory.
VideoCodecFactory* factoryOf(pjmedia_vid_codec_factory* f) { return reinterpret_cast<VideoCodecFactory*>(f); }

// Clears the row first, so a field not set here reads as zero whatever the caller's array held. id
// is the format on the wire and decoded is what the decoder delivers; for the screen codec both
// are RGBA.
void fillRow(pjmedia_vid_codec_info* row, pjmedia_format_id id, unsigned pt, const char* name, const char* desc,
             pjmedia_format_id decoded) {
  *row = pjmedia_vid_codec_info{};
  row->fmt_id = id;
  row->pt = pt;
  row->encoding_name = name;
  row->encoding_desc = desc;
  row->clock_rate = 90000;
  row->dir = PJMEDIA_VID_CODEC_DIR_BOTH;
  row->dec_fmt_id_cnt = 1;
  row->dec_fmt_id[0] = decoded;
  row->rx_fmt_id = id;
  row->packings = PJMEDIA_VID_PACKING_PACKETS;
  row->fps_cnt = 0;
}

}  // namespace

pj_status_t videoCodecFactory_testAlloc(pjmedia_vid_codec_factory*, const pjmedia_vid_codec_info* info) {
  if (!info) return PJ_EINVAL;
  const bool known = (info->fmt_id == PJMEDIA_FORMAT_H264 && info->pt == kH264Pt) ||
                     (info->fmt_id == PJMEDIA_FORMAT_VP8 && info->pt == kVp8Pt) ||
                     (info->fmt_id == PJMEDIA_FORMAT_RGBA && info->pt == kScreenCodecPt);
  return known && info->packings == PJMEDIA_VID_PACKING_PACKETS ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
}

// count carries the room in codecs on entry and the number of rows written on return. A row is
// added only while room is left, so with the screen codec and H.264 both listed and room for two,
// VP8 is left out.
pj_status_t videoCodecFactory_enumInfo(pjmedia_vid_codec_factory* f, unsigned* count, pjmedia_vid_codec_info codecs[]) {
  if (!f || !count || !codecs || *count == 0) return PJ_EINVAL;
  VideoCodecFactory* factory = factoryOf(f);
  const auto& s = factory->settings;
  const unsigned room = *count;
  unsigned n = 0;
  if (s.screenCodecEnabled && n < room)
    fillRow(&codecs[n++], PJMEDIA_FORMAT_RGBA, kScreenCodecPt, "KstScreenCodec", "Kestrin Screen Codec",
            PJMEDIA_FORMAT_RGBA);
  if (s.h264Wanted) {
    PJ_LOG(3, (kSender, "H264 hardware acceleration is %s", factory->h264HwAvailable ? "enabled" : "disabled"));
    if (factory->h264HwAvailable && n < room)
      fillRow(&codecs[n++], PJMEDIA_FORMAT_H264, kH264Pt, "H264", "H.264 HIGH PROFILE(level=31, pack=0)",
              PJMEDIA_FORMAT_I420);
  }
  if (n < room) fillRow(&codecs[n++], PJMEDIA_FORMAT_VP8, kVp8Pt, "VP8", "VP8", PJMEDIA_FORMAT_I420);
  *count = n;
  return PJ_SUCCESS;
}

pj_status_t videoCodecFactory_defaultAttr(pjmedia_vid_codec_factory* f, const pjmedia_vid_codec_info* info,
                                          pjmedia_vid_codec_param* attr) {
  if (!f || !info || !attr) return PJ_EINVAL;
  if (!isOurRow(info)) return PJMEDIA_CODEC_EUNSUP;
  VideoCodecFactory* factory = factoryOf(f);
  const auto& s = factory->settings;
  *attr = pjmedia_vid_codec_param{};
  attr->dir = PJMEDIA_VID_CODEC_DIR_BOTH;
  pjmedia_format_init_video(&attr->enc_fmt, info->fmt_id, unsigned(s.encMaxWidth), unsigned(s.encMaxHeight),
                            s.encFps, 1);
  attr->enc_fmt.det.vid.avg_bps = uint32_t(s.encStartBitrate);
  attr->enc_fmt.det.vid.max_bps = uint32_t(s.encMaxBitrate);
  const bool screen = info->fmt_id == PJMEDIA_FORMAT_RGBA;
  pjmedia_format_init_video(&attr->dec_fmt, screen ? PJMEDIA_FORMAT_RGBA : PJMEDIA_FORMAT_I420,
                            unsigned(s.decMaxWidth), unsigned(s.decMaxHeight), s.decFps, 1);
  attr->dec_fmt.det.vid.avg_bps = attr->dec_fmt.det.vid.max_bps = uint32_t(s.decBitrate);
  pjmedia_format_init_video(&attr->rx_fmt, info->rx_fmt_id, unsigned(s.decMaxWidth), unsigned(s.decMaxHeight),
                            s.decFps, 1);
  attr->enc_mtu = s.bwmgr2Enabled ? 1192 : 1200;

  // The numbers are formatted into buffers that belong to the factory, so the text outlives this
  // call. Later calls write the same buffers again from the same settings.
  std::snprintf(factory->maxRecvWidthText, sizeof factory->maxRecvWidthText, "%d", s.decMaxWidth);
  std::snprintf(factory->maxRecvHeightText, sizeof factory->maxRecvHeightText, "%d", s.decMaxHeight);
  auto& fmtp = attr->dec_fmtp.param;
  fmtp.emplace_back("max-recv-width", factory->maxRecvWidthText);
  fmtp.emplace_back("max-recv-height", factory->maxRecvHeightText);
  if (info->fmt_id == PJMEDIA_FORMAT_H264) {
    // The last two hex digits are ten times the H.264 level: a decMaxWidth of 1280 is past 704 but
    // not past 1280, so it gives 64001F, where 1F is 31 for level 3.1. A width of 1281 already
    // gives 640028, level 4.0.
    const char* profile = s.decMaxWidth <= 352 ? "640014" : s.decMaxWidth <= 704 ? "64001E"
                          : s.decMaxWidth <= 1280 ? "64001F" : "640028";
    fmtp.emplace_back("profile-level-id", profile);
    fmtp.emplace_back("packetization-mode", "1");
  } else if (screen) {
    fmtp.emplace_back("quad-tree-mode", "1");
  }
  return PJ_SUCCESS;
}

pj_status_t videoCodecFactory_allocCodec(pjmedia_vid_codec_factory* f, const pjmedia_vid_codec_info* info,
                                         pjmedia_vid_codec** codec) {
  if (!f || !codec || !info) return PJ_EINVAL;
  if (!isOurRow(info)) return PJMEDIA_CODEC_EUNSUP;
  auto* c = new (std::nothrow) pjmedia_vid_codec;
  auto* data = new (std::nothrow) VideoCodecData;
  // Either allocation may fail alone; deleting the null one does nothing, so one clean-up covers
  // both cases.
  if (!c || !data) {
    delete c;
    delete data;
    return PJ_ENOMEM;
  }
  c->op = &kCodecOp;
  c->factory = f;
  c->codec_data = data;
  *codec = c;
  return PJ_SUCCESS;
}

pj_status_t videoCodecFactory_deallocCodec(pjmedia_vid_codec_factory* f, pjmedia_vid_codec* codec) {
  if (!f || !codec) return PJ_EINVAL;
  // Deleting through the real type runs the destructor, which also releases an encoder or decoder
  // that was never closed.
  delete dataOf(codec);
  codec->codec_data = nullptr;
  delete codec;
  return PJ_SUCCESS;
}

// A null mgr stands for the library's default manager. The caller owns the result and gives it
// back through destroyVideoCodecFactory.
VideoCodecFactory* createVideoCodecFactory(pjmedia_vid_codec_mgr* mgr, const VideoCodecFactorySettings& settings) {
  if (!mgr) mgr = pjmedia_vid_codec_mgr_instance();
  if (!mgr) return nullptr;
  auto* factory = new (std::nothrow) VideoCodecFactory;
  if (!factory) return nullptr;
  factory->base.op = &kFactoryOp;
  factory->base.factory_data = factory;
  factory->settings = settings;
  // Probed once, and only when H.264 is wanted; enumInfo reuses the answer.
  factory->h264HwAvailable = settings.h264Wanted && hardwareH264Available();
  // Registration comes last, since from here on the manager can call into the factory, which needs
  // its table and settings filled.
  if (mgr->register_factory(&factory->base) != PJ_SUCCESS) {
    delete factory;
    return nullptr;
  }
  return factory;
}

// A factory without a manager skips the unregistering. The memory is freed whatever status comes
// back, so the pointer must not be used again.
pj_status_t destroyVideoCodecFactory(VideoCodecFactory* factory) {
  if (!factory) return PJ_SUCCESS;
  pj_status_t st = factory->base.mgr ? factory->base.mgr->unregister_factory(&factory->base) : PJ_SUCCESS;
  delete factory;
  return st;
}
