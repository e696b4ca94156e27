// hidapi's hidraw back end; the report descriptor comes from the hidraw node's sysfs entry.
#include <hidapi/hidapi.h>

#include <fstream>
#include <iterator>

#include "platform/ServiceSlot.h"
#include "platform/hid/Hid.h"

namespace kst::platform {
namespace {

// Owns the device from construction and closes it on destruction. openPath builds one only from a
// non-null device.
class HidapiHandle final : public HidHandle {
 public:
  explicit HidapiHandle(hid_device* device) : device_(device) {}
  ~HidapiHandle() override { hid_close(device_); }
  int readTimeout(std::span<std::uint8_t> buffer, int timeoutMs) override {
    return hid_read_timeout(device_, buffer.data(), buffer.size(), timeoutMs);
  }
  int write(std::span<const std::uint8_t> report) override {
    return hid_write(device_, report.data(), report.size());
  }

 private:
  hid_device* device_;
};

class HidapiHid final : public Hid {
 public:
  std::vector<HidInterfaceInfo> enumerate(std::uint16_t vendorId, std::uint16_t productId) override {
    if (!initialised()) return {};
    std::vector<HidInterfaceInfo> out;
    hid_device_info* list = hid_enumerate(vendorId, productId);
    for (const hid_device_info* d = list; d; d = d->next) {
      HidInterfaceInfo info;
      // hidapi may leave the strings null, and building a string from null is undefined.
      info.path = d->path ? d->path : "";
      info.vendorId = d->vendor_id;
      info.productId = d->product_id;
      if (d->product_string) info.productString = d->product_string;
      info.usagePage = d->usage_page;
      info.usage = d->usage;
      out.push_back(std::move(info));
    }
    // The entries hold their own copies of the strings by now, so the list can go.
    hid_free_enumeration(list);
    return out;
  }

  std::unique_ptr<HidHandle> openPath(const std::string& path) override {
    if (!initialised()) return nullptr;
    hid_device* device = hid_open_path(path.c_str());
    if (!device) return nullptr;
    return std::make_unique<HidapiHandle>(device);
  }

  std::optional<std::vector<std::uint8_t>> reportDescriptor(const std::string& path) override {
    // "/dev/hidrawN" has its descriptor at /sys/class/hidraw/hidrawN/device/report_descriptor.
    const auto slash = path.rfind('/');
    const std::string node = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/dev/hidraw3" gives node "hidraw3"; a name with another prefix has no descriptor here. The
    // node holds no slash after the cut above, so the lookup stays under /sys/class/hidraw.
    if (node.rfind("hidraw", 0) != 0 || node.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in("/sys/class/hidraw/" + node + "/device/report_descriptor", std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  }

 private:
  static bool initialised() {
    // The static runs hid_init once, even with several threads calling, and a failure is
    // remembered for the life of the process: enumerate then lists nothing and openPath returns
    // null.
    static const bool ok = hid_init() == 0;
    return ok;
  }
};

ServiceSlot<Hid>& slot() {
  // Never deleted, so hid() and setHid() still work while other static objects are being destroyed
  // at exit.
  static auto* s = new ServiceSlot<Hid>(*new HidapiHid);
  return *s;
}

}  // namespace

Hid& hid() { return slot().get(); }
void setHid(Hid* replacement) { slot().set(replacement); }

}  // namespace kst::platform
