// V4L2 nodes under /dev; USB ids from the node's device in sysfs.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/ServiceSlot.h"
#include "platform/V4l2Devices.h"

namespace kst::platform {
namespace {

// Reading with >> drops the line end, so "046d\n" gives "046d". Anything but exactly four hex
// digits gives an empty string, which usbIds() takes as missing.
std::string readHex4(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text.size() != 4) return "";
  if (!std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return "";
  return text;
}

class LinuxV4l2Devices final : public V4l2Devices {
 public:
  std::vector<std::string> nodes() override {
    std::vector<std::pair<long, std::string>> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
      const long number = v4l2NodeNumber(entry.path().filename().string());
      if (number >= 0) found.emplace_back(number, entry.path().string());
    }
    // Sorts by number, so that video2 comes before video10; as text it would be the other way
    // round.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }
  // Returns the descriptor or a negative errno value. With O_NONBLOCK, taking a frame that is not
  // ready fails with EAGAIN instead of waiting; poll() does the waiting.
  int open(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  int ioctl(int fd, unsigned long request, void* argument) override {
    int r;
    do r = ::ioctl(fd, request, argument);
    while (r < 0 && errno == EINTR);
    return r < 0 ? -errno : 0;
  }
  void* mmap(int fd, std::size_t length, off_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    // Callers test for null and need not know MAP_FAILED, which is not null.
    return p == MAP_FAILED ? nullptr : p;
  }
  void munmap(void* address, std::size_t length) override { ::munmap(address, length); }
  // Negative is an errno value, 0 a timeout, and positive the event mask. The mask can hold
  // POLLERR or POLLHUP, so a positive result alone does not promise a frame. An interrupted wait
  // returns -EINTR and is not restarted, unlike in ioctl().
  int poll(int fd, int timeoutMs) override {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) return -errno;
    return r == 0 ? 0 : p.revents;
  }
  void close(int fd) override { ::close(fd); }
  bool usbIds(const std::string& path, std::string* vendor, std::string* product) override {
    // /sys/class/video4linux/videoN/device is the USB interface; its parent holds the ids.
    const std::filesystem::path device =
        std::filesystem::path("/sys/class/video4linux") / std::filesystem::path(path).filename() / "device";
    std::error_code error;
    // The link must be resolved before taking the parent; the parent of the unresolved path would
    // be the videoN folder.
    const auto usbDevice = std::filesystem::canonical(device, error).parent_path();
    if (error) return false;
    *vendor = readHex4(usbDevice / "idVendor");
    *product = readHex4(usbDevice / "idProduct");
    return !vendor->empty() && !product->empty();
  }
};

ServiceSlot<V4l2Devices>& slot() {
  static auto* s = new ServiceSlot<V4l2Devices>(*new LinuxV4l2Devices);
  return *s;
}

}  // namespace

// Accepts "video" followed by one to nine digits, so the value fits even a 32-bit long: "video10"
// gives 10, while "video" and "video1a" give -1.
long v4l2NodeNumber(const std::string& fileName) {
  if (fileName.size() <= 5 || fileName.size() > 14 || fileName.compare(0, 5, "video") != 0) return -1;
  long n = 0;
  for (size_t i = 5; i < fileName.size(); ++i) {
    if (fileName[i] < '0' || fileName[i] > '9') return -1;
    n = n * 10 + (fileName[i] - '0');
  }
  return n;
}

V4l2Devices& v4l2Devices() { return slot().get(); }
void setV4l2Devices(V4l2Devices* replacement) { slot().set(replacement); }

}  // namespace kst::platform
