// What the machine tells about itself: processor identification and counts, clock speeds,
// memory, firmware model names, graphics adapters and CPU time counters. The Linux backend
// reads CPUID, sysfs and /proc; tests install a FakeSystemSources and fill it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kst::platform {

struct CpuidRegisters {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// One graphics adapter and the number of displays connected to it.
struct GraphicsAdapter {
  std::string description;
  int displays = 0;
};

// Cumulative CPU time of the whole system, in clock ticks.
struct SystemCpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The firmware's model names; a value that cannot be read is empty (std::nullopt).
struct FirmwareModel {
  std::optional<std::string> systemManufacturer, systemProduct;
  std::optional<std::string> boardManufacturer, boardProduct;
};

class SystemSources {
 public:
  virtual ~SystemSources() = default;
  // Nothing when the processor has no identification instruction.
  virtual std::optional<CpuidRegisters> cpuid(std::uint32_t leaf, std::uint32_t subleaf) = 0;
  // Online logical processors; 0 when unknown.
  virtual int onlineCpuCount() = 0;
  // Distinct cores of the online processors; 0 or less when unknown.
  virtual int physicalCoreCount() = 0;
  // Processors the process may run on now.
  virtual int affinityCpuCount() = 0;
  // Nominal maximum clock in MHz; nothing when unknown.
  virtual std::optional<double> maxCpuMhz() = 0;
  // Current clock of each processor in MHz; empty when unknown.
  virtual std::vector<double> currentCpuMhz() = 0;
  virtual std::optional<std::int64_t> physicalMemoryBytes() = 0;
  virtual FirmwareModel firmwareModel() = 0;
  // Nothing when the system cannot list its adapters.
  virtual std::optional<std::vector<GraphicsAdapter>> graphicsAdapters() = 0;
  virtual std::optional<SystemCpuTimes> systemCpuTimes() = 0;
  // CPU time of this process (user and system) in clock ticks.
  virtual std::optional<std::uint64_t> processCpuTicks() = 0;
  // Clock ticks per second of the two counters above.
  virtual long ticksPerSecond() = 0;
};

SystemSources& systemSources();
// Replaces the process-wide sources; nullptr brings back the system's. The caller keeps ownership.
void setSystemSources(SystemSources* replacement);

// Readers of the kernel's texts, kept apart so that tests and the fuzzer reach them.
namespace proc_text {
// "0-3,6" -> 0, 1, 2, 3, 6; nothing for a malformed list.
std::optional<std::vector<int>> cpuListIds(std::string_view list);
// The "cpu MHz" value of every processor in /proc/cpuinfo, in file order.
std::vector<double> cpuInfoMhz(std::string_view cpuinfo);
// MemTotal of /proc/meminfo in bytes.
std::optional<std::int64_t> memTotalBytes(std::string_view meminfo);
// The aggregate "cpu" line of /proc/stat.
std::optional<SystemCpuTimes> statCpuTimes(std::string_view stat);
// utime + stime of /proc/<pid>/stat (the command name may hold blanks and parentheses).
std::optional<std::uint64_t> processTicks(std::string_view stat);
}  // namespace proc_text

}  // namespace kst::platform
