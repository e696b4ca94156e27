// Engine result codes: every engine function answers 0 or one of these negative values and
// never throws.
#pragma once

enum cdsp_result : int {
  CDSP_OK = 0,
  CDSP_ERR_CREATE = -1,            // a component could not be created
  CDSP_ERR_UNSUPPORTED = -2,       // settings, rates or codec not supported
  CDSP_ERR_NO_MEMORY = -3,
  CDSP_ERR_POOL_FULL = -4,
  CDSP_ERR_NO_OBJECT = -5,         // the id names no open conference or lane
  CDSP_ERR_RANGE = -6,             // id or parameter index at or above its count
  CDSP_ERR_STATE = -7,
  CDSP_ERR_VALUE = -8,             // parameter value outside its range
  CDSP_ERR_ELEMENTS = -9,          // parameter access beyond the element count
  CDSP_ERR_READ_ONLY = -10,
  CDSP_ERR_CHANNELS = -11,
  CDSP_ERR_RATE = -12,
  CDSP_ERR_NOT_ECHO_REFERENCE = -14,
  CDSP_ERR_STREAM_WRITE = -15,
  CDSP_ERR_NO_PACKET_CALLBACKS = -16,
  CDSP_ERR_CODEC_SETTINGS = -17,
  CDSP_ERR_DEVICE = -19,
  CDSP_ERR_STATS_OFF = -21,
  CDSP_ERR_PACK = -27,
  CDSP_ERR_NO_RECEIVE_SIDE = -28,
};
