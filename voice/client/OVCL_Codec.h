// The client codec numbers of the inner interface.
#pragma once

enum OVCL_Codec {
  OVCL_CODEC_DEFAULT = 0,
  OVCL_CODEC_OVC2_6 = 1,
  OVCL_CODEC_OVC2_8 = 2,
  OVCL_CODEC_OVC2_16 = 3,
  OVCL_CODEC_OVC2_24 = 4,
  OVCL_CODEC_G711A = 5,
  OVCL_CODEC_G711U = 6,
  OVCL_CODEC_G722 = 7,
  OVCL_CODEC_ILBC = 8,
};
