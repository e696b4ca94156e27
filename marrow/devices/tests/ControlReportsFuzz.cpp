// Input reports from a device through every control kind. The input is a list of reports,
// each a length byte and that many bytes; a length byte with the top bit set forces the
// controls' state instead.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "marrow/devices/HidControls.h"

using namespace kst::devices;

namespace {

class Sink : public IControlEventHandler {
 public:
  void onControlTriggered(const std::uint16_t&) override {}
  void onControlOn(const std::uint16_t&) override {}
  void onControlOff(const std::uint16_t&) override {}
};

class Yield : public retrigger::Sleeper {
 public:
  void sleepMs(int) override { std::this_thread::yield(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Sink sink;
  Yield yield;
  std::vector<std::unique_ptr<Control>> controls;
  for (int kind = 1; kind <= 8; ++kind) {
    for (std::uint8_t id : {std::uint8_t(0), std::uint8_t(3)}) {
      HidReportField f;
      f.kind = kind;
      f.reportId = id;
      f.mask = {0x00, std::uint8_t(1u << kind % 8)};
      f.usage = std::uint16_t(0x20 + kind);
      if (kind == kRetriggerControl) {
        controls.push_back(std::make_unique<RetriggerControl>(&sink, f, &yield));
      } else if (auto c = createControl(&sink, f)) {
        controls.push_back(std::move(c));
      }
    }
  }
  std::size_t pos = 0;
  while (pos < size) {
    const std::uint8_t head = bytes[pos++];
    if (head & 0x80) {
      for (auto& c : controls) c->setState(head & 1);
      continue;
    }
    const std::size_t n = std::min<std::size_t>(head, size - pos);
    for (auto& c : controls) c->processReport({bytes + pos, n});
    pos += n;
  }
  return 0;
}
