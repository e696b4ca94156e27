// The program's view of the plug-in's 12-byte parameters block (AppCaptureProcessParams):
// int32 requested mechanism at 0, int32 delivered mechanism at 4, then the info bar, mouse
// capture and magnifier flags at bytes 8, 9 and 10.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/AppCaptureContract.h"
#include "platform/named/NamedObjects.h"

namespace kst::appcapture {

class AppParamsView {
 public:
  // Opened only when the mapping exists, is writable and holds the whole block.
  bool open(const std::string& name);
  void close();
  bool isOpen() const { return mapping_ != nullptr; }
  bool setDeliveredFeature(std::int32_t feature);
  bool getInfoBarEnabled(bool* enabled);
  bool getMouseCaptureEnabled(bool* enabled);
  bool getMagnifierCaptureEnabled(bool* enabled);

 private:
  bool readFlag(std::size_t offset, bool* value);
  std::unique_ptr<platform::SharedMapping> mapping_;
};

}  // namespace kst::appcapture
