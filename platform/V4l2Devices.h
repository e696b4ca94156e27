// The V4L2 video device nodes: listing, and the calls a camera needs on a node (open, ioctl,
// mmap, poll, close). The Linux backend passes them to the kernel; tests script a fake.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kst::platform {

class V4l2Devices {
 public:
  virtual ~V4l2Devices() = default;
  // The nodes named video<N> under /dev, in number order.
  virtual std::vector<std::string> nodes() = 0;
  // A descriptor, or -errno (EBUSY for a node another program holds, ENOENT once unplugged).
  virtual int open(const std::string& path) = 0;
  // 0, or -errno.
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  // The mapping, or none.
  virtual void* mmap(int fd, std::size_t length, off_t offset) = 0;
  virtual void munmap(void* address, std::size_t length) = 0;
  // The events that came (POLLIN, POLLERR, ...), 0 on timeout, or -errno.
  virtual int poll(int fd, int timeoutMs) = 0;
  virtual void close(int fd) = 0;
  // The USB vendor and product ids of the node's device (four hex digits each); false for a node
  // not on USB.
  virtual bool usbIds(const std::string& path, std::string* vendor, std::string* product) = 0;
};

V4l2Devices& v4l2Devices();
void setV4l2Devices(V4l2Devices* replacement);

// The node numbers of names of the form video<N> (N of at most nine digits); -1 for others.
long v4l2NodeNumber(const std::string& fileName);

// A camera as the system lists it. Its unique id is "\\?\usb#vid_VVVV&pid_PPPP&mi_00#" and the
// node's bus info for a USB camera (the ids lower-case hex), or "\\?\" and the bus info for any
// other node.
struct V4l2Camera {
  std::string path;
  std::string name;  // the card name
  std::string uniqueId;
};
// The capture nodes (metadata and output nodes left out) in node order, without the adapters
// that present another camera again ("(VFW)" in the name, or a name starting with "Google
// Camera Adapter" in any case); nodes that cannot be opened are left out.
std::vector<V4l2Camera> v4l2Cameras(V4l2Devices& devices);

}  // namespace kst::platform
