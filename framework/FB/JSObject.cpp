#include "FB/JSObject.h"

#include "FB/BrowserHost.h"

namespace FB {

void JSObject::InvokeAsync(const std::string& name, const VariantList& args) {
  auto host = getHost();
  if (!host) return;
  auto self = std::static_pointer_cast<JSObject>(shared_from_this());
  host->ScheduleOnMainThread([self, name, args] {
    try {
      self->Invoke(name, args);
    } catch (const std::exception&) {
      // The page's own errors stay in the page.
    }
  });
}

VariantList JSObject::getArray() {
  const auto length = GetProperty("length").convert_cast<uint32_t>();
  VariantList out;
  out.reserve(length);
  for (uint32_t i = 0; i < length; ++i) out.push_back(GetProperty(int(i)));
  return out;
}

}  // namespace FB
