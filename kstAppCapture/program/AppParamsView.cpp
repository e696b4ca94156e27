/*
 * Reads and writes a shared parameters block in place through a mapping opened by name. Until open
 * succeeds, and again after close, the setter and the flag readers return false and leave the
 * caller's value alone.
 */
#include "kstAppCapture/program/AppParamsView.h"

#include <cstring>

namespace kst::appcapture {

bool AppParamsView::open(const std::string& name) {
  // Dropped first, so a failed open leaves the view closed rather than on the old block.
  close();
  auto mapping = platform::namedObjects().openMapping(name, platform::MappingAccess::readWrite);
  // The size test lets the accessors use their fixed offsets without a bounds check.
  if (!mapping || !mapping->writable() || mapping->bytes().size() < kAppCaptureProcessParamsSize)
    return false;
  mapping_ = std::move(mapping);
  return true;
}

void AppParamsView::close() {
  mapping_.reset();
}

bool AppParamsView::setDeliveredFeature(std::int32_t feature) {
  if (!mapping_) return false;
  std::memcpy(mapping_->bytes().data() + kDeliveredFeatureOffset, &feature, sizeof feature);
  return true;
}

bool AppParamsView::readFlag(std::size_t offset, bool* value) {
  if (!mapping_ || !value) return false;
  *value = mapping_->bytes()[offset] != std::byte{0};
  return true;
}

bool AppParamsView::getInfoBarEnabled(bool* enabled) {
  return readFlag(kInfoBarEnabledOffset, enabled);
}
bool AppParamsView::getMouseCaptureEnabled(bool* enabled) {
  return readFlag(kMouseCaptureEnabledOffset, enabled);
}
bool AppParamsView::getMagnifierCaptureEnabled(bool* enabled) {
  return readFlag(kMagnifierCaptureEnabledOffset, enabled);
}

}  // namespace kst::appcapture
