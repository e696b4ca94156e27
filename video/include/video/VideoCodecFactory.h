// The media stack's video codec factory ("kst codec factory"): offers the screen codec,
// hardware H.264 and VP8, builds their default parameters and SDP format parameters from
// the call's settings, and gives each opened codec one encoder and one decoder object.
#pragma once
#include <memory>

#include "pjmedia/vid_codec.h"
#include "video/basevideodecoder.h"
#include "video/basevideoencoder.h"

struct VideoCodecFactorySettings {
  int encMaxWidth = 1280;
  int encMaxHeight = 720;
  int encFps = 30;
  int encStartBitrate = 384000;  // bit/s
  int encMaxBitrate = 2048000;   // bit/s
  int videoMinQp = 4;
  int videoMaxQp = 40;
  int presentationMinQp = 4;
  int presentationMaxQp = 47;
  int rdcMinQp = 4;
  int rdcMaxQp = 47;
  int videoQpThresholdKbps = 0;
  int decMaxWidth = 1280;
  int decMaxHeight = 720;
  int decFps = 30;
  int decBitrate = 2048000;  // bit/s
  bool screenCodecEnabled = false;
  bool h264Wanted = false;
  bool cameraRestartEnabled = false;
  bool bwmgr2Enabled = false;
  bool staticModeEnabled = false;
  bool improvedTemporalScalability = false;
  bool reducedTemporalScalabilityCpu = false;
  bool i420ScaleBoxFilter = false;
  int screenBitsPerComponent = 6;
  int screenJpegQuality = 50;
  int screenEncodingSchemes = 6;
};

struct VideoCodecFactory {
  pjmedia_vid_codec_factory base;  // first, so the stack's factory pointer is the record
  VideoCodecFactorySettings settings;
  bool h264HwAvailable = false;
  char maxRecvWidthText[16] = {};
  char maxRecvHeightText[16] = {};
};

// Per opened codec: the parameters last given and the two codec objects it owns.
struct VideoCodecData {
  pjmedia_vid_codec_param param;
  std::unique_ptr<basevideoencoder> encoder;
  std::unique_ptr<basevideodecoder> decoder;
};

constexpr unsigned kScreenCodecPt = 103;
constexpr unsigned kH264Pt = 97;
constexpr unsigned kVp8Pt = 102;

// A null manager means the process's video codec manager; null when there is none or
// registration fails.
VideoCodecFactory* createVideoCodecFactory(pjmedia_vid_codec_mgr* mgr, const VideoCodecFactorySettings& settings);
pj_status_t destroyVideoCodecFactory(VideoCodecFactory* factory);

pj_status_t videoCodecFactory_testAlloc(pjmedia_vid_codec_factory* factory, const pjmedia_vid_codec_info* info);
pj_status_t videoCodecFactory_defaultAttr(pjmedia_vid_codec_factory* factory, const pjmedia_vid_codec_info* info,
                                          pjmedia_vid_codec_param* attr);
pj_status_t videoCodecFactory_enumInfo(pjmedia_vid_codec_factory* factory, unsigned* count,
                                       pjmedia_vid_codec_info codecs[]);
pj_status_t videoCodecFactory_allocCodec(pjmedia_vid_codec_factory* factory, const pjmedia_vid_codec_info* info,
                                         pjmedia_vid_codec** codec);
pj_status_t videoCodecFactory_deallocCodec(pjmedia_vid_codec_factory* factory, pjmedia_vid_codec* codec);
