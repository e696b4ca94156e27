// The capture module's picture entry over pictures of any bytes and length.
// Input: a raw-type byte, a size byte (the sizes a camera node lists), a switches byte (bit 0
// cropping, bit 1 RGB delivery, bit 2 enhancement, bits 3-4 rotation, bit 5 bottom-up rows,
// bit 6 cut or repeat the picture to the length its type and size need), a desired-size byte,
// then the picture.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/capture/video_capture_impl.h"

namespace {

using webrtc::RawVideoType;

class Module final : public webrtc::videocapturemodule::VideoCaptureImpl {
 public:
  Module() : VideoCaptureImpl(0) {}
};

class Sink final : public webrtc::VideoCaptureDataCallback {
 public:
  void OnIncomingCapturedFrame(int32_t, webrtc::BASEVideoFrame& frame) override { sum += frame.width(); }
  void OnCaptureDelayChanged(int32_t, int32_t) override {}
  int sum = 0;
};

constexpr RawVideoType kTypes[] = {webrtc::kVideoI420,  webrtc::kVideoYV12,   webrtc::kVideoYUY2,
                                   webrtc::kVideoUYVY,  webrtc::kVideoIYUV,   webrtc::kVideoARGB,
                                   webrtc::kVideoRGB24, webrtc::kVideoRGB565, webrtc::kVideoMJPEG,
                                   webrtc::kVideoNV12,  webrtc::kVideoBGRA,   webrtc::kVideoUnknown};
constexpr int kSizes[][2] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480},
                             {640, 360}, {16, 16},   {3, 1},     {33, 17},   {1, 2}};
constexpr int kDesired[][2] = {{640, 360}, {320, 180}, {1280, 720}, {16, 8},
                               {1, 1},     {0, 0},     {-4, 9},     {161, 121}};
constexpr webrtc::videocapturemodule::VideoCaptureRotation kTurns[] = {
    webrtc::videocapturemodule::kCameraRotate0, webrtc::videocapturemodule::kCameraRotate90,
    webrtc::videocapturemodule::kCameraRotate180, webrtc::videocapturemodule::kCameraRotate270};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const RawVideoType type = kTypes[data[0] % std::size(kTypes)];
  const auto& dims = kSizes[data[1] % std::size(kSizes)];
  const uint8_t switches = data[2];
  const auto& desired = kDesired[data[3] % std::size(kDesired)];
  std::vector<uint8_t> picture(data + 4, data + size);

  webrtc::VideoCaptureCapability info;
  info.width = dims[0];
  info.height = (switches & 0x20) ? -dims[1] : dims[1];
  info.maxFPS = 30;
  info.rawType = type;
  if (switches & 0x40) {
    const int needed = webrtc::CalcBufferSize(webrtc::rawVideoTypeToVideoType(type), dims[0], dims[1]);
    if (needed > 0) {
      std::vector<uint8_t> fitted(size_t(needed), 0x80);
      for (size_t i = 0; i < fitted.size() && !picture.empty(); ++i) fitted[i] = picture[i % picture.size()];
      picture = std::move(fitted);
    }
  }

  auto* module = new Module();
  module->AddRef();
  Sink sink;
  module->RegisterCaptureDataCallback(sink);
  module->EnableFrameCropping(switches & 1);
  module->EnableRGBDelivery(switches & 2);
  module->EnableVideoVividness(switches & 4);
  module->SetCaptureRotation(kTurns[(switches >> 3) & 3]);
  module->SetDesiredSize(desired[0], desired[1]);
  // Twice, with a capture time each, so the second picture meets the cropping state the first left.
  module->IncomingFrame(picture.data(), picture.size(), info, 1000);
  module->IncomingFrame(picture.data(), picture.size(), info, 2000);
  module->DeRegisterCaptureDataCallback();
  module->Release();
  return 0;
}
