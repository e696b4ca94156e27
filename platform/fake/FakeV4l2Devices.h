// Scripted V4L2 nodes: each device has a card name, bus info, USB ids and formats with their
// sizes and frame intervals; open can be made to fail (EBUSY). Answers the listing and format
// enumeration calls; any other request gets ENOTTY.
#pragma once

#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/V4l2Devices.h"

namespace kst::platform {

class FakeV4l2Devices final : public V4l2Devices {
 public:
  struct Size {
    uint32_t width = 0, height = 0;
    // Frame intervals as numerator / denominator seconds.
    std::vector<std::pair<uint32_t, uint32_t>> intervals;
  };
  struct Format {
    uint32_t fourcc = 0;
    std::vector<Size> sizes;
  };
  struct Device {
    std::string path;  // /dev/videoN
    std::string card;
    std::string busInfo = "usb-0000:00:14.0-1";
    std::string vendor, product;  // empty: not on USB
    uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    bool timePerFrame = true;  // the driver sets the capture rate
    int openError = 0;         // e.g. EBUSY
    std::vector<Format> formats;
  };

  FakeV4l2Devices() { setV4l2Devices(this); }
  ~FakeV4l2Devices() override { setV4l2Devices(nullptr); }

  void add(Device device) {
    std::lock_guard l(lock_);
    devices_.push_back(std::move(device));
  }
  void setOpenError(const std::string& path, int error) {
    std::lock_guard l(lock_);
    if (Device* d = find(path)) d->openError = error;
  }
  int openCount() {
    std::lock_guard l(lock_);
    return int(open_.size());
  }

  std::vector<std::string> nodes() override {
    std::lock_guard l(lock_);
    std::vector<std::string> out;
    for (const auto& d : devices_) out.push_back(d.path);
    return out;
  }
  int open(const std::string& path) override {
    std::lock_guard l(lock_);
    const Device* d = find(path);
    if (!d) return -ENOENT;
    if (d->openError) return -d->openError;
    open_[nextFd_] = path;
    return nextFd_++;
  }
  void close(int fd) override {
    std::lock_guard l(lock_);
    open_.erase(fd);
  }
  int ioctl(int fd, unsigned long request, void* argument) override {
    std::lock_guard l(lock_);
    auto o = open_.find(fd);
    if (o == open_.end()) return -EBADF;
    const Device* d = find(o->second);
    if (!d) return -ENODEV;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(argument);
        *c = {};
        copy(c->driver, sizeof c->driver, "fake");
        copy(c->card, sizeof c->card, d->card);
        copy(c->bus_info, sizeof c->bus_info, d->busInfo);
        c->device_caps = d->deviceCaps;
        c->capabilities = d->deviceCaps | V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(argument);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= d->formats.size()) return -EINVAL;
        f->pixelformat = d->formats[f->index].fourcc;
        f->flags = f->pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(argument);
        const Format* f = format(*d, s->pixel_format);
        if (!f || s->index >= f->sizes.size()) return -EINVAL;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete = {f->sizes[s->index].width, f->sizes[s->index].height};
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* i = static_cast<v4l2_frmivalenum*>(argument);
        const Format* f = format(*d, i->pixel_format);
        if (!f) return -EINVAL;
        for (const auto& s : f->sizes) {
          if (s.width != i->width || s.height != i->height) continue;
          if (i->index >= s.intervals.size()) return -EINVAL;
          i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          i->discrete = {s.intervals[i->index].first, s.intervals[i->index].second};
          return 0;
        }
        return -EINVAL;
      }
      case VIDIOC_G_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(argument);
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        p->parm.capture = {};
        p->parm.capture.capability = d->timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
        p->parm.capture.timeperframe = {1, 30};
        return 0;
      }
      default:
        return -ENOTTY;
    }
  }
  void* mmap(int, std::size_t, off_t) override { return nullptr; }
  void munmap(void*, std::size_t) override {}
  int poll(int, int) override { return -ENOTTY; }
  bool usbIds(const std::string& path, std::string* vendor, std::string* product) override {
    std::lock_guard l(lock_);
    const Device* d = find(path);
    if (!d || d->vendor.empty()) return false;
    *vendor = d->vendor;
    *product = d->product;
    return true;
  }

 private:
  Device* find(const std::string& path) {
    for (auto& d : devices_)
      if (d.path == path) return &d;
    return nullptr;
  }
  static const Format* format(const Device& d, uint32_t fourcc) {
    for (const auto& f : d.formats)
      if (f.fourcc == fourcc) return &f;
    return nullptr;
  }
  static void copy(uint8_t* out, size_t size, const std::string& text) {
    std::memcpy(out, text.data(), std::min(size - 1, text.size()));
  }

  std::mutex lock_;
  std::vector<Device> devices_;
  std::map<int, std::string> open_;
  int nextFd_ = 100;
};

}  // namespace kst::platform
