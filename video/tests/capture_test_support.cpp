/*
 * Compresses a packed I420 picture into an in-memory JPEG, handing libjpeg the Y, U and V planes
 * as they are, so that it neither converts colours nor downsamples chroma.
 */
#include "capture_test_support.h"

#include <jpeglib.h>

#include <algorithm>
#include <cstdio>

namespace webrtc::videocapturemodule {

std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& i420, int width, int height) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_YCbCr);
  jpeg_set_quality(&c, 95, TRUE);
  // Must follow jpeg_set_defaults, which puts raw_data_in back to FALSE.
  c.raw_data_in = TRUE;
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
  for (int k = 1; k < 3; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  const int half = (width + 1) / 2, halfHeight = (height + 1) / 2;
  const uint8_t* planeY = i420.data();
  const uint8_t* planeU = planeY + size_t(width) * size_t(height);
  const uint8_t* planeV = planeU + size_t(half) * size_t(halfHeight);
  JSAMPROW rowsY[16], rowsU[8], rowsV[8];
  while (c.next_scanline < c.image_height) {
    const int y0 = int(c.next_scanline);
    // Rows past the picture repeat its last row.
    for (int r = 0; r < 16; ++r)
      rowsY[r] = const_cast<uint8_t*>(planeY + size_t(std::min(y0 + r, height - 1)) * size_t(width));
    for (int r = 0; r < 8; ++r) {
      // Chroma clamps on its own plane: at height 360 the last pass starts at y0 352, so its rows
      // run from 176 to 183 and those past 179 repeat 179.
      const size_t row = size_t(std::min(y0 / 2 + r, halfHeight - 1)) * size_t(half);
      rowsU[r] = const_cast<uint8_t*>(planeU + row);
      rowsV[r] = const_cast<uint8_t*>(planeV + row);
    }
    JSAMPARRAY planes[3] = {rowsY, rowsU, rowsV};
    // One row of MCUs at 2x2 sampling takes 16 luma and 8 chroma rows, and next_scanline moves on
    // by 16.
    jpeg_write_raw_data(&c, planes, 16);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> jpeg(out, out + outSize);
  jpeg_destroy_compress(&c);
  // libjpeg allocated this buffer because out was null, and leaves freeing it to the caller.
  free(out);
  return jpeg;
}

}  // namespace webrtc::videocapturemodule
