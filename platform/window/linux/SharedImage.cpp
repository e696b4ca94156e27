/*
 * Keeps one MIT-SHM segment mapped by both this process and the X server, so repeated pictures
 * reach a window without their pixels crossing the X connection. The factory sets up image,
 * segment and graphics context in turn and gives back null when a step fails, leaving the
 * half-built state to release what it holds. Presenting copies rows into the segment, asks the
 * server to draw from it and waits for the answer, because the same memory is written again next
 * time.
 */
#include "platform/window/SharedImage.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#include "platform/window/linux/X11Display.h"

namespace kst::platform {

struct SharedImage::State {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  GC gc = nullptr;
  bool attached = false;

  // Also runs on half-built states, so each resource is tested on its own. The server is told to
  // let go before the memory is unmapped here.
  ~State() {
    if (attached) {
      x11::ErrorTrap trap(display);
      XShmDetach(display, &segment);
      trap.ok();
    }
    if (gc) XFreeGC(display, gc);
    if (segment.shmaddr) shmdt(segment.shmaddr);
    if (image) {
      // The pixels lived in the segment unmapped above, so the image must not point at them when
      // it is destroyed.
      image->data = nullptr;
      XDestroyImage(image);
    }
  }
};

std::unique_ptr<SharedImage> SharedImage::create(HWND window, int width, int height) {
  if (width <= 0 || height <= 0 || !window) return nullptr;
  Display* display = x11::threadDisplay();
  if (!display || !XShmQueryExtension(display)) return nullptr;
  Visual* visual = DefaultVisual(display, DefaultScreen(display));
  const int depth = DefaultDepth(display, DefaultScreen(display));
  // Pictures are copied unconverted, so the visual must keep red in bits 16 to 23 and blue in the
  // lowest eight.
  if (depth < 24 || visual->red_mask != 0xFF0000 || visual->blue_mask != 0xFF) return nullptr;
  auto state = std::make_unique<State>();
  state->display = display;
  x11::ErrorTrap trap(display);
  state->image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &state->segment,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (!state->image || state->image->bits_per_pixel != 32) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(state->image->bytes_per_line) * static_cast<std::size_t>(height);
  state->segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (state->segment.shmid < 0) return nullptr;
  void* address = shmat(state->segment.shmid, nullptr, 0);
  // Marked for removal at once: the segment goes away with its last attachment, also on a crash.
  shmctl(state->segment.shmid, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return nullptr;
  state->segment.shmaddr = state->image->data = static_cast<char*>(address);
  state->segment.readOnly = True;
  // Linux lets the server attach by id even after the removal mark, as long as our own attachment
  // lives.
  XShmAttach(display, &state->segment);
  state->gc = XCreateGC(display, static_cast<Drawable>(window), 0, nullptr);
  if (!trap.ok()) {
    // The server may have attached before the failure; detaching an unattached segment is trapped.
    state->attached = true;
    return nullptr;
  }
  state->attached = true;
  return std::unique_ptr<SharedImage>(new SharedImage(window, width, height, std::move(state)));
}

SharedImage::SharedImage(HWND window, int width, int height, std::unique_ptr<State> state)
    : window_(window), width_(width), height_(height), state_(std::move(state)) {}

SharedImage::~SharedImage() = default;

bool SharedImage::present(const SoftwareDC& picture) {
  // Only the overlap is drawn, from the top left: an 800x600 image given a 640x700 picture shows
  // 640x600.
  const int w = std::min(width_, picture.width()), h = std::min(height_, picture.height());
  if (w <= 0 || h <= 0) return false;
  XImage* image = state_->image;
  for (int row = 0; row < h; ++row)
    std::memcpy(image->data + static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(row),
                picture.bits() + static_cast<std::size_t>(row) * static_cast<std::size_t>(picture.width()),
                static_cast<std::size_t>(w) * 4);
  x11::ErrorTrap trap(state_->display);
  XShmPutImage(state_->display, static_cast<Drawable>(window_), state_->gc, image, 0, 0, 0, 0,
               static_cast<unsigned>(w), static_cast<unsigned>(h), False);
  // The segment is rewritten by the next present: wait until the server has read it.
  return trap.ok();
}

}  // namespace kst::platform
