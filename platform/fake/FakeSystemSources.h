// A machine that tests describe field by field; installs itself while it lives.
#pragma once

#include <cstring>
#include <map>

#include "platform/SystemSources.h"

namespace kst::platform {

class FakeSystemSources : public SystemSources {
 public:
  FakeSystemSources() { setSystemSources(this); }
  ~FakeSystemSources() override { setSystemSources(nullptr); }

  // CPUID: leaves answer what is stored; an unknown leaf answers zeros.
  bool hasCpuid = true;
  std::map<std::uint32_t, CpuidRegisters> leaves;
  int online = 4, cores = 2, affinity = 4;
  std::optional<double> maxMhz = 3400.0;
  std::vector<double> currentMhz{3392.0};
  std::optional<std::int64_t> memory = std::int64_t{8} << 30;
  FirmwareModel firmware;
  std::optional<std::vector<GraphicsAdapter>> adapters = std::vector<GraphicsAdapter>{};
  std::optional<SystemCpuTimes> cpuTimes = SystemCpuTimes{};
  std::optional<std::uint64_t> processTicks = std::uint64_t{0};
  long ticks = 100;
  int currentMhzCalls = 0;

  // Leaf 0 with the vendor text and a highest basic leaf of 1.
  void setVendor(const char (&twelve)[13]) {
    CpuidRegisters r{1, 0, 0, 0};
    std::memcpy(&r.ebx, twelve, 4);
    std::memcpy(&r.edx, twelve + 4, 4);
    std::memcpy(&r.ecx, twelve + 8, 4);
    leaves[0] = r;
  }
  // Leaves 0x80000000 (highest = `highest`) and 0x80000002-4 holding up to 48 bytes of `brand`.
  void setBrand(std::uint32_t highest, std::string_view brand) {
    leaves[0x80000000u] = CpuidRegisters{highest, 0, 0, 0};
    char bytes[48] = {};
    std::memcpy(bytes, brand.data(), std::min<std::size_t>(brand.size(), 48));
    for (std::uint32_t i = 0; i < 3; ++i) {
      CpuidRegisters r;
      std::memcpy(&r.eax, bytes + 16 * i, 4);
      std::memcpy(&r.ebx, bytes + 16 * i + 4, 4);
      std::memcpy(&r.ecx, bytes + 16 * i + 8, 4);
      std::memcpy(&r.edx, bytes + 16 * i + 12, 4);
      leaves[0x80000002u + i] = r;
    }
  }
  // Leaf 1's signature word: stepping, model, family and their extended bits.
  void setSignature(std::uint32_t eax) { leaves[1] = CpuidRegisters{eax, 0, 0, 0}; }

  std::optional<CpuidRegisters> cpuid(std::uint32_t leaf, std::uint32_t) override {
    if (!hasCpuid) return std::nullopt;
    auto it = leaves.find(leaf);
    return it == leaves.end() ? CpuidRegisters{} : it->second;
  }
  int onlineCpuCount() override { return online; }
  int physicalCoreCount() override { return cores; }
  int affinityCpuCount() override { return affinity; }
  std::optional<double> maxCpuMhz() override { return maxMhz; }
  std::vector<double> currentCpuMhz() override {
    ++currentMhzCalls;
    return currentMhz;
  }
  std::optional<std::int64_t> physicalMemoryBytes() override { return memory; }
  FirmwareModel firmwareModel() override { return firmware; }
  std::optional<std::vector<GraphicsAdapter>> graphicsAdapters() override { return adapters; }
  std::optional<SystemCpuTimes> systemCpuTimes() override { return cpuTimes; }
  std::optional<std::uint64_t> processCpuTicks() override { return processTicks; }
  long ticksPerSecond() override { return ticks; }
};

}  // namespace kst::platform
