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
  // The page sets "length" at will: bound it, and grow as elements are read.
  const auto length = GetProperty("length").convert_cast<uint32_t>();
  if (length > kMaxArrayLength) throw bad_variant_cast("FB::JSObjectPtr", "array of " + std::to_string(length));
  VariantList out;
  for (uint32_t i = 0; i < length; ++i) out.push_back(GetProperty(int(i)));
  return out;
}

}  // namespace FB
