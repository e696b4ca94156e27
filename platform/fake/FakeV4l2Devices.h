// Scripted V4L2 nodes: each device has a card name, bus info, USB ids and formats with their
// sizes and frame intervals; open can be made to fail (EBUSY). Answers the listing and format
// enumeration calls and memory-mapped streaming: the test pushes pictures (any bytes, with a
// time stamp), which fill the next queued buffer, and can unplug a node mid-stream (ENODEV,
// POLLERR). Any other request gets ENOTTY.
#pragma once

#include <linux/videodev2.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/V4l2Devices.h"

namespace kst::platform {

// Plays the driver side of V4L2 in memory. A descriptor maps to a path, and streaming state hangs
// on the path, so all descriptors of a node share it. A client sets the format, requests buffers,
// maps and queues them, then turns streaming on; push adds a picture, fill copies it into the
// oldest queued buffer, poll reports it and VIDIOC_DQBUF hands it over. One mutex guards
// everything, and a condition variable wakes poll when state changes.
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
  // What a node was asked to do, for tests to check.
  struct Counts {
    // Only requests that pass their checks are counted. The counts belong to the node, not the
    // descriptor: they survive close and start again from zero after replug.
    int setFormat = 0, setRate = 0, requestBuffers = 0, streamOn = 0, streamOff = 0;
    // Besides being there to check, this is what VIDIOC_G_FMT answers and what sets the size of
    // requested buffers.
    v4l2_pix_format format{};
    v4l2_fract timePerFrame{};
  };

  FakeV4l2Devices() { setV4l2Devices(this); }
  ~FakeV4l2Devices() override { setV4l2Devices(nullptr); }

  void add(Device device) {
    std::lock_guard l(lock_);
    devices_.push_back(std::move(device));
  }
  void setOpenError(const std::string& path, int error) {
    std::lock_guard l(lock_);
    // An unknown path is ignored. The error affects later opens only; descriptors already open
    // keep working.
    if (Device* d = find(path)) d->openError = error;
  }
  int openCount() {
    std::lock_guard l(lock_);
    return int(open_.size());
  }
  Counts counts(const std::string& path) {
    std::lock_guard l(lock_);
    // Indexing creates a blank state for a path not seen before, so its counts read as zero.
    return state_[path].counts;
  }
  bool streaming(const std::string& path) {
    std::lock_guard l(lock_);
    return state_[path].streaming;
  }
  // A picture for the node's next queued buffer (cut to the buffer's size). Like a sensor, a
  // node that is not streaming drops it, and one whose buffers are all taken keeps the last few.
  void push(const std::string& path, std::vector<uint8_t> picture, timeval stamp = {}) {
    std::lock_guard l(lock_);
    auto& st = state_[path];
    if (!st.streaming) return;
    st.pending.push_back({std::move(picture), stamp});
    // At most 8 pictures wait: a ninth pushes out the oldest, so a slow reader gets the latest
    // ones.
    if (st.pending.size() > 8) st.pending.pop_front();
    fill(st);
  }
  // The node disappears: its calls fail with ENODEV, poll reports POLLERR, open ENOENT.
  void unplug(const std::string& path) {
    std::lock_guard l(lock_);
    std::erase_if(devices_, [&](const Device& d) {
      if (d.path != path) return false;
      // The description is kept for replug. Descriptors stay in open_, so their next call finds
      // the path but no device and gets ENODEV rather than EBADF.
      unplugged_.push_back(d);
      return true;
    });
    changed_.notify_all();
  }
  void replug(const std::string& path) {
    std::lock_guard l(lock_);
    for (auto it = unplugged_.begin(); it != unplugged_.end(); ++it)
      if (it->path == path) {
        devices_.push_back(*it);
        // Erasing invalidates the iterator, so the device is copied first and the loop is left
        // right after.
        unplugged_.erase(it);
        // The node comes back blank: no format, buffers or counts. A descriptor held across the
        // unplug works again but must set up streaming anew, and its earlier mappings are gone.
        state_[path] = {};
        return;
      }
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
    // Errors are returned as negative errno values, as in the other calls here that return an int,
    // except poll.
    if (d->openError) return -d->openError;
    open_[nextFd_] = path;
    // Numbers are never reused, so a closed descriptor stays unknown and later calls on it get
    // EBADF.
    return nextFd_++;
  }
  void close(int fd) override {
    std::lock_guard l(lock_);
    auto o = open_.find(fd);
    if (o == open_.end()) return;
    // The last close of a node ends its streaming and frees its buffers.
    const std::string path = o->second;
    // The path was copied above because erasing destroys the string in the map. The entry goes
    // before the scan so that only the remaining descriptors are considered.
    open_.erase(o);
    if (std::none_of(open_.begin(), open_.end(), [&](const auto& e) { return e.second == path; })) {
      auto& st = state_[path];
      st.streaming = false;
      st.buffers.clear();
      st.queued.clear();
      st.done.clear();
    }
    // Wakes a poll on the closed descriptor, which then returns POLLNVAL.
    changed_.notify_all();
  }
  int ioctl(int fd, unsigned long request, void* argument) override {
    std::lock_guard l(lock_);
    auto o = open_.find(fd);
    if (o == open_.end()) return -EBADF;
    const Device* d = find(o->second);
    if (!d) return -ENODEV;
    NodeState& st = state_[o->second];
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(argument);
        *c = {};
        copy(c->driver, sizeof c->driver, "fake");
        copy(c->card, sizeof c->card, d->card);
        copy(c->bus_info, sizeof c->bus_info, d->busInfo);
        c->device_caps = d->deviceCaps;
        // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in.
        c->capabilities = d->deviceCaps | V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(argument);
        // Callers count the index up from 0 and take EINVAL as the end of the list.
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
        // Intervals belong to an exact listed size; one that is not listed gets EINVAL, just like
        // an index past the last interval.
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
        // Until a rate with a nonzero denominator has been set, the node reports 1/30 second per
        // frame.
        p->parm.capture.timeperframe =
            st.counts.timePerFrame.denominator ? st.counts.timePerFrame : v4l2_fract{1, 30};
        return 0;
      }
      case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(argument);
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        if (!d->timePerFrame) return -ENOTTY;
        ++st.counts.setRate;
        // The rate is stored as asked, without matching it to the listed intervals.
        st.counts.timePerFrame = p->parm.capture.timeperframe;
        return 0;
      }
      case VIDIOC_S_FMT:
      case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(argument);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
        if (request == VIDIOC_G_FMT) {
          f->fmt.pix = st.counts.format;
          return 0;
        }
        // Buffers are sized from the format, so it cannot change while they exist. Requesting 0
        // buffers with streaming off releases them.
        if (!st.buffers.empty()) return -EBUSY;
        const Format* fmt = format(*d, f->fmt.pix.pixelformat);
        // An unlisted pixel format, or one without sizes, falls back to the device's first format,
        // which must exist and have at least one size.
        if (!fmt || fmt->sizes.empty()) fmt = &d->formats.front();
        // The closest listed size, as drivers do.
        const Size* best = &fmt->sizes.front();
        // Distance is the width difference plus the height difference. Asked for 700x500, 640x480
        // scores 60 + 20 = 80 and 1280x720 scores 580 + 220 = 800, so the first wins. On a tie the
        // earlier listed size stays. The casts to int let differences go below zero.
        for (const auto& z : fmt->sizes)
          if (std::abs(int(z.width) - int(f->fmt.pix.width)) +
                  std::abs(int(z.height) - int(f->fmt.pix.height)) <
              std::abs(int(best->width) - int(f->fmt.pix.width)) +
                  std::abs(int(best->height) - int(f->fmt.pix.height)))
            best = &z;
        f->fmt.pix.pixelformat = fmt->fourcc;
        f->fmt.pix.width = best->width;
        f->fmt.pix.height = best->height;
        f->fmt.pix.field = V4L2_FIELD_NONE;
        f->fmt.pix.sizeimage = imageSize(fmt->fourcc, best->width, best->height);
        ++st.counts.setFormat;
        // The request succeeds even when something else was chosen, so the caller must read the
        // structure back to learn the actual format.
        st.counts.format = f->fmt.pix;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(argument);
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return -EINVAL;
        if (st.streaming) return -EBUSY;
        ++st.counts.requestBuffers;
        // The granted count is written back: asking for 20 yields 8, and the caller has to use
        // that number.
        r->count = std::min<uint32_t>(r->count, 8);
        st.buffers.assign(r->count, std::vector<uint8_t>(st.counts.format.sizeimage));
        // Old indices would refer to buffers that were just replaced.
        st.queued.clear();
        st.done.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF:
      case VIDIOC_QBUF:
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(argument);
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) return -EINVAL;
        if (request == VIDIOC_DQBUF) {
          // Never blocks; the caller is expected to wait in poll and try again.
          if (st.done.empty()) return -EAGAIN;
          // Copied, because pop_front destroys the entry.
          const Done done = st.done.front();
          st.done.pop_front();
          b->index = done.index;
          b->bytesused = done.bytesUsed;
          b->timestamp = done.stamp;
          b->length = uint32_t(st.buffers[done.index].size());
          return 0;
        }
        if (b->index >= st.buffers.size()) return -EINVAL;
        b->length = uint32_t(st.buffers[b->index].size());
        // The offset only encodes the buffer index, for the caller to pass on to mmap.
        b->m.offset = b->index * kOffsetStep;
        if (request == VIDIOC_QBUF) {
          st.queued.push_back(b->index);
          // A picture may already be waiting, in which case the buffer is filled at once.
          fill(st);
        }
        return 0;
      }
      case VIDIOC_STREAMON:
        // Buffers must have been requested, but none need be queued yet; pictures wait until one
        // is.
        if (st.buffers.empty()) return -EINVAL;
        ++st.counts.streamOn;
        st.streaming = true;
        fill(st);
        changed_.notify_all();
        return 0;
      case VIDIOC_STREAMOFF:
        ++st.counts.streamOff;
        st.streaming = false;
        // Streaming off returns every buffer to the application, unqueued.
        st.queued.clear();
        st.done.clear();
        // A poll in progress wakes up and returns POLLERR.
        changed_.notify_all();
        return 0;
      default:
        return -ENOTTY;
    }
  }
  void* mmap(int fd, std::size_t length, off_t offset) override {
    std::lock_guard l(lock_);
    auto o = open_.find(fd);
    if (o == open_.end() || !find(o->second)) return nullptr;
    auto& st = state_[o->second];
    // Reverses the offset from VIDIOC_QUERYBUF: buffer 2 has offset 33554432, and dividing by
    // 16777216 gives 2 again.
    const size_t index = size_t(offset) / kOffsetStep;
    if (index >= st.buffers.size() || length > st.buffers[index].size()) return nullptr;
    // Points straight into the buffer's own storage, so fill's writes show up without a copy. It
    // stays valid until the buffers are requested anew, the node's last descriptor closes or the
    // node is replugged; munmap therefore has nothing to release.
    return st.buffers[index].data();
  }
  void munmap(void*, std::size_t) override {}
  // Waits for a filled buffer, the end of streaming or an unplug; the timeout bounds the wait.
  int poll(int fd, int timeoutMs) override {
    std::unique_lock l(lock_);
    // The order matters: a closed descriptor, a missing device and a stopped stream are reported
    // ahead of finished buffers, so an unplug hides pictures not yet collected.
    const auto ready = [&]() -> int {
      auto o = open_.find(fd);
      if (o == open_.end()) return POLLNVAL;
      if (!find(o->second)) return POLLERR | POLLHUP;
      auto& st = state_[o->second];
      if (!st.streaming) return POLLERR;
      return st.done.empty() ? 0 : POLLIN;
    };
    // The wait releases the mutex, letting push or unplug run meanwhile. The condition is checked
    // again on each wake-up, since changes to other nodes notify too.
    changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return ready() != 0; });
    return ready();
  }
  bool usbIds(const std::string& path, std::string* vendor, std::string* product) override {
    std::lock_guard l(lock_);
    const Device* d = find(path);
    // The outputs are left untouched when the node is unknown or has no vendor id.
    if (!d || d->vendor.empty()) return false;
    *vendor = d->vendor;
    *product = d->product;
    return true;
  }

 private:
  // Call with lock_ held. The pointer is good only until devices_ changes.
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
    // Cuts the text to leave the last byte alone; the terminating zero comes from the caller
    // clearing the structure first. A 32-byte field takes up to 31 characters.
    std::memcpy(out, text.data(), std::min(size - 1, text.size()));
  }
  static uint32_t imageSize(uint32_t fourcc, uint32_t w, uint32_t h) {
    switch (fourcc) {
      case V4L2_PIX_FMT_YUV420:
        // Full-size luma plus two chroma planes with halves rounded up: 3x3 gives 9 + 2 * 2 * 2 =
        // 17 bytes.
        return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
      case V4L2_PIX_FMT_RGB24:
        return w * h * 3;
      case V4L2_PIX_FMT_MJPEG:
        return w * h * 2;  // room for any JPEG of the size
      default:
        return w * h * 2;
    }
  }

  static constexpr size_t kOffsetStep = 1 << 24;
  struct Picture {
    std::vector<uint8_t> bytes;
    timeval stamp;
  };
  struct Done {
    uint32_t index;
    uint32_t bytesUsed;
    timeval stamp;
  };
  struct NodeState {
    Counts counts;
    bool streaming = false;
    std::vector<std::vector<uint8_t>> buffers;
    // Indices of empty buffers, filled in the order they were queued.
    std::deque<uint32_t> queued;
    std::deque<Done> done;
    std::deque<Picture> pending;
  };
  // Moves pushed pictures into queued buffers while streaming.
  void fill(NodeState& st) {
    // Call with lock_ held. Each round uses up one picture and one queued buffer, oldest first,
    // and the loop stops when either runs out. Queued indices are valid because requesting buffers
    // clears the queue.
    while (st.streaming && !st.pending.empty() && !st.queued.empty()) {
      const uint32_t index = st.queued.front();
      st.queued.pop_front();
      Picture p = std::move(st.pending.front());
      st.pending.pop_front();
      auto& buffer = st.buffers[index];
      // A longer picture is cut. A shorter one leaves old bytes behind it in the buffer, so the
      // reader must go by bytesused: 500 bytes in a 900-byte buffer report 500.
      const size_t n = std::min(buffer.size(), p.bytes.size());
      std::copy_n(p.bytes.begin(), n, buffer.begin());
      st.done.push_back({index, uint32_t(n), p.stamp});
    }
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  // Keyed by path, so format and counts outlast the descriptors.
  std::map<std::string, NodeState> state_;
  std::vector<Device> unplugged_;
  std::vector<Device> devices_;
  // Descriptor to path; entries stay through an unplug and go only on close.
  std::map<int, std::string> open_;
  int nextFd_ = 100;
};

}  // namespace kst::platform
