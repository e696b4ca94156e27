// The machine the plug-in runs on: processor counts and identification, clock speeds,
// physical memory, machine and baseboard model and the graphics adapters. The expensive
// answers are read once and cached; an instance is used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talk_base {

// Current clock speed, averaged over the processors' own frequency readings.
class CpuFrequencySampler {
 public:
  CpuFrequencySampler();
  ~CpuFrequencySampler();
  CpuFrequencySampler(const CpuFrequencySampler&) = delete;
  CpuFrequencySampler& operator=(const CpuFrequencySampler&) = delete;

  // Counts the processors that report a frequency and takes a first reading.
  bool Init();
  // 0 when not ready or a reading fails.
  int GetCurrentMhz();
  // Each processor's MHz truncated, summed and divided by the processor count; 0 when
  // there are no processors or a reading does not match them.
  int GetAverageMhz();
  bool ready() const { return ready_; }

 private:
  unsigned instanceCount_ = 0;
  bool ready_ = false;
};

// Distinct processor cores; -1 when they cannot be counted.
int GetCoreCount();

class SystemInfo {
 public:
  struct GpuInfo {
    std::string device_name = "Not Available";
    std::string description = "Not Available";
    int vendor_id = 0;
    int device_id = 0;
    int displays = 0;
    std::string driver = "Not Available";
    std::string driver_version = "Not Available";
  };

  SystemInfo();
  ~SystemInfo();
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;

  int GetMaxCpus() const { return logical_cpus_; }
  int GetMaxPhysicalCpus() const { return physical_cpus_; }
  // Processors of the process's affinity mask now; never cached.
  int GetCurCpus();
  int GetCpuArchitecture() const { return cpu_arch_; }
  std::string GetCpuVendor();
  // The brand string, or "Undefined" when the processor has none.
  std::string GetCpuName();
  int GetCpuFamily() const { return cpu_family_; }
  int GetCpuModel() const { return cpu_model_; }
  int GetCpuStepping() const { return cpu_stepping_; }
  // Nominal MHz; -1 when it cannot be read.
  int GetMaxCpuSpeed();
  // MHz now; 0 when the sampler is not ready or a reading fails.
  int GetCurCpuSpeed();
  // Bytes; -1 when it cannot be read.
  std::int64_t GetMemorySize();
  // Manufacturer and product, or "Not available".
  std::string GetMachineModel();
  std::string GetBaseBoardMachineModel();
  // False only without a list; otherwise the list holds every adapter found (maybe none).
  bool GetGpuInfo(std::vector<GpuInfo>* gpus);

 private:
  int physical_cpus_ = 1;
  int logical_cpus_ = 1;
  int cpu_arch_ = 0;  // x86
  std::string cpu_vendor_;
  std::string cpu_name_;
  int cpu_family_ = 0;
  int cpu_model_ = 0;
  int cpu_stepping_ = 0;
  int cpu_speed_ = 0;  // 0 not read yet, -1 failed
  std::int64_t memory_ = 0;  // 0 not read yet, -1 failed
  std::string machine_model_;
  std::string baseboard_model_;
  std::unique_ptr<CpuFrequencySampler> frequency_sampler_;
};

// Fan speed from a system-management controller; this platform has none.
class SMCMetrics {
 public:
  float GetFanSpeed() const { return 0.0f; }
};

}  // namespace talk_base
