// Shared pieces of the renderer tests over a real X server: a window of a known client size, a
// test picture as an I420 frame, the picture a renderer should show for it, and the window's
// pixels read back.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/window/Window.h"
#include "video/video_frame.h"

namespace kst::testing {

// Smooth gradients (so that scaling filters agree closely) with a bright block in one corner.
inline void fillPicture(webrtc::I420VideoFrame& frame, int width, int height, int strideY = 0) {
  if (strideY < width) strideY = width;
  frame.CreateEmptyFrame(width, height, strideY, (strideY + 1) / 2, (strideY + 1) / 2);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      frame.buffer(webrtc::kYPlane)[y * frame.stride(webrtc::kYPlane) + x] =
          static_cast<std::uint8_t>(x < width / 4 && y < height / 4 ? 235 : 40 + (x * 150) / width);
  for (int y = 0; y < (height + 1) / 2; ++y)
    for (int x = 0; x < (width + 1) / 2; ++x) {
      frame.buffer(webrtc::kUPlane)[y * frame.stride(webrtc::kUPlane) + x] = static_cast<std::uint8_t>(90 + y * 60 / height);
      frame.buffer(webrtc::kVPlane)[y * frame.stride(webrtc::kVPlane) + x] = static_cast<std::uint8_t>(170 - x * 60 / width);
    }
}

// The frame converted to B, G, R, A and scaled to width x height: what the window should show.
inline std::vector<std::uint32_t> expectedPicture(const webrtc::I420VideoFrame& frame, int width, int height) {
  const int fw = frame.width(), fh = frame.height();
  std::vector<std::uint32_t> argb(static_cast<std::size_t>(fw) * fh), scaled(static_cast<std::size_t>(width) * height);
  libyuv::I420ToARGB(frame.buffer(webrtc::kYPlane), frame.stride(webrtc::kYPlane), frame.buffer(webrtc::kUPlane),
                     frame.stride(webrtc::kUPlane), frame.buffer(webrtc::kVPlane), frame.stride(webrtc::kVPlane),
                     reinterpret_cast<std::uint8_t*>(argb.data()), fw * 4, fw, fh);
  libyuv::ARGBScale(reinterpret_cast<std::uint8_t*>(argb.data()), fw * 4, fw, fh,
                    reinterpret_cast<std::uint8_t*>(scaled.data()), width * 4, width, height, libyuv::kFilterBox);
  return scaled;
}

// The window's pixels as 0xRRGGBB.
inline std::vector<std::uint32_t> windowPixels(platform::HWND window, int width, int height) {
  std::vector<std::uint32_t> out;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return out;
  if (XImage* image = XGetImage(display, static_cast<Drawable>(window), 0, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), AllPlanes, ZPixmap)) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return out;
}

// Pixels whose channels differ by more than tolerance.
inline int differingPixels(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& want,
                           int tolerance) {
  if (got.size() != want.size()) return -1;
  int bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((got[i] >> shift) & 0xFF) - static_cast<int>((want[i] >> shift) & 0xFF)) >
          tolerance) {
        ++bad;
        break;
      }
  return bad;
}

// How often what stands in text (log lines checked by the renderer tests).
inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A visible popup window of the class at (x, y).
inline platform::HWND videoWindow(const char* className, int width, int height, int x = 10, int y = 10) {
  platform::WNDCLASS c;
  c.lpfnWndProc = platform::DefWindowProc;
  c.lpszClassName = className;
  platform::RegisterClass(c);
  return platform::CreateWindowEx(0, className, "", platform::WS_POPUP | platform::WS_VISIBLE, x, y, width, height,
                                  0, nullptr);
}

}  // namespace kst::testing
