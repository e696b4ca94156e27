// The synthetic pattern camera: the eight 75 % colour bars over the 16:9 middle of every
// picture, and on 4:3 pictures a band of another colour above and below that middle, so a
// crop shows. I420 at 1280x720, 640x480, 640x360 and 320x180, 30 frames a second.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pjmedia/videodev_standin.h"
#include "video/capture/camera_list.h"

namespace webrtc {

constexpr const char* kPatternCameraName = "Pattern camera";
constexpr const char* kPatternCameraId = "pattern-camera-0";

// The band above and below the bars (STANDIN_BARS) of a 4:3 picture: orange.
extern const standin_yuv kPatternBand;

// Draws the pattern into an I420 frame of its own size.
void drawPattern(I420VideoFrame* frame);
// The pattern as a camera sends it in YUYV (4:2:2, Y0 U Y1 V), 2 bytes a pixel; the width is
// rounded down to even.
std::vector<uint8_t> patternYuyv(int width, int height);

std::shared_ptr<CameraSource> createPatternCamera();
// The same camera with fresh noise over the lower half of every picture: nothing compresses,
// so an encoder spends all the rate it is given (a busy scene for rate-control tests).
std::shared_ptr<CameraSource> createNoisyPatternCamera();
// The same pictures under another name and id, e.g. as the screen-share pseudo camera of a
// scripted presentation.
std::shared_ptr<CameraSource> createPatternCamera(std::string name, std::string uniqueId);

}  // namespace webrtc
