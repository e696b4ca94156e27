// Which video resolutions and frame rates this machine may encode and decode, and whether it
// may send two video streams: from config.xml's "cpus" entries keyed by machine model (a
// final tilde makes a prefix wildcard) and CPUID key, or from a built-in rule on speed and
// processor count. Also samples the system and plug-in CPU load for the call manager and
// describes the machine for the "X-Cpu-Params" header. Runs on the call manager's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/MrwCpuMonitor.h"
#include "talk/base/cpumonitor.h"
#include "talk/base/systeminfo.h"

class ConfigHandler;

class CPU_Monitor {
 public:
  struct CpuParams {
    std::string machineModel;
    std::string vendor;
    int family = 0, model = 0, stepping = 0;
    int vcores = 0;     // processors the process must have at least
    int frequency = 0;  // MHz the processor must have at least
    int encWidth = 0, encHeight = 0, encFps = 0;
    int decWidth = 0, decHeight = 0, decFps = 0;
    bool dualStream = false;
  };

  // Coding limits a config entry may ask for; beyond them the codecs cannot open.
  static constexpr int kMaxWidth = 4096;
  static constexpr int kMaxHeight = 2304;
  static constexpr int kMaxFps = 60;

  CPU_Monitor();

  // Adds row `index` of the pool's "cpus" table. A row that some list lacks, or whose coding
  // limits lie outside the codecs' range, is logged and skipped; answers whether it was added.
  bool addCpuEntry(const ConfigHandler& pool, std::size_t index);
  void addCpuParams(const CpuParams& params);
  void setUseMaxFreqBasedResCap(bool use);
  void initCpuMap();
  void loadProcessorAndGpuInfo();
  void probeH264();
  void enableBaseBoardModel() { useBaseBoardModel_ = true; }
  CpuParams getCpuParams();
  void logCpuDetails(const CpuParams& params);
  void logCpuParamMap();
  void describeSystem(std::string& out) const;
  // Samples the loads and hands the system load to the client core's monitor; its verdict:
  // positive steps video down, negative up.
  int checkLoad(std::int64_t seconds, int milliseconds);
  void enableFanSpeed() { fanSpeedEnabled_ = true; }
  float getFanSpeed() const { return smcMetrics_.GetFanSpeed(); }

  // The CPUID key "vendor,family,model,stepping".
  static std::string cpuidKey(const std::string& vendor, int family, int model, int stepping);

  const CpuParams& defaultParams() const { return defaults_; }
  int systemLoad() const { return systemLoad_; }
  int processLoad() const { return processLoad_; }
  int verdict() const { return verdict_; }
  int curCpus() const { return curCpus_; }
  bool isH264Capable() const { return isH264Capable_; }
  bool useBaseBoardModel() const { return useBaseBoardModel_; }
  MrwCpuMonitor& mrwCpuMonitor() { return mrwCpuMonitor_; }
  talk_base::SystemInfo& systemInfo() { return *systemInfo_; }

 private:
  using KeyMap = std::map<std::string, std::vector<CpuParams>>;
  using ParamMap = std::map<std::string, KeyMap>;
  KeyMap* matchMachine(const std::string& model);
  int speedForCap(const char* function);

  CpuParams defaults_;
  std::int64_t memorySize_ = 0;
  int maxPhysicalCpus_ = 0, maxCpus_ = 0, curCpus_ = 0;
  int family_ = 0, model_ = 0, stepping_ = 0;
  int maxSpeed_ = 0, curSpeed_ = 0;
  int architecture_ = 0;
  std::string vendor_, machineModel_, baseBoardModel_, processorName_;
  int systemLoad_ = 0, processLoad_ = 0, verdict_ = 0;
  ParamMap cpuMap_;
  MrwCpuMonitor mrwCpuMonitor_;
  talk_base::CpuSampler sampler_;
  int checkCount_ = 0;
  std::unique_ptr<talk_base::SystemInfo> systemInfo_;
  std::vector<talk_base::SystemInfo::GpuInfo> gpus_;
  talk_base::SMCMetrics smcMetrics_;
  bool mapInitialized_ = false;
  bool useMaxFreqBasedResCap_ = false;
  bool infoLoaded_ = false;
  bool h264Probed_ = false;
  bool isH264Capable_ = false;
  bool useBaseBoardModel_ = false;
  bool fanSpeedEnabled_ = false;
};

// Video type of a frame format: "I420" 0, "RGB3" 6, "RGBA" 5, any other 0.
int videoTypeFromFourcc(std::uint32_t fourcc);
