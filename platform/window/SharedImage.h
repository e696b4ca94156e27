// A window's back buffer in a shared-memory segment the X server reads directly: composed in
// place, then shown with one XShmPutImage. Created only when the server has MIT-SHM and can
// attach the segment (same IPC namespace); everything the server does is checked under an
// error trap.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/window/SoftwareDC.h"

namespace kst::platform {

class SharedImage {
 public:
  // Null when the window's display has no MIT-SHM, its visual is not 24/32-bit TrueColor, or the
  // segment cannot be made or attached. Zero extents are refused.
  static std::unique_ptr<SharedImage> create(HWND window, int width, int height);
  ~SharedImage();
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // Copies the composed picture (its top-left width x height part) into the segment and puts it
  // at (0, 0) of the window; false when the server refused it.
  bool present(const SoftwareDC& picture);

 private:
  struct State;
  SharedImage(HWND window, int width, int height, std::unique_ptr<State> state);

  HWND window_;
  int width_;
  int height_;
  std::unique_ptr<State> state_;
};

}  // namespace kst::platform
