// The encoders' size ladders by aspect ratio (rows of threshold kbit/s, width, height).
#pragma once
#include "video/basevideoencoder.h"

namespace kst::video {

// Rows ascend in threshold and size; starting at 0 gives even the lowest bitrate a row.
inline constexpr SizeLadderEntry kLadder16x9[] = {
    {0, 320, 180}, {175, 512, 288}, {250, 640, 360}, {350, 848, 480}, {629, 1280, 720}};
// Same sizes as kLadder16x9, but each step above the first needs more bitrate: 400 kbit/s reaches
// the 848x480 threshold there, only the 640x360 one here.
inline constexpr SizeLadderEntry kLadder16x9Up[] = {
    {0, 320, 180}, {228, 512, 288}, {325, 640, 360}, {455, 848, 480}, {800, 1280, 720}};
inline constexpr SizeLadderEntry kLadder8x5[] = {{0, 160, 100}, {64, 320, 200}, {384, 640, 400}};
// Some rows only approximate 4:3, such as 400x304, so heights cannot be derived from widths.
inline constexpr SizeLadderEntry kLadder4x3[] = {
    {0, 160, 120},   {32, 192, 144},  {64, 320, 240},  {256, 384, 288}, {320, 400, 304},
    {384, 480, 368}, {426, 544, 416}, {468, 608, 464}, {512, 640, 480}, {564, 704, 528},
    {616, 768, 576}, {668, 832, 624}, {720, 896, 672}, {768, 960, 720}, {960, 1024, 768}};
inline constexpr SizeLadderEntry kLadder11x9[] = {{0, 176, 144}, {128, 352, 288}, {448, 704, 576}};

}  // namespace kst::video
