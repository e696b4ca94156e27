/*
 * Answers questions about the processor, memory, firmware model and graphics adapters from what
 * systemSources() reports. Processor counts and the cpuid signature are read in the constructor.
 * Other lasting values are read on first request and kept in a member whose empty or zero value
 * means "not read yet". Current clock speed, the affinity count and the adapter list are read anew
 * on each call.
 */
#include "talk/base/systeminfo.h"

#include <cstring>
#include <limits>

#include "platform/SystemSources.h"
#include "talk/base/logging.h"

namespace talk_base {
namespace {

using kst::platform::systemSources;

constexpr const char* kNotAvailable = "Not available";

// "Manufacturer Product": the manufacturer alone when there is no product, and a trailing
// blank when the product is there but empty.
std::string joinModel(const std::optional<std::string>& manufacturer, const std::optional<std::string>& product) {
  std::string text = manufacturer.value_or("");
  if (product) {
    if (!text.empty()) text += ' ';
    text += *product;
  }
  // The result is never empty, which lets the model getters use an empty string as "not read yet".
  return text.empty() ? kNotAvailable : text;
}

int truncatedMhz(double mhz) {
  // The negated test also catches NaN. Converting a double outside the range of int is undefined,
  // so such values become 0; 2899.97 becomes 2899.
  if (!(mhz >= 0) || mhz > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(mhz);
}

}  // namespace

CpuFrequencySampler::CpuFrequencySampler() { ready_ = Init(); }
CpuFrequencySampler::~CpuFrequencySampler() = default;

bool CpuFrequencySampler::Init() {
  // Must be set before GetAverageMhz runs, which gives 0 without a count and compares each
  // reading's size with it.
  instanceCount_ = static_cast<unsigned>(systemSources().currentCpuMhz().size());
  if (instanceCount_ == 0) return false;
  GetAverageMhz();  // primes the readings, as the first one may be stale
  return true;
}

int CpuFrequencySampler::GetCurrentMhz() { return ready_ ? GetAverageMhz() : 0; }

int CpuFrequencySampler::GetAverageMhz() {
  if (instanceCount_ == 0) return 0;
  const std::vector<double> mhz = systemSources().currentCpuMhz();
  // A processor that went offline or came back changes the set; skip this reading.
  if (mhz.size() != instanceCount_) return 0;
  unsigned sum = 0;
  // Readings of 3000.9 and 2000.5 add up to 3000 + 2000 = 5000, and 5000 / 2 gives 2500.
  for (double v : mhz) sum += static_cast<unsigned>(truncatedMhz(v));
  return static_cast<int>(sum / instanceCount_);
}

int GetCoreCount() {
  const int cores = systemSources().physicalCoreCount();
  return cores > 0 ? cores : -1;
}

SystemInfo::SystemInfo() {
  const int online = systemSources().onlineCpuCount();
  logical_cpus_ = online > 0 ? online : 1;
  physical_cpus_ = GetCoreCount();
  // GetCoreCount gives -1 when it cannot count, so the logical count stands in and the result is
  // at least 1.
  if (physical_cpus_ <= 0) physical_cpus_ = logical_cpus_;
  if (auto leaf1 = systemSources().cpuid(1, 0)) {
    const std::uint32_t eax = leaf1->eax;
    const int baseFamily = static_cast<int>((eax >> 8) & 0xF);
    const int baseModel = static_cast<int>((eax >> 4) & 0xF);
    // The extended family is added only to base family 15: eax 0x00800F11 gives 15 + 8 = 23.
    cpu_family_ = baseFamily == 0xF ? baseFamily + static_cast<int>((eax >> 20) & 0xFF) : baseFamily;
    // The extended model forms the high four bits for families 6 and 15: eax 0x000906EA has family
    // 6, extended model 9 and base model 14, so 9 * 16 + 14 = 158, with stepping 10.
    cpu_model_ = baseFamily == 0x6 || baseFamily == 0xF ? (static_cast<int>((eax >> 16) & 0xF) << 4) + baseModel
                                                        : baseModel;
    cpu_stepping_ = static_cast<int>(eax & 0xF);
  }
  frequency_sampler_ = std::make_unique<CpuFrequencySampler>();
}

SystemInfo::~SystemInfo() = default;

int SystemInfo::GetCurCpus() { return systemSources().affinityCpuCount(); }

std::string SystemInfo::GetCpuVendor() {
  if (cpu_vendor_.empty()) {
    if (auto leaf0 = systemSources().cpuid(0, 0)) {
      // The text lies in ebx, edx, ecx, in that order ("Genu", "ineI", "ntel"), without a
      // terminator, hence the explicit length of 12. If the leaf is not available, the cache stays
      // empty and the next call asks again.
      char text[12];
      std::memcpy(text, &leaf0->ebx, 4);
      std::memcpy(text + 4, &leaf0->edx, 4);
      std::memcpy(text + 8, &leaf0->ecx, 4);
      cpu_vendor_.assign(text, 12);
    }
  }
  return cpu_vendor_;
}

std::string SystemInfo::GetCpuName() {
  if (!cpu_name_.empty()) return cpu_name_;
  // Stored first, so each early return below leaves it in the cache and later calls do not query
  // again.
  cpu_name_ = "Undefined";
  const auto top = systemSources().cpuid(0x80000000u, 0);
  // Leaf 0x80000000 reports the highest extended leaf; the name needs 0x80000002 to 0x80000004.
  if (!top || top->eax < 0x80000004u) return cpu_name_;
  // Three leaves of 16 bytes fill 48; the last byte stays zero.
  char brand[49] = {};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto r = systemSources().cpuid(0x80000002u + i, 0);
    if (!r) return cpu_name_;
    std::memcpy(brand + 16 * i, &r->eax, 4);
    std::memcpy(brand + 16 * i + 4, &r->ebx, 4);
    std::memcpy(brand + 16 * i + 8, &r->ecx, 4);
    std::memcpy(brand + 16 * i + 12, &r->edx, 4);
  }
  cpu_name_.assign(brand, ::strnlen(brand, 48));
  return cpu_name_;
}

int SystemInfo::GetMaxCpuSpeed() {
  if (cpu_speed_ == 0) {
    const std::optional<double> mhz = systemSources().maxCpuMhz();
    // A speed below 1 would truncate to 0, the mark for "not read yet", so it counts as a failure.
    if (mhz && *mhz >= 1) {
      cpu_speed_ = truncatedMhz(*mhz);
    } else {
      LOG(LS_WARNING) << "Failed to read the processor's maximum speed";
      cpu_speed_ = -1;
    }
  }
  return cpu_speed_;
}

int SystemInfo::GetCurCpuSpeed() { return frequency_sampler_->GetCurrentMhz(); }

std::int64_t SystemInfo::GetMemorySize() {
  if (memory_ == 0) {
    const std::optional<std::int64_t> bytes = systemSources().physicalMemoryBytes();
    if (bytes && *bytes > 0) {
      memory_ = *bytes;
    } else {
      LOG(LS_WARNING) << "Failed to read the physical memory size";
      // Kept like a real size, so a failure is neither retried nor logged again.
      memory_ = -1;
    }
  }
  return memory_;
}

std::string SystemInfo::GetMachineModel() {
  if (machine_model_.empty()) {
    const kst::platform::FirmwareModel model = systemSources().firmwareModel();
    machine_model_ = joinModel(model.systemManufacturer, model.systemProduct);
  }
  return machine_model_;
}

std::string SystemInfo::GetBaseBoardMachineModel() {
  if (baseboard_model_.empty()) {
    const kst::platform::FirmwareModel model = systemSources().firmwareModel();
    baseboard_model_ = joinModel(model.boardManufacturer, model.boardProduct);
  }
  return baseboard_model_;
}

bool SystemInfo::GetGpuInfo(std::vector<GpuInfo>* gpus) {
  if (!gpus) return false;
  gpus->clear();
  const auto adapters = systemSources().graphicsAdapters();
  if (!adapters) {
    LOG(LS_ERROR) << "GetGpuInfo failed: the graphics adapters cannot be listed";
    // Failure to list the adapters is reported as an empty list, not as false.
    return true;
  }
  for (const kst::platform::GraphicsAdapter& adapter : *adapters) {
    // Only the description and display count are filled in; the other fields keep their defaults.
    GpuInfo info;
    info.description = adapter.description;
    info.displays = adapter.displays;
    gpus->push_back(std::move(info));
  }
  return true;
}

}  // namespace talk_base
