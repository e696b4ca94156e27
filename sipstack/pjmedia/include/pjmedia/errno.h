// Status codes of the media stack (220000 range).
#pragma once
#include "pjmedia/types.h"

constexpr pj_status_t PJMEDIA_ERRNO_START = 220000;
constexpr pj_status_t PJMEDIA_EPT_NOT_IN_SDP = 220063;      // a payload type the media line lacks
constexpr pj_status_t PJMEDIA_ECODEC_NOT_IN_SDP = 220103;   // no remote format matches the local codec
constexpr pj_status_t PJMEDIA_EINVALIMEDIATYPE = 220104;  // a media line of another type
constexpr pj_status_t PJMEDIA_CODEC_EUNSUP = 220080;   // codec unsupported
constexpr pj_status_t PJMEDIA_CODEC_EFAILED = 220081;  // codec could not encode or decode
constexpr pj_status_t PJMEDIA_RTP_EINPKT = 220601;     // invalid RTP packet
constexpr pj_status_t PJMEDIA_RTP_EINVER = 220602;     // RTP version other than 2

// Video devices (520000 range).
constexpr pj_status_t PJMEDIA_EVID_INVDEV = 520003;   // no such device
constexpr pj_status_t PJMEDIA_EVID_BADINDEX = 520004;  // device index beyond a factory's count
constexpr pj_status_t PJMEDIA_EVID_INVCAP = 520008;   // capability the device does not have
constexpr pj_status_t PJMEDIA_EVID_BADFORMAT = 520010;  // a format without a frame rate
constexpr pj_status_t PJMEDIA_EBADFMT = 220108;       // no converter between device and port formats
