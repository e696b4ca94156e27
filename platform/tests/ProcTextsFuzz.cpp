// Any bytes read as a kernel text give an answer or nothing, never a crash or a huge list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/SystemSources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pt = kst::platform::proc_text;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ids = pt::cpuListIds(text); ids && ids->size() > (1u << 16)) std::abort();
  for (double mhz : pt::cpuInfoMhz(text)) {
    if (!(mhz >= 0)) std::abort();
  }
  if (auto bytes = pt::memTotalBytes(text); bytes && *bytes < 0) std::abort();
  if (auto times = pt::statCpuTimes(text); times && times->busy > times->total) std::abort();
  pt::processTicks(text);
  return 0;
}
